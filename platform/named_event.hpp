// Named events: a FIFO in the per-user runtime folder. Any byte written to it signals every
// process that waits on it.
#pragma once

#include <string>

#include "platform/regular_file.hpp"
#include "platform/result.hpp"

namespace plat {

// The event's descriptor, to poll for reading. Opened for reading and writing, so it never
// reports a hang-up. An error when there is no private runtime folder or the name is taken by
// something other than this user's FIFO.
Result<FileDescriptor> open_named_event(const std::string& name);

}  // namespace plat
