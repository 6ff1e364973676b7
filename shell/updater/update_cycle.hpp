// The update cycle: wait, check the servers, report once a day, download and verify, wait for
// an idle user, re-check, record the install in flight and hand it to the installer. Its
// decisions run over UpdaterEnv, so tests drive them with a fake clock and fake servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "framework/update/update_error.hpp"
#include "shell/update_state.hpp"
#include "shell/updater/release_check.hpp"

namespace tolvik {

// The times of one channel, in seconds.
struct CycleTimes {
  std::uint64_t first_wait, cycle_wait, longest_pause_sleep, before_round2, before_round3;
  std::uint64_t idle_threshold, busy_wait, after_failed_recheck;
};
const CycleTimes& cycle_times(ReleaseChannel channel);

// What the installer hand-off did when it returned to the cycle.
struct InstallResult {
  bool started = false;  // the installer runs; the process is ending
  std::optional<fw::update::UpdateError> error;
};

// Everything the cycle needs of the world. All calls come from the updater thread.
class UpdaterEnv {
 public:
  virtual ~UpdaterEnv() = default;
  virtual timespec realtime() = 0;
  virtual std::uint64_t now_unix() = 0;
  virtual std::chrono::steady_clock::time_point monotonic() = 0;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
  virtual std::string local_date() = 0;
  virtual std::filesystem::path data_folder() = 0;
  virtual std::string running_version() = 0;
  virtual CheckOutcome check_servers() = 0;
  virtual std::optional<std::string> user_busy_reason(std::uint64_t idle_threshold) = 0;
  virtual std::variant<std::string, fw::update::UpdateError> download(const UpdateOffer& offer) = 0;
  virtual std::optional<fw::update::UpdateError> verify(const UpdateOffer& offer, const std::string& installer) = 0;
  // The real one does not come back when the installer started.
  virtual InstallResult install(const UpdateOffer& offer, const std::string& installer) = 0;
  // Properties in their builder's order, as every other event's.
  virtual void track(const std::string& event, const nlohmann::ordered_json& properties) = 0;
  virtual void log(const std::string& line) = 0;
  virtual bool installer_launched() = 0;
  virtual void flush_analytics(std::chrono::milliseconds budget) = 0;
  // Starts our executable with "--autostart" and "--relaunch-after=<pid>" (when its path is
  // known) and ends the process with code 0; the real one does not come back.
  virtual void relaunch_and_exit() = 0;
};

class UpdateCycle {
 public:
  UpdateCycle(UpdaterEnv& env, ReleaseChannel channel) : env_(env), channel_(channel), times_(cycle_times(channel)) {}

  void first_wait();
  // One pass from the pause check to the cycle wait. False when the process is ending.
  bool run_once();

 private:
  enum class Next { CycleWait, Ended };
  void wait_out_pause();
  std::optional<UpdateOffer> check_rounds(const std::string& from);
  void report_day(const CheckOutcome& outcome);
  Next download_and_install(const std::string& from, UpdateOffer offer);
  // The re-checked offer once the user is idle and the same build is still offered; none when
  // it is not.
  std::optional<UpdateOffer> wait_until_idle(const UpdateOffer& downloaded);
  Next install(const std::string& from, const UpdateOffer& offer, const std::string& installer);
  void record_failure(const std::string& stage, const std::string& text, const std::string& from,
                      const std::string& to);
  std::chrono::nanoseconds jitter(std::uint64_t secs);
  void sleep_secs(std::uint64_t secs) { env_.sleep(std::chrono::seconds(secs)); }

  UpdaterEnv& env_;
  ReleaseChannel channel_;
  const CycleTimes& times_;
};

}  // namespace tolvik
