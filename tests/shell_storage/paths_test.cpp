/*
 * Checks how the platform's folders follow from environment variables and how the private
 * temporary folder is created, closed and refused. EnvScope sets or unsets variables for one block
 * and restores them at its end, so cases do not affect each other. The functions are called again
 * after each change, so a result remembered from an earlier call would fail here.
 */
#include "platform/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "tests/shell_storage/scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

using kvtest::EnvScope;

// lstat looks at a link itself instead of its target, and the mask drops the file type, leaving
// bits that compare directly with 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(Paths, XdgVariablesWithHomeFallbacks) {
  struct Case {
    const char *home, *config, *data, *tmp;
    const char *roaming, *local, *temp, *maker;
  };
  // A nullptr unsets the variable. The last column is the local folder plus Tolvik, so
  // XDG_DATA_HOME=/d gives /d/Tolvik.
  const Case cases[] = {
      {"/h", nullptr, nullptr, nullptr, "/h/.config", "/h/.local/share", "/tmp", "/h/.local/share/Tolvik"},
      {"/h", "/c", "/d", "/t", "/c", "/d", "/t", "/d/Tolvik"},
      // Relative values do not count, as the XDG rules say.
      {"/h", "rel/c", "", "rel", "/h/.config", "/h/.local/share", "/tmp", "/h/.local/share/Tolvik"},
  };
  for (const auto& c : cases) {
    EnvScope env{{"HOME", c.home}, {"XDG_CONFIG_HOME", c.config}, {"XDG_DATA_HOME", c.data}, {"TMPDIR", c.tmp}};
    EXPECT_EQ(plat::roaming_dir(), fs::path(c.roaming));
    EXPECT_EQ(plat::local_dir(), fs::path(c.local));
    EXPECT_EQ(plat::temp_dir(), fs::path(c.temp));
    EXPECT_EQ(plat::maker_shared_dir(), fs::path(c.maker));
  }
}

TEST(Paths, PrivateTempFolderIsOursAndClosed) {
  kvtest::ScratchDir dir;
  EnvScope env{{"TMPDIR", dir.path().c_str()}, {"XDG_RUNTIME_DIR", nullptr}};
  const fs::path expected = dir / ("tolvik-" + std::to_string(getuid()));

  auto made = plat::private_temp_dir();
  ASSERT_EQ(made, expected);
  EXPECT_EQ(mode_of(expected), 0700u);
  EXPECT_EQ(plat::runtime_dir(), expected);

  // An existing folder with wider rights is closed again by the next call; the mode is not set at
  // creation alone.
  chmod(expected.c_str(), 0777);
  EXPECT_EQ(plat::private_temp_dir(), expected);
  EXPECT_EQ(mode_of(expected), 0700u);

  // This scope ends before env does, so the values go back in reverse order.
  EnvScope runtime{{"XDG_RUNTIME_DIR", dir.path().c_str()}};
  EXPECT_EQ(plat::runtime_dir(), dir.path());
}

TEST(Paths, PrivateTempFolderRefusesWhatAnotherUserPlanted) {
  kvtest::ScratchDir dir;
  EnvScope env{{"TMPDIR", dir.path().c_str()}};
  const fs::path name = dir / ("tolvik-" + std::to_string(getuid()));

  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", name);
  // The link leads to a folder of the same user and is refused all the same: the entry itself has
  // to be a folder.
  auto refused = plat::private_temp_dir();
  EXPECT_FALSE(refused.ok());
  std::string error = refused.ok() ? "" : refused.error();
  EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
  fs::remove(name);

  kvtest::write_text(name, "file");
  EXPECT_FALSE(plat::private_temp_dir().ok());
  fs::remove(name);

  // Giving a folder to another user needs root, so other accounts skip this part.
  if (getuid() == 0) {
    fs::create_directory(name);
    ASSERT_EQ(chown(name.c_str(), 4242, 4242), 0);
    refused = plat::private_temp_dir();
    EXPECT_FALSE(refused.ok());
    error = refused.ok() ? "" : refused.error();
    EXPECT_NE(error.find("owned by another user"), std::string::npos) << error;
  }
}
