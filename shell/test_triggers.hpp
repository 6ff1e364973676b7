// Test fault triggers: TOLVIK_TEST_PANIC names a fault, TOLVIK_TEST_PANIC_AFTER its delay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvik {

inline constexpr std::uint64_t kDefaultTriggerDelaySecs = 90;

// plat::parse_unsigned_decimal of the value; unset or anything else gives 90.
std::uint64_t parse_trigger_delay(const std::optional<std::string>& value);

enum class TriggerDecision { Nothing, Arm, NotInRestarted };
// "hang" is left to the ready event; "loop" arms in every process; "1", "once", "exit",
// "crash", "gofatal" only without --restarted; other values (compared exactly) arm nothing.
TriggerDecision decide_test_trigger(const std::string& value, bool restarted);

// The set-up step: reads the variables, logs, and starts tolvik-test-trigger when armed.
void arm_test_triggers(bool restarted);

}  // namespace tolvik
