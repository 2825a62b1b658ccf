// The performance tier and every number the service chooses by it. The tier is a seam: each
// program defines active_tier(), service_accelerated() and runtime_folder_name() once (the
// CPU program in tier_low.cpp: Low, false, "llama-runtime"; the accelerated one in
// tier_high.cpp: the environment's tier at each call, true, "llama-runtime-vulkan");
// everything else reads the tier through them. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo::inference {

enum class PerformanceTier { Low, High };

struct TierValues {
  std::uint32_t context;                   // 8192 / 4096 tokens
  std::uint64_t prefill_chunk;             // 1024 / 512 tokens
  std::uint32_t warmup_budget;             // 2048 / 512 output tokens reserved by the warm-up
  std::uint32_t complete_cap;              // 2048 / 512: cap on max_tokens of one-shot answers
  std::optional<std::int32_t> gpu_layers;  // 2147483647 / none (the library's default)
  bool projector_on_gpu;                   // true / false
  std::string_view health_name;            // "high" / "low"
  std::string_view plan_name;              // "High" / "Low"
};

TierValues tier_values(PerformanceTier tier);

// KIVO_PERFORMANCE_TIER read at each call: High exactly when the value is 4 bytes and equals
// "high" under ASCII case folding; unset, not UTF-8 or anything else is Low. Only a program
// whose tier is chosen at start (the accelerated one) calls this, from its active_tier().
PerformanceTier read_performance_tier();

// Defined once per program; see the top of this file.
PerformanceTier active_tier();
bool service_accelerated();
// The folder beside the program that holds the runtime it was linked against.
std::string_view runtime_folder_name();

// Cap on max_tokens of streamed answers, the same in every tier.
inline constexpr std::uint32_t kStreamTokenCap = 2048;

}  // namespace kivo::inference
