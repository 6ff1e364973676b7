// The hook the update helper runs just before it starts the installer: the coming end of the
// process becomes an expected one, sharing stops, the restart registration goes, the running
// marker goes and the statistics are flushed. Runs on tolvik-updater; takes at most about 7 s.
#pragma once

#include <chrono>
#include <string>

#include "framework/app_handle.hpp"

namespace tolvik {

// The steps, so their order can be tested.
class HandOffSteps {
 public:
  virtual ~HandOffSteps() = default;
  virtual void set_exit_flags() = 0;  // installer_launched, app_exiting, exit_expected
  virtual void log(const std::string& line) = 0;
  virtual void stop_sharing() = 0;  // at most about 5 s
  virtual void unregister_restart() = 0;
  virtual void remove_running_marker() = 0;
  virtual void flush_analytics(std::chrono::milliseconds budget) = 0;
  virtual void framework_cleanup() = 0;
};
void run_hand_off(HandOffSteps& steps);

// The hook for the running app; owns nothing but the handle, which outlives the process's end.
void before_installer_exit(fw::AppHandle& app);

}  // namespace tolvik
