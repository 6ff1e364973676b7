/*
 * Turns two environment variables into at most one fault thread at start-up. The fault's name and
 * the restart flag decide whether it is armed, and the delay is then waited out on the new thread,
 * so start-up goes on meanwhile. An unknown name is passed over without a log line.
 */
#include "shell/test_triggers.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "platform/thread.hpp"
#include "shell/log/app_log.hpp"
#include "shell/test_faults.hpp"

namespace tolvik {

std::uint64_t parse_trigger_delay(const std::optional<std::string>& value) {
  if (!value) return kDefaultTriggerDelaySecs;
  return plat::parse_unsigned_decimal(*value).value_or(kDefaultTriggerDelaySecs);
}

TriggerDecision decide_test_trigger(const std::string& value, bool restarted) {
  // Decided before the restart flag is looked at, so a restarted process that still has the
  // variable faults again. The names below would do the same without their check.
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
  // A null pointer must not reach the string constructor, so an unset variable becomes an empty
  // optional.
  std::uint64_t delay = parse_trigger_delay(raw_after ? std::optional<std::string>(raw_after) : std::nullopt);
  switch (decide_test_trigger(value, restarted)) {
    case TriggerDecision::Nothing: return;
    case TriggerDecision::NotInRestarted:
      log_line(fmt::format("test trigger {}: not armed in a restarted process", value));
      return;
    case TriggerDecision::Arm: {
      // "armed" only when something will fire: a thread that cannot start fires nothing.
      auto started = plat::spawn_thread("tolvik-test-trigger", [value, delay] { fire_test_fault(value, delay); });
      if (started.ok()) log_line(fmt::format("test trigger {} armed, fires in {} s", value, delay));
      else log_line(fmt::format("test trigger {}: not armed, its thread did not start ({})", value, started.error()));
      return;
    }
  }
}

}  // namespace tolvik
