#include "shell/sharing/sdk_readiness.hpp"

#include <atomic>

#include "shell/workink/wake.hpp"

namespace tolvik {

// The install confirmation's readiness flag is the signal itself.
bool sharing_sdk_started() { return workink::sharing_wake_sent.load(); }

bool raise_sharing_sdk_started() { return workink::send_sharing_wake(); }

}  // namespace tolvik
