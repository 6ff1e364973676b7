// Durability off the caller's thread. A file already written and renamed into place is visible
// to every reader at once and survives a crash of this process; only a crash of the machine
// needs the flush, which one serial queue ("flush-queue") does, in the order asked, for the
// file and its folder. Callers on the way to the first window use this instead of an fsync.
#pragma once

#include <chrono>
#include <filesystem>

namespace plat {

// Queues fsync(file) and fsync(its folder). Safe from any thread; never blocks on the disk.
// When no thread can be started the flush happens on the caller's thread.
void flush_later(std::filesystem::path file);

// Waits until every flush queued before this call is done, at most limit. False on time-out.
bool flush_queued(std::chrono::milliseconds limit);

}  // namespace plat
