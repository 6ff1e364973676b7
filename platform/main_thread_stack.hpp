// The main thread's return addresses, taken from another thread: a signal to the main thread
// whose handler walks the interrupted context (libunwind) into a fixed array. The handler
// allocates nothing and takes no lock of ours; a main thread that cannot run it (stuck in the
// kernel, or interrupted inside the dynamic loader) simply does not answer in time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace plat {

inline constexpr std::size_t kMaxMainThreadFrames = 32;

// Call on the main thread (once; later calls do nothing): records its id, installs the signal
// handler and warms the unwinder up so the handler finds its tables ready. False when the
// handler cannot be installed.
bool prepare_main_thread_stack_capture();

// Asks the main thread for its stack and waits at most `wait`. The innermost frame (the
// interrupted instruction) comes first, at most kMaxMainThreadFrames. None when capture was
// never prepared, the signal could not be sent, an earlier capture is still unanswered, or the
// main thread did not answer within `wait`. Callable from any thread but the main one.
std::optional<std::vector<void*>> capture_main_thread_stack(std::chrono::milliseconds wait);

}  // namespace plat
