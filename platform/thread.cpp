/*
 * Starts pthreads that carry a name, kept in a thread-local array. spawn_thread hands a
 * heap-allocated Start to thread_entry, which sets the name before it runs the function, so
 * current_thread_name already answers there. A ThreadHandle owes its thread one join or detach,
 * and joinable_ tells whether that is still due.
 */
#include "platform/thread.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/panic.hpp"

namespace plat {
namespace {
// A plain array, not a std::string: thread-local destructors run before exit handlers, and the
// exit guard still reads the exiting thread's name.
constexpr std::size_t kNameBytes = 128;
thread_local char t_name[kNameBytes];

struct Start {
  std::string name;
  std::function<void()> fn;
};

void* thread_entry(void* arg) {
  // Takes over the Start that spawn_thread allocated.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  name_current_thread(start->name);
  run_guarded(start->fn);
  return nullptr;
}
}  // namespace

std::string current_thread_name() {
  if (t_name[0] != '\0') return t_name;
  return is_main_thread() ? "main" : "<unnamed>";
}

void name_current_thread(const std::string& name) {
  // Cut on a character boundary so the kept name stays valid UTF-8.
  std::size_t n = std::min(name.size(), kNameBytes - 1);
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  // If byte 127 continues a character begun at byte 126, n has dropped from 127 to 126.
  std::memcpy(t_name, name.data(), n);
  t_name[n] = '\0';
  // Linux refuses a longer name outright instead of cutting it.
  std::string kernel = name.substr(0, 15);
  pthread_setname_np(pthread_self(), kernel.c_str());
}

ThreadHandle::ThreadHandle(ThreadHandle&& other) noexcept : tid_(other.tid_), joinable_(other.joinable_) {
  other.joinable_ = false;
}

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
  if (this != &other) {
    // The thread held so far runs on, detached.
    if (joinable_) pthread_detach(tid_);
    tid_ = other.tid_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

ThreadHandle::~ThreadHandle() {
  if (joinable_) pthread_detach(tid_);
}

void ThreadHandle::join() {
  if (!joinable_) return;
  pthread_join(tid_, nullptr);
  joinable_ = false;
}

Result<ThreadHandle> spawn_thread(const std::string& name, std::function<void()> fn, std::size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) pthread_attr_setstacksize(&attr, stack_size);
  auto* start = new Start{name, std::move(fn)};
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_entry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread started, so nobody else frees it.
    delete start;
    return fail(std::string(std::strerror(rc)));
  }
  return ThreadHandle(tid);
}

}  // namespace plat
