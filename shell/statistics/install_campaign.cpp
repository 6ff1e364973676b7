/*
 * Turns an installer's file name into campaign data. read_installer_name fetches the name from the
 * user's hive and cleans it up, and parse_install_campaign searches such a name for a bracketed
 * tag. Neither keeps state; the caller joins the two.
 */
#include "shell/statistics/install_campaign.hpp"

#include "platform/text.hpp"
#include "shell/startup/hive_read.hpp"

namespace tolvik::statistics {

namespace {

bool word_of(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

std::optional<Campaign> parse_install_campaign(std::string_view installer_name) {
  std::string name(installer_name);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::size_t from = 0;
  while (true) {
    auto open = name.find("(c-", from);
    if (open == std::string::npos) return std::nullopt;
    // The search resumes just behind this opening, so a rejected tag costs only itself and each
    // pass moves forward.
    from = open + 3;
    auto close = name.find(')', from);
    if (close == std::string::npos) continue;
    std::string_view inner = std::string_view(name).substr(from, close - from);
    auto dash = inner.find('-');
    std::string_view token = inner.substr(0, dash);
    std::optional<std::string_view> campaign;
    if (dash != std::string_view::npos) campaign = inner.substr(dash + 1);
    // In "(c-abc123-)" the campaign is present but empty, below the minimum of 1, so the whole tag
    // is rejected, not just its second half.
    if (!word_of(token, 6, 16) || (campaign && !word_of(*campaign, 1, 16))) continue;
    Campaign out{std::string(token), std::nullopt};
    if (campaign) out.campaign = *campaign == "p" ? std::string("workink") : std::string(*campaign);
    return out;
  }
}

std::optional<std::string> read_installer_name(const std::string& app_identifier) {
  auto value = read_hkcu_string("Software\\Tolvik\\" + app_identifier, "InstallerName");
  if (!value) return std::nullopt;
  std::string text = *value;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::string trimmed(plat::trim_white_space(plat::utf8_lossy(text, plat::InvalidUtf8::MaximalPart)));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace tolvik::statistics
