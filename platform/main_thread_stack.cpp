/*
 * Captures the main thread's stack through a signal handshake over file-level state. A requester
 * moves g_state from idle to requested, signals the main thread and waits on a semaphore. The
 * handler fills g_frames and g_count, sets the state to done and posts. The requester then copies
 * the frames and sets the state back to idle. Preparation must come first, on the main thread,
 * because it records the thread id the signal goes to.
 */
#include "platform/main_thread_stack.hpp"

#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace plat {
namespace {

enum CaptureState : int { kIdle, kRequested, kDone };

std::atomic<pid_t> g_main_tid{0};
std::atomic<int> g_state{kIdle};
int g_signal = 0;
sem_t g_answered;
void* g_frames[kMaxMainThreadFrames];
std::atomic<std::size_t> g_count{0};

// Follows the frames outward from context and returns how many it stored, 0 when the cursor cannot
// be set up. The out array must have room for kMaxMainThreadFrames entries. A failed step ends the
// walk but keeps the frames found so far.
std::size_t walk(unw_context_t* context, bool signal_frame, void** out) {
  unw_cursor_t cursor;
  if (unw_init_local2(&cursor, context, signal_frame ? UNW_INIT_SIGNAL_FRAME : 0) != 0) return 0;
  std::size_t n = 0;
  while (n < kMaxMainThreadFrames) {
    unw_word_t ip = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
    out[n++] = reinterpret_cast<void*>(ip);
    if (unw_step(&cursor) <= 0) break;
  }
  return n;
}

void on_capture_signal(int, siginfo_t*, void* ucontext) {
  // The interrupted code may be about to read errno, so the handler must leave it as it was.
  int saved_errno = errno;
  if (g_state.load() == kRequested) {
    // On x86-64 libunwind's context is the ucontext_t the kernel hands the handler.
    g_count.store(walk(static_cast<unw_context_t*>(ucontext), true, g_frames));
    // Set only after the frames and their count are stored, so kDone means the result is complete.
    g_state.store(kDone);
    sem_post(&g_answered);
  }
  errno = saved_errno;
}

pid_t own_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

bool prepare_main_thread_stack_capture() {
  static std::once_flag once;
  static bool prepared = false;
  std::call_once(once, [] {
    if (sem_init(&g_answered, 0, 0) != 0) return;
    // No shared cache: its lock could be held by the very code the signal interrupts.
    unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_NONE);
    unw_context_t context;
    void* scratch[kMaxMainThreadFrames];
    if (unw_getcontext(&context) == 0) (void)walk(&context, false, scratch);
    g_signal = SIGRTMIN + 4;
    struct sigaction action {};
    action.sa_sigaction = on_capture_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(g_signal, &action, nullptr) != 0) return;
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, g_signal);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    // Stored last: a non-zero id tells capture_main_thread_stack that the handler is in place.
    // Without a handler, a real-time signal would end the process.
    g_main_tid.store(own_tid());
    prepared = true;
  });
  return prepared;
}

std::optional<std::vector<void*>> capture_main_thread_stack(std::chrono::milliseconds wait) {
  pid_t tid = g_main_tid.load();
  if (tid == 0 || tid == own_tid()) return std::nullopt;
  // An answer that came after its caller gave up frees the slot for this request.
  int expected = kDone;
  g_state.compare_exchange_strong(expected, kIdle);
  expected = kIdle;
  if (!g_state.compare_exchange_strong(expected, kRequested)) return std::nullopt;
  // A late answer leaves its post behind; without this drain the wait below would return before
  // the new frames exist.
  while (sem_trywait(&g_answered) == 0) {}
  if (::syscall(SYS_tgkill, ::getpid(), tid, g_signal) != 0) {
    g_state.store(kIdle);
    return std::nullopt;
  }
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  deadline.tv_nsec += static_cast<long>(ns % 1'000'000'000);
  // tv_nsec must stay below one second. Waiting 1500 ms from 10.7 s gives 11 s plus 1,200,000,000
  // ns, which becomes 12.2 s.
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  for (;;) {
    if (sem_clockwait(&g_answered, CLOCK_MONOTONIC, &deadline) == 0) break;
    // The deadline is absolute, so waiting again after a signal does not lengthen the wait.
    if (errno == EINTR) continue;
    return std::nullopt;  // still kRequested: a late answer is dropped by the next request
  }
  // Copy before going idle, since the next request may overwrite g_frames.
  std::vector<void*> frames(g_frames, g_frames + g_count.load());
  g_state.store(kIdle);
  return frames;
}

}  // namespace plat
