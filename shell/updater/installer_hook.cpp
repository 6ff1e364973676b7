/*
 * Carries out the last steps before the installer takes over, in one fixed order. run_hand_off
 * holds only the order; SystemHandOff does the work on the running app. Steps that need the shell
 * do nothing when it is not there.
 */
#include "shell/updater/installer_hook.hpp"

#include <cstdio>
#include <filesystem>

#include "shell/log/app_log.hpp"
#include "shell/services/sharing.hpp"
#include "shell/services/telemetry.hpp"
#include "shell/shell.hpp"

namespace tolvik {

namespace {

class SystemHandOff : public HandOffSteps {
 public:
  explicit SystemHandOff(fw::AppHandle& app) : app_(app) {}
  void set_exit_flags() override {
    // Nothing here sets these flags back. If the installer then fails to start,
    // UpdateCycle::install finds installer_launched set and replaces the process.
    installer_launched.exchange(true);
    app_exiting.exchange(true);
    exit_expected.exchange(true);
  }
  void log(const std::string& line) override { log_line(line); }
  void stop_sharing() override {
    if (auto shell = try_get_shell(app_)) tolvik::stop_sharing(shell->sharing);
  }
  void unregister_restart() override { tolvik::unregister_restart(); }
  void remove_running_marker() override {
    auto shell = try_get_shell(app_);
    if (!shell) return;
    // The error code keeps a missing marker or a failed removal from throwing, which would skip
    // the statistics flush after it.
    std::error_code ec;
    std::filesystem::remove(shell->data_folder / "running.marker", ec);
  }
  void flush_analytics(std::chrono::milliseconds budget) override { flush_analytics_on_exit(budget); }
  // Our framework keeps nothing in memory that must reach a disk before exit but the C
  // library's buffers.
  void framework_cleanup() override { std::fflush(nullptr); }

 private:
  fw::AppHandle& app_;
};

}  // namespace

void run_hand_off(HandOffSteps& steps) {
  // The flags go first, so that whatever ends during the later steps already counts as part of an
  // expected exit.
  steps.set_exit_flags();
  steps.log("update: stopping sharing before the installer runs");
  steps.stop_sharing();
  steps.unregister_restart();
  steps.remove_running_marker();
  steps.flush_analytics(std::chrono::milliseconds(1500));
  steps.framework_cleanup();
}

void before_installer_exit(fw::AppHandle& app) {
  SystemHandOff steps(app);
  run_hand_off(steps);
}

}  // namespace tolvik
