// Fakes for the battery app's tests (the application handle is the shared one): services with a
// hand-driven clock, English texts from the real table, and a private temporary folder.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_services.hpp"
#include "framework/app_handle.hpp"
#include "tests/support/fake_app.hpp"

namespace kvtest {

// A private folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Records what the app did through its services.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::string> tooltips;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> tracked;
  std::vector<std::string> errors;
  std::map<std::string, nlohmann::json> settings;
  bool consent = true;
  std::uint64_t unix_secs = 1773000000;  // 2026-03-08
  std::chrono::year_month_day today{std::chrono::year{2026}, std::chrono::month{3}, std::chrono::day{8}};
  std::chrono::steady_clock::time_point steady{};
  std::vector<std::chrono::milliseconds> sleeps;
};

// The English table of the app, with placeholders filled as the shell fills them.
kalvora::Translator english();

// Services over the recorder: the clock is the recorder's (sleep advances it), files live in
// data_dir, tasks run on their own threads.
std::shared_ptr<kalvora::AppServices> fake_services(std::shared_ptr<Recorder> rec, std::filesystem::path data_dir);

std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);

}  // namespace kvtest
