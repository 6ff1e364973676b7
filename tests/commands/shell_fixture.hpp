// A Shell over private temporary folders and the shared fake application handle.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "framework/app_handle.hpp"
#include "shell/log/app_log.hpp"
#include "shell/shell.hpp"
#include "shell/storage/consent.hpp"
#include "shell/storage/settings_store.hpp"
#include "shell/ui_worker.hpp"
#include "shell/window/main_window.hpp"
#include "tests/support/fake_app.hpp"

namespace kv_test {

using kvtest::FakeApp;
using kvtest::FakeWindow;

// Returns once every tolvik-ui job posted before the call has run (the worker keeps their order).
inline void drain_ui_worker() {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  tolvik::post_ui_job([done] { done->set_value(); });
  finished.wait();
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// HOME and the XDG folders in a private temporary folder; a Shell with its data folder there.
class ShellFixture {
 public:
  ShellFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-window-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "etc-xdg").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    unsetenv("LANGUAGE");
    setenv("LANG", "de_DE.UTF-8", 1);
    data = root / "data" / "com.tolvik.kalvora";
    std::filesystem::create_directories(data);
    app.ctx.version = "0.3.5";
    app.ctx.package_name = "Kalvora";
  }
  ~ShellFixture() {
    // Notifications and window threads hold the application handle: let them end first.
    tolvik::wait_for_short_threads_for_tests(std::chrono::seconds(10));
    tolvik::clear_app_log_folder();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Builds and stores the Shell; consent_version stores a consent of that version first; tweak
  // adds the app's own tray entries or hooks.
  tolvik::Shell& make_shell(std::optional<std::uint32_t> consent_version = std::nullopt,
                            const std::function<void(tolvik::ShellConfig&)>& tweak = nullptr) {
    auto shell = new_shell(consent_version, tweak);
    app.state().manage(shell);
    return *shell;
  }
  // The same Shell, for another application handle to manage.
  std::shared_ptr<tolvik::Shell> new_shell(std::optional<std::uint32_t> consent_version = std::nullopt,
                                           const std::function<void(tolvik::ShellConfig&)>& tweak = nullptr) {
    std::optional<tolvik::ConsentRecord> record;
    if (consent_version) record = tolvik::ConsentRecord{*consent_version, 1700000000, std::nullopt, "en"};
    tolvik::ShellConfig config;
    config.width = 400;
    config.height = 600;
    config.min_width = 360;
    config.min_height = 480;
    config.app_id = "kalvora";
    config.app_name = "Kalvora";
    config.on_refresh = [this](fw::AppHandle&, bool c) { refreshes.push_back(c); };
    if (tweak) tweak(config);
    auto shell = std::make_shared<tolvik::Shell>(
        data, std::make_unique<tolvik::SettingsStore>(data / "settings.json", tolvik::SettingsMap{}),
        std::make_unique<tolvik::ConsentStore>(data / "consent.json", record), "Kalvora", config, false);
    tolvik::set_app_log_folder(data);
    return shell;
  }
  std::string log() { return read_file(data / "app.log"); }
  std::filesystem::path autostart_entry() { return root / "config" / "autostart" / "Kalvora.desktop"; }

  std::filesystem::path root, data;
  FakeApp app;
  std::vector<bool> refreshes;
};

}  // namespace kv_test
