/*
 * Records every call that run_hand_off makes on its steps interface as text in one list, then
 * compares the whole list with the expected sequence. Arguments are part of the text, so a changed
 * log line or time budget fails the test just as a swapped, missing or extra step does.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/updater/installer_hook.hpp"

namespace kvtest {
namespace {

struct RecordingSteps : tolvik::HandOffSteps {
  std::vector<std::string> steps;
  void set_exit_flags() override { steps.push_back("flags"); }
  void log(const std::string& line) override { steps.push_back("log " + line); }
  void stop_sharing() override { steps.push_back("stop sharing"); }
  void unregister_restart() override { steps.push_back("unregister restart"); }
  void remove_running_marker() override { steps.push_back("remove marker"); }
  void flush_analytics(std::chrono::milliseconds budget) override {
    // count() gives milliseconds here, so a budget of 1.5 s is recorded as "flush 1500".
    steps.push_back("flush " + std::to_string(budget.count()));
  }
  void framework_cleanup() override { steps.push_back("cleanup"); }
};

TEST(InstallerHandOff, StepsRunInTheirOrder) {
  RecordingSteps steps;
  tolvik::run_hand_off(steps);
  EXPECT_THAT(steps.steps,
              testing::ElementsAre("flags", "log update: stopping sharing before the installer runs", "stop sharing",
                                   "unregister restart", "remove marker", "flush 1500", "cleanup"));
}

}  // namespace
}  // namespace kvtest
