// exit() called on one thread (as the sharing library's runtime does on a fatal error) while
// other threads of the app go on: the shared tables those threads read stay alive, so the
// process ends with the code exit was given, not with a fault in a thread that outlived them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/command_allow_list.hpp"
#include "sdk/endpoints.hpp"
#include "shell/sharing/system_events.hpp"
#include "shell/updater/release_check.hpp"

namespace kvtest {
namespace {

// Work of the threads that run on while another thread exits. Each reads one of the tables
// that are built on first use and live for the rest of the process.
std::atomic<std::size_t> g_sink{0};

const std::vector<void (*)()> kReaders = {
    [] { (void)tolvik::classify_update_error("127.0.0.1:47805: connect error: Couldn't connect to server"); },
    [] {
      for (const auto& name : config::shell_commands()) g_sink.fetch_add(name.size());
    },
    [] { g_sink.fetch_add(sdk::built_in_endpoints().switch_record().size()); },
    [] { tolvik::emit_system_event(tolvik::SystemEvent::Resume); },
};

[[noreturn]] void exit_while_readers_run() {
  std::atomic<int> started{0};
  for (auto read : kReaders) {
    for (int i = 0; i < 2; ++i) {
      std::thread([read, &started] {
        read();
        started.fetch_add(1);
        for (;;) read();
      }).detach();
    }
  }
  while (started.load() < static_cast<int>(kReaders.size()) * 2) std::this_thread::yield();
  std::thread([] { std::exit(2); }).detach();
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(ExitFromAThreadDeathTest, EndsWithItsCodeWhileOtherThreadsReadTheSharedTables) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The readers and the exit race; a few rounds give a torn-down table every chance to show.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EXIT(exit_while_readers_run(), testing::ExitedWithCode(2), "");
  }
}

}  // namespace
}  // namespace kvtest
