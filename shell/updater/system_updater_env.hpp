// The update cycle's real world: the system clocks, the update servers through the framework's
// update helper, the user-activity check, the app log and the usage statistics.
#pragma once

#include "framework/app_handle.hpp"
#include "shell/update_state.hpp"
#include "shell/updater/update_cycle.hpp"

namespace tolvik {

class SystemUpdaterEnv : public UpdaterEnv {
 public:
  SystemUpdaterEnv(fw::AppHandle& app, ReleaseChannel channel) : app_(app), channel_(channel) {}

  timespec realtime() override;
  std::uint64_t now_unix() override;
  std::chrono::steady_clock::time_point monotonic() override;
  void sleep(std::chrono::nanoseconds duration) override;
  std::string local_date() override;
  std::filesystem::path data_folder() override;
  std::string running_version() override;
  CheckOutcome check_servers() override;
  std::optional<std::string> user_busy_reason(std::uint64_t idle_threshold) override;
  std::variant<std::string, fw::update::UpdateError> download(const UpdateOffer& offer) override;
  std::optional<fw::update::UpdateError> verify(const UpdateOffer& offer, const std::string& installer) override;
  InstallResult install(const UpdateOffer& offer, const std::string& installer) override;
  void track(const std::string& event, const nlohmann::ordered_json& properties) override;
  void log(const std::string& line) override;
  bool installer_launched() override;
  void flush_analytics(std::chrono::milliseconds budget) override;
  void relaunch_and_exit() override;

 private:
  fw::AppHandle& app_;
  ReleaseChannel channel_;
};

}  // namespace tolvik
