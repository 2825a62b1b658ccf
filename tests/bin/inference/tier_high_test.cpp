// The accelerated program's tier seam (tier_high.cpp), linked here alone with its runtime.
#include <gtest/gtest.h>

#include "bin/inference/runtime_plan.hpp"
#include "bin/inference/tier.hpp"
#include "support/test_support.hpp"

namespace kivo::inference {
namespace {

// One ScopedEnv changes the variable between calls inside a single process, so a tier remembered
// from the first use would fail here: unset gives Low with a context of 4096, and "high" a moment
// later gives High with 8192.
TEST(TierSeamHigh, TheTierFollowsTheEnvironmentAtEveryUse) {
  testing::ScopedEnv env(testing::EnvChanges{{"KIVO_PERFORMANCE_TIER", std::nullopt}});
  EXPECT_EQ(active_tier(), PerformanceTier::Low);
  EXPECT_EQ(current_runtime_plan().context, 4096u);
  env.set("KIVO_PERFORMANCE_TIER", "high");
  EXPECT_EQ(active_tier(), PerformanceTier::High);
  EXPECT_EQ(current_runtime_plan().context, 8192u);
  EXPECT_EQ(tier_values(active_tier()).prefill_chunk, 1024u);
  EXPECT_EQ(tier_values(active_tier()).gpu_layers, std::optional<std::int32_t>(2147483647));
  EXPECT_TRUE(tier_values(active_tier()).projector_on_gpu);
  EXPECT_EQ(tier_values(active_tier()).health_name, "high");
  env.set("KIVO_PERFORMANCE_TIER", "HiGh");
  EXPECT_EQ(active_tier(), PerformanceTier::High);
  // The value is compared untrimmed, so one leading blank is enough to fall back to Low, while
  // mixed case just above is accepted.
  env.set("KIVO_PERFORMANCE_TIER", " high");
  EXPECT_EQ(active_tier(), PerformanceTier::Low);
}

// These two answers come from the linked seam and need no environment, which is why this test sets
// no variable.
TEST(TierSeamHigh, AcceleratedWithItsOwnRuntimeFolder) {
  EXPECT_TRUE(service_accelerated());
  EXPECT_EQ(runtime_folder_name(), "llama-runtime-vulkan");
}

}  // namespace
}  // namespace kivo::inference
