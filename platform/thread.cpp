#include "platform/thread.hpp"

#include <cstring>
#include <memory>

#include "platform/panic.hpp"

namespace plat {
namespace {
thread_local std::string t_name;

struct Start {
  std::string name;
  std::function<void()> fn;
};

void* thread_entry(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  name_current_thread(start->name);
  run_guarded(start->fn);
  return nullptr;
}
}  // namespace

std::string current_thread_name() {
  if (!t_name.empty()) return t_name;
  return is_main_thread() ? "main" : "<unnamed>";
}

void name_current_thread(const std::string& name) {
  t_name = name;
  std::string kernel = name.substr(0, 15);
  pthread_setname_np(pthread_self(), kernel.c_str());
}

ThreadHandle::ThreadHandle(ThreadHandle&& other) noexcept : tid_(other.tid_), joinable_(other.joinable_) {
  other.joinable_ = false;
}

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
  if (this != &other) {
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

SpawnResult spawn_thread(const std::string& name, std::function<void()> fn, std::size_t stack_size) {
  SpawnResult result;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) pthread_attr_setstacksize(&attr, stack_size);
  auto* start = new Start{name, std::move(fn)};
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_entry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    result.error = std::strerror(rc);
    return result;
  }
  result.handle = ThreadHandle(tid);
  return result;
}

}  // namespace plat
