/*
 * Gives the battery tests temporary folders, file helpers, English texts and a set of application
 * services that need no desktop. The services share one Recorder: tests set its clock, consent and
 * settings, and the services write notifications, tooltips, events, errors and sleeps back into
 * it. Tasks run on real detached threads, so each access to the Recorder takes its mutex. A test
 * should hold that mutex too when it reads or changes the Recorder while tasks may be running, and
 * must release it before calling a service that locks it.
 */
#include "tests/battery/support.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/child_process.hpp"
#include "platform/panic.hpp"
#include "shell/i18n/translations.hpp"

namespace kvtest {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kv-battery-XXXXXX";
  // mkdtemp writes the final name over the X's, so tmpl holds the real path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code does not throw for a failed removal, which matters in a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

// A missing file gives an empty string, the same as an empty file.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent folders and replaces earlier content.
void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

kalvora::Translator english() {
  auto table = std::make_shared<tolvik::TranslationTable>(
      tolvik::parse_translation_table(read_text(std::filesystem::path(KV_SOURCE_DIR) / "ui/i18n/en.json")));
  kalvora::Translator t;
  // The table is held by shared ownership because the translator outlives this function. An
  // unknown key comes back as its own text.
  t.translate = [table](const std::string& key) {
    auto it = table->find(key);
    return it == table->end() ? key : it->second.text;
  };
  t.translate_with = [tr = t.translate](const std::string& key, const kalvora::TextParams& params) {
    return tolvik::fill_placeholders(tr(key), params);
  };
  return t;
}

std::shared_ptr<kalvora::AppServices> fake_services(std::shared_ptr<Recorder> rec, std::filesystem::path data_dir) {
  auto s = std::make_shared<kalvora::AppServices>();
  s->clock.unix_secs = [rec] {
    std::lock_guard l(rec->mutex);
    return rec->unix_secs;
  };
  s->clock.local_today = [rec] {
    std::lock_guard l(rec->mutex);
    return rec->today;
  };
  s->clock.steady_now = [rec] {
    std::lock_guard l(rec->mutex);
    return rec->steady;
  };
  // Returns at once and moves only the steady clock; the Unix time and the date change when the
  // test sets them.
  s->clock.sleep = [rec](std::chrono::milliseconds d) {
    std::lock_guard l(rec->mutex);
    rec->sleeps.push_back(d);
    rec->steady += d;
  };
  s->text = english();
  s->has_current_consent = [rec](fw::AppHandle&) {
    std::lock_guard l(rec->mutex);
    return rec->consent;
  };
  s->notify = [rec](fw::AppHandle&, const std::string& title, const std::string& body) {
    std::lock_guard l(rec->mutex);
    rec->notifications.emplace_back(title, body);
  };
  s->set_tray_tooltip = [rec](fw::AppHandle&, const std::string& text) {
    std::lock_guard l(rec->mutex);
    rec->tooltips.push_back(text);
  };
  s->settings_get = [rec](fw::AppHandle&, const std::string& key) -> std::optional<nlohmann::json> {
    std::lock_guard l(rec->mutex);
    auto it = rec->settings.find(key);
    if (it == rec->settings.end()) return std::nullopt;
    return it->second;
  };
  s->data_dir = [data_dir](fw::AppHandle&) { return data_dir; };
  s->track_event = [rec](const std::string& name, const nlohmann::ordered_json& props) {
    std::lock_guard l(rec->mutex);
    rec->tracked.emplace_back(name, props);
  };
  s->log_error = [rec](const std::string& line) {
    std::lock_guard l(rec->mutex);
    rec->errors.push_back(line);
  };
  s->report_program = [](fw::AppHandle&) { return std::filesystem::path(KV_POWERCFG); };
  s->spawn_child = kalvora::posix_spawn_child();
  // Like the runtime's pools: a panic ends only the task.
  s->spawn_task = [](std::function<void()> fn) {
    // Nobody joins this thread, so a task must own whatever it uses.
    std::thread([fn = std::move(fn)] { plat::run_guarded(fn); }).detach();
  };
  s->spawn_blocking = [](std::function<void()> fn) {
    std::thread([fn = std::move(fn)]() mutable {
      plat::run_guarded(fn);
      // Frees what the task captured as soon as it ends, even after a panic; the lambda is mutable
      // for this.
      fn = nullptr;
    }).detach();
  };
  return s;
}

}  // namespace kvtest

namespace kalvora {
// Code that finds no services in the application's state falls back to these.
std::shared_ptr<AppServices> make_app_services() {
  // Each call makes its own Recorder, so what these services record does not reach a test's
  // Recorder.
  return kvtest::fake_services(std::make_shared<kvtest::Recorder>(), "/nonexistent/kalvora-test");
}
}  // namespace kalvora
