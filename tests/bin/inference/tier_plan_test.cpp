/*
 * Pins the numbers behind each performance tier, the parsing of the tier variable and the thread
 * plan derived from a CPU count. A tier selects the fixed values, and make_runtime_plan() combines
 * them with the CPU count into the plan that runtime_plan_line() prints. The seam linked into this
 * program answers Low whatever the variable holds, so High is reached here only by passing it
 * explicitly.
 */
#include <gtest/gtest.h>

#include "bin/inference/runtime_plan.hpp"
#include "bin/inference/tier.hpp"
#include "support/test_support.hpp"

namespace kivo::inference {
namespace {

TEST(TierValues, EveryNumberOfBothTiers) {
  const TierValues high = tier_values(PerformanceTier::High);
  EXPECT_EQ(high.context, 8192u);
  EXPECT_EQ(high.prefill_chunk, 1024u);
  EXPECT_EQ(high.warmup_budget, 2048u);
  EXPECT_EQ(high.complete_cap, 2048u);
  EXPECT_EQ(high.gpu_layers, std::optional<std::int32_t>(2147483647));
  EXPECT_TRUE(high.projector_on_gpu);
  EXPECT_EQ(high.health_name, "high");
  EXPECT_EQ(high.plan_name, "High");

  // Low has no layer count at all: nullopt is a different answer from 0, and the comparison would
  // fail on a zero.
  const TierValues low = tier_values(PerformanceTier::Low);
  EXPECT_EQ(low.context, 4096u);
  EXPECT_EQ(low.prefill_chunk, 512u);
  EXPECT_EQ(low.warmup_budget, 512u);
  EXPECT_EQ(low.complete_cap, 512u);
  EXPECT_EQ(low.gpu_layers, std::nullopt);
  EXPECT_FALSE(low.projector_on_gpu);
  EXPECT_EQ(low.health_name, "low");
  EXPECT_EQ(low.plan_name, "Low");
}

TEST(TierReader, OnlyTheFourLettersOfHighInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    PerformanceTier tier;
  };
  const Case cases[] = {
      {"high", PerformanceTier::High},   {"HIGH", PerformanceTier::High},  {"hIgH", PerformanceTier::High},
      {" high", PerformanceTier::Low},   {"high ", PerformanceTier::Low},  {"higher", PerformanceTier::Low},
      {"hig", PerformanceTier::Low},     {"low", PerformanceTier::Low},    {"1", PerformanceTier::Low},
      {"", PerformanceTier::Low},        {std::nullopt, PerformanceTier::Low},
      {"h\xC3\xAFgh", PerformanceTier::Low},  // 5 bytes
      {"hig\xFF", PerformanceTier::Low},      // 4 bytes, not UTF-8
  };
  for (const Case& c : cases) {
    // Built anew for each row, so no row sees the value of the one before; nullopt stands for an
    // unset variable, which is a separate case from the empty text.
    testing::ScopedEnv env(testing::EnvChanges{{"KIVO_PERFORMANCE_TIER", c.value}});
    EXPECT_EQ(read_performance_tier(), c.tier) << c.value.value_or("<unset>");
  }
}

// The reader tested above turns "high" into High, yet active_tier() stays Low here, and the plan
// follows active_tier() rather than the variable.
TEST(TierSeam, TheCpuProgramIsLowAndNotAcceleratedWhateverTheEnvironmentSays) {
  testing::ScopedEnv env(testing::EnvChanges{{"KIVO_PERFORMANCE_TIER", "high"}});
  EXPECT_EQ(active_tier(), PerformanceTier::Low);
  EXPECT_FALSE(service_accelerated());
  EXPECT_EQ(runtime_folder_name(), "llama-runtime");
  EXPECT_EQ(current_runtime_plan().context, 4096u);
  EXPECT_EQ(current_runtime_plan().tier, PerformanceTier::Low);
}

TEST(RuntimePlan, WorkedThreadCounts) {
  struct Case {
    std::optional<unsigned> cpus;
    unsigned logical;
    std::uint32_t generation;
    std::uint32_t batch;
  };
  // The generation column fits three quarters of the CPUs rounded down, held between 4 and 16 and
  // not above the CPU count: 7 gives 5.25, so 5; 5 gives 3, raised to 4; 24 gives 18, cut to 16.
  // The batch column is the CPU count up to 24. An unknown count and a count of 0 are both planned
  // as 4 CPUs.
  const Case cases[] = {
      {1, 1, 1, 1},      {2, 2, 2, 2},      {4, 4, 4, 4},      {5, 5, 4, 5},     {6, 6, 4, 6},
      {7, 7, 5, 7},      {8, 8, 6, 8},      {16, 16, 12, 16},  {21, 21, 15, 21}, {22, 22, 16, 22},
      {24, 24, 16, 24},  {32, 32, 16, 24},  {128, 128, 16, 24}, {std::nullopt, 4, 4, 4}, {0, 4, 4, 4},
  };
  for (const Case& c : cases) {
    const RuntimePlan plan = make_runtime_plan(PerformanceTier::Low, c.cpus);
    const std::string label = c.cpus ? std::to_string(*c.cpus) : "unknown";
    EXPECT_EQ(plan.logical_cpus, c.logical) << label;
    EXPECT_EQ(plan.generation_threads, c.generation) << label;
    EXPECT_EQ(plan.batch_threads, c.batch) << label;
    EXPECT_EQ(plan.context, 4096u) << label;
  }
  EXPECT_EQ(make_runtime_plan(PerformanceTier::High, 8).context, 8192u);
}

// The line prints the plan's settled numbers, so an unknown CPU count shows as 4, and it uses the
// capitalised plan name instead of the lower-case health name.
TEST(RuntimePlan, LineNamesTheTierAndEveryCount) {
  EXPECT_EQ(runtime_plan_line(make_runtime_plan(PerformanceTier::Low, 7)),
            "[kivo-inference] Runtime plan: tier=Low, logical_cpus=7, generation_threads=5, batch_threads=7, "
            "context=4096");
  EXPECT_EQ(runtime_plan_line(make_runtime_plan(PerformanceTier::High, 32)),
            "[kivo-inference] Runtime plan: tier=High, logical_cpus=32, generation_threads=16, batch_threads=24, "
            "context=8192");
  EXPECT_EQ(runtime_plan_line(make_runtime_plan(PerformanceTier::Low, std::nullopt)),
            "[kivo-inference] Runtime plan: tier=Low, logical_cpus=4, generation_threads=4, batch_threads=4, "
            "context=4096");
}

}  // namespace
}  // namespace kivo::inference
