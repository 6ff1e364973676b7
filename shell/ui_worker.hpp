// The tolvik-ui worker: window and tray reactions run here, one at a time in posting order,
// never inside the framework callback that reported the event.
#pragma once

#include <functional>

namespace tolvik {

using UiJob = std::function<void()>;

// Starts the worker on first use, then queues the job; never blocks on it. Without a worker
// (none could be started) the job is dropped unrun.
void post_ui_job(UiJob job);

}  // namespace tolvik
