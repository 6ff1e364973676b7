// The uninstall-report mode (--report-uninstall): leaves the product's goodbye address in the
// user's hive for the uninstaller, sends uninstall_started with what the leftover files tell,
// and ends the process (exit code 0) within 3 s whatever happens.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvik::statistics {

inline constexpr std::chrono::milliseconds kUninstallDeadline{3000};
inline constexpr std::chrono::milliseconds kUninstallFlushBudget{2300};
// Kept free before the deadline for the queue and state saves after the flush.
inline constexpr std::chrono::milliseconds kUninstallSaveReserve{300};

// The goodbye address: site (trailing "/" removed) + the language's URL prefix + "/bye/?a=" +
// slug + "&v=" + version [+ "&i=" + install id], each query value percent-encoded.
std::string bye_url(const std::string& product_site, const std::string& language, const std::string& slug,
                    const std::string& version, const std::optional<std::string>& install_id);
// Percent-encoding of everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);

// The first candidate holding "install-id", else the first that exists, else the first.
std::filesystem::path choose_uninstall_folder(const std::vector<std::filesystem::path>& candidates);

struct UninstallFacts {
  bool silent = false;
  bool reinstall = false;
  bool consented = false;
  std::uint64_t installed_at = 0;  // 0: unknown
  std::uint64_t now_secs = 0;
  bool had_install_id = false;
  std::optional<std::string> workink_click_id;
  bool workink_pc_confirmed = false;
};
nlohmann::json uninstall_properties(const UninstallFacts& facts);

// The click id of "workink.json" when its state is "done"; whether the shared
// "workink-confirmed.json" says "confirmed". Unreadable files count as neither.
std::optional<std::string> done_click_id(const std::filesystem::path& job_file);
bool pc_confirmed(const std::filesystem::path& marker_file);

}  // namespace tolvik::statistics
