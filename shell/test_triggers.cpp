#include "shell/test_triggers.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/thread.hpp"
#include "shell/log/app_log.hpp"
#include "shell/test_faults.hpp"

namespace tolvik {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::uint64_t parse_trigger_delay(const std::optional<std::string>& value) {
  if (!value) return kDefaultTriggerDelaySecs;
  return parse_unsigned_decimal(*value).value_or(kDefaultTriggerDelaySecs);
}

TriggerDecision decide_test_trigger(const std::string& value, bool restarted) {
  if (value == "loop") return TriggerDecision::Arm;
  if (value == "1" || value == "once" || value == "exit" || value == "crash" || value == "gofatal") {
    return restarted ? TriggerDecision::NotInRestarted : TriggerDecision::Arm;
  }
  return TriggerDecision::Nothing;
}

void arm_test_triggers(bool restarted) {
  const char* raw = std::getenv("TOLVIK_TEST_PANIC");
  if (raw == nullptr) return;
  std::string value = raw;
  const char* raw_after = std::getenv("TOLVIK_TEST_PANIC_AFTER");
  std::uint64_t delay = parse_trigger_delay(raw_after ? std::optional<std::string>(raw_after) : std::nullopt);
  switch (decide_test_trigger(value, restarted)) {
    case TriggerDecision::Nothing:
      return;
    case TriggerDecision::NotInRestarted:
      log_line(fmt::format("test trigger {}: not armed in a restarted process", value));
      return;
    case TriggerDecision::Arm: {
      // "armed" only when something will fire: a thread that cannot start fires nothing.
      auto started = plat::spawn_thread("tolvik-test-trigger", [value, delay] { fire_test_fault(value, delay); });
      if (started.ok())
        log_line(fmt::format("test trigger {} armed, fires in {} s", value, delay));
      else
        log_line(fmt::format("test trigger {}: not armed, its thread did not start ({})", value, started.error));
      return;
    }
  }
}

}  // namespace tolvik
