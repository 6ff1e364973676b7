// The asynchronous runtime: a small pool of worker threads for command tasks and a separate
// pool for blocking work, both started on first use.
#pragma once

#include <functional>

namespace fw {

void spawn_task(std::function<void()> task);
void spawn_blocking(std::function<void()> task);

}  // namespace fw
