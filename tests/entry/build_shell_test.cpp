#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/build_shell.hpp"
#include "shell/startup/process_cells.hpp"

namespace {

// Ends the process with 0 when a normal start gave the five plugins in order and stored the key.
[[noreturn]] void build_and_report() {
  tolvik::ShellConfig config;
  config.app_id = "kalvora";
  config.app_name = "Kalvora";
  config.sdk_api_key = "test-key";
  fw::Builder builder = tolvik::build_shell(config);
  std::vector<std::string> names;
  for (const auto& p : builder.plugins()) names.push_back(p.name);
  const std::vector<std::string> expected = {"single-instance", "notification", "opener", "updater", "tolvik"};
  if (names != expected) std::_Exit(1);
  const auto& shell = builder.plugins().back();
  if (!shell.setup || !shell.commands || !shell.run_event) std::_Exit(2);
  const auto key = tolvik::sdk_key_cell().get();
  if (!key || key->app_id != "kalvora" || key->api_key != "test-key") std::_Exit(3);
  std::_Exit(0);
}

// build_shell sets process-wide values, so it runs in a child process of its own.
TEST(BuildShell, NormalStartAddsTheFivePluginsInOrderAndStoresTheKey) {
  EXPECT_EXIT(build_and_report(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
