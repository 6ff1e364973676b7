#include "shell/sharing/sdk_readiness.hpp"

#include <atomic>

#include "shell/services/telemetry.hpp"

namespace tolvik {

namespace {
std::atomic<bool> g_sharing_wake_sent{false};
}

bool sharing_sdk_started() { return g_sharing_wake_sent.load(); }

bool raise_sharing_sdk_started() {
  if (g_sharing_wake_sent.exchange(true)) return false;
  wake_install_confirmation();
  return true;
}

}  // namespace tolvik
