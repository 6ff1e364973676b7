// Whether the app reads the real battery or shows a sample one; fixed at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kalvora {

// 255 = the real battery; 0..4 = the sample batteries (default, fair, worn, over, two packs).
using SampleMode = std::uint8_t;
inline constexpr SampleMode kRealBattery = 255;

inline bool is_sample(SampleMode mode) { return mode != kRealBattery; }

// The mode for a TOLVIK_FAKE_BATTERY value; nullopt = the variable is not set.
SampleMode parse_sample_mode(std::optional<std::string_view> value);
// Reads TOLVIK_FAKE_BATTERY from the environment.
SampleMode sample_mode_from_env();

}  // namespace kalvora
