// Programs started for the user (the browser for a link, the software manager) get the user's
// environment, not the settings this process made for itself. Each case runs in its own process
// (ctest), so the environment changes stay there.
#include "platform/desktop.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string templ = (fs::temp_directory_path() / "kv-desktop-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
  }
  ~Scratch() { fs::remove_all(dir); }
};

void write(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program that writes its arguments and environment to out, whole or not at all.
fs::path recorder(const fs::path& dir, const fs::path& out) {
  fs::path script = dir / "record.sh";
  write(script, "#!/bin/sh\n{ echo \"args: $*\"; env; } > '" + out.string() + ".part' && mv '" + out.string() +
                    ".part' '" + out.string() + "'\n",
        fs::perms(0755));
  return script;
}

TEST(Desktop, ASoftwareManagerStartsWithoutWhatWeSetForOurselves) {
  Scratch s;
  const fs::path out = s.dir / "seen";
  ::setenv("KV_USERS_OWN", "kept", 1);
  plat::set_own_environment("KV_OURS_ONLY", "1");
  EXPECT_STREQ(std::getenv("KV_OURS_ONLY"), "1");  // this process does use it

  auto started = plat::start_desktop_program({recorder(s.dir, out).string(), "--mode=installed"});
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(kvtest::eventually([&] { return fs::exists(out); }));
  const std::string seen = read(out);
  EXPECT_NE(seen.find("args: --mode=installed\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nKV_USERS_OWN=kept\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("KV_OURS_ONLY"), std::string::npos) << seen;

  EXPECT_FALSE(plat::start_desktop_program({(s.dir / "missing").string()}).ok());
}

// The link goes to the handler the user's desktop names for https, through the desktop's own
// launcher, and that handler runs without our settings too.
TEST(Desktop, TheBrowserForALinkStartsWithoutWhatWeSetForOurselves) {
  Scratch s;
  const fs::path out = s.dir / "seen";
  const fs::path script = recorder(s.dir, out);
  ::setenv("XDG_DATA_HOME", (s.dir / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (s.dir / "no-data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (s.dir / "config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (s.dir / "no-config").c_str(), 1);
  write(s.dir / "data/applications/kv-test-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
            " %u\nMimeType=x-scheme-handler/https;\n");
  write(s.dir / "config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=kv-test-browser.desktop\n");
  ::setenv("KV_USERS_OWN", "kept", 1);
  plat::set_own_environment("KV_OURS_ONLY", "1");

  auto opened = plat::open_with_desktop("https://example.test/a?b=1");
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_TRUE(kvtest::eventually([&] { return fs::exists(out); }));
  const std::string seen = read(out);
  EXPECT_NE(seen.find("args: https://example.test/a?b=1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nKV_USERS_OWN=kept\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("KV_OURS_ONLY"), std::string::npos) << seen;
}

TEST(Desktop, ALinkNoProgramOpensIsAnError) {
  Scratch s;
  ::setenv("XDG_DATA_HOME", (s.dir / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (s.dir / "no-data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (s.dir / "config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (s.dir / "no-config").c_str(), 1);
  auto opened = plat::open_with_desktop("kv-no-such-scheme://x");
  ASSERT_FALSE(opened.ok());
  EXPECT_FALSE(opened.error().empty());
}

}  // namespace
