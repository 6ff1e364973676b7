// The test build in the real engine: after the user agrees, the Settings page's sharing status
// follows the real state of the owner running the signed library double.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.hpp"
#include "private_display.hpp"
#include "tests/support/tls_server.hpp"
#include "webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using kvtest::Json;

// Takes the wording from the source tree's English file, so the test follows a changed text
// without a copy of its own.
std::string english(const std::string& key) {
  std::ifstream in(fs::path(KV_SOURCE_DIR) / "ui" / "i18n" / "en.json");
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str()).at(key).get<std::string>();
}

// Everything the app needs stands before the session starts: consent server, display, and library
// with its signature. The test then clicks through the page and compares what it shows with what
// the plugin reports.
TEST(SharingSettings, TheStatusShowsTheOwnersRealState) {
  kvtest::TlsServer consent_api;
  consent_api.server().Post("/v2/consent", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"success":true})", "application/json");
  });
  ASSERT_TRUE(consent_api.start(47802));

  const std::string dir = kvtest::make_temp_dir("kv-sharing-e2e");
  auto started_display = kvtest::PrivateDisplay::start();
  ASSERT_TRUE(started_display) << started_display.error();
  auto display = std::move(*started_display);
  ::setenv("DISPLAY", display->name().c_str(), 1);

  kvtest::SessionOptions options;
  options.binary = KALVORA_TEST_BINARY;
  options.env = kvtest::private_environment(dir);
  // The signed double where the owner looks for its library.
  const fs::path lib = fs::path(dir) / "home/.local/share/Tolvik/sdk/native_libs_v2/linux_amd64/libcorravine.so";
  // copy_file does not create missing directories.
  fs::create_directories(lib.parent_path());
  fs::copy_file(KV_DOUBLE_SO, lib);
  plat::SpawnOptions quiet;
  quiet.search_path = true;
  quiet.quiet = true;
  // Signs the copy in its final place, as minisign puts the signature file beside it. The signed
  // comment names version 2.3.4, the same one expected of nativeVersion below.
  auto signer = plat::spawn_process(
      {"minisign", "-S", "-s", KV_SIGNING_KEY, "-m", lib.string(), "-t", "file:libcorravine.so version:2.3.4"}, quiet);
  ASSERT_TRUE(signer.ok());
  ASSERT_TRUE(plat::wait_process(signer.pid, 30'000).success());

  // The language settings matter to the result, because the status is compared with the English
  // text; GDK_BACKEND makes GTK use the private X server.
  options.env.insert(options.env.end(), {{"DISPLAY", display->name()},
                                         {"GDK_BACKEND", "x11"},
                                         {"LANGUAGE", "en"},
                                         {"LANG", "en_US.UTF-8"},
                                         {"TOLVIK_NO_AUTOHIDE", "1"},
                                         {"TOLVIK_UPDATE_OFF", "1"},
                                         {"TOLVIK_FAKE_BATTERY", "default"}});
  auto started_session = kvtest::WebDriverSession::start(options);
  ASSERT_TRUE(started_session) << started_session.error();
  auto session = std::move(*started_session);
  ASSERT_TRUE(session->switch_to_window_where("return location.href.startsWith('kalvora://localhost/')"));
  // The page is built by script, so each element is waited for before it is clicked.
  ASSERT_TRUE(session->wait_for("return !!document.querySelector('main.consent .btn.primary')", 20000));
  ASSERT_TRUE(session->execute("document.querySelector('.consent-foot .btn.primary').click(); return true;"));
  ASSERT_TRUE(session->wait_for("return !!document.querySelector('.tab[data-tab=\"settings\"]')", 15000));
  ASSERT_TRUE(session->execute("document.querySelector('.tab[data-tab=\"settings\"]').click(); return true;"));
  ASSERT_TRUE(session->wait_for("return !!document.getElementById('sharing-status')", 10000));

  const std::string sharing = english("shell.sharing.sharing");
  // Fills in the placeholder, whose length is the 5: "On for {app} now" would become "On for
  // Kalvora now". The text must contain {app}.
  const std::string expected =
      sharing.substr(0, sharing.find("{app}")) + "Kalvora" + sharing.substr(sharing.find("{app}") + 5);
  // dump() turns the text into a quoted script literal, with quotes in it escaped. The result is
  // kept rather than asserted, so that the text really shown can be read and printed on failure.
  const bool shown = session->wait_for(
      "return document.getElementById('sharing-status').textContent === " + Json(expected).dump(), 40000);
  auto text = session->execute("return document.getElementById('sharing-status').textContent;");
  EXPECT_TRUE(shown) << (text ? text->dump() : "no text");
  // The last argument is the callback that ends the script. A rejected call goes to it as well, so
  // an error appears in the failure output instead of as a timeout.
  auto info = session->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__KV__.invoke('plugin:tolvik|info', {}).then(done, (e) => done({error: String(e)}));");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["sdk"]["state"], "sharing") << info->dump();
  EXPECT_EQ((*info)["sdk"]["deviceId"], "double-device-1") << info->dump();
  EXPECT_EQ((*info)["sdk"]["nativeVersion"], "2.3.4") << info->dump();
  // One click must lead to exactly one consent request.
  EXPECT_EQ(consent_api.requests().size(), 1u);
  // The session goes first, while its display still runs, and the directory last, once the app no
  // longer uses it. With ec, a failed removal does not throw.
  session.reset();
  display.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
