/*
 * Gives each tier its fixed settings and reads the tier from the environment, falling back to Low
 * on any doubt.
 */
#include "bin/inference/tier.hpp"

#include "platform/env.hpp"

namespace kivo::inference {

TierValues tier_values(PerformanceTier tier) {
  if (tier == PerformanceTier::High) {
    // Filled by position, so the order must follow the fields of TierValues.
    return TierValues{8192, 1024, 2048, 2048, 2147483647, true, "high", "High"};
  }
  return TierValues{4096, 512, 512, 512, std::nullopt, false, "low", "Low"};
}

PerformanceTier read_performance_tier() {
  const platform::EnvVar var = platform::read_env("KIVO_PERFORMANCE_TIER");
  if (!var.present || !var.valid_utf8 || var.value.size() != 4) return PerformanceTier::Low;
  static constexpr char kHigh[] = "high";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = var.value[i];
    // Independent of the locale: 'H' is 72 - 65 + 97 = 104, 'h'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHigh[i]) return PerformanceTier::Low;
  }
  return PerformanceTier::High;
}

}  // namespace kivo::inference
