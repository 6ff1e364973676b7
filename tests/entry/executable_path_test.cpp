// The program's own path after an upgrade replaced its file while it ran.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.hpp"
#include "tests/shell_storage/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ExecutablePath, ReplacedRunningFileStillAnswersItsPath) {
  kvtest::ScratchDir dir;
  const fs::path copy = dir / "Kalvora";
  fs::copy_file(KV_EXE_PATH_PROBE, copy);
  const fs::path out = dir / "out";
  plat::SpawnOptions options;
  options.quiet = true;
  // The shell gets the copy as $0 and the output file as $1, so the probe starts with its own path
  // as its argument and prints into a file.
  auto child = plat::spawn_process({"/bin/sh", "-c", "\"$0\" \"$0\" > \"$1\"", copy.string(), out.string()}, options);
  ASSERT_TRUE(child.ok()) << child.error;
  auto status = plat::wait_process(child.pid, 20'000);
  ASSERT_TRUE(status.success());
  EXPECT_EQ(kvtest::read_text(out), copy.string());
  EXPECT_EQ(plat::without_deleted_mark("/opt/Kalvora (deleted)"), "/opt/Kalvora");
  // A path that is nothing but the mark stays whole, since cutting it would leave an empty path.
  EXPECT_EQ(plat::without_deleted_mark(" (deleted)"), " (deleted)");
}

}  // namespace
