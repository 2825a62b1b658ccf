/*
 * Turns a tier and a processor count into thread counts, and formats the result as a line. The
 * count comes from a process-wide override when one is installed, otherwise from the platform.
 */
#include "bin/inference/runtime_plan.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "bin/inference/service_lines.hpp"
#include "platform/self_process.hpp"

namespace kivo::inference {

RuntimePlan make_runtime_plan(PerformanceTier tier, std::optional<unsigned> cpus) {
  RuntimePlan plan;
  plan.tier = tier;
  plan.context = tier_values(tier).context;
  if (!cpus || *cpus == 0) return plan;  // 4, 4, 4
  const unsigned n = *cpus;
  plan.logical_cpus = n;
  // Integer arithmetic, held between 4 and 16: 5 processors give 3, raised to 4; 8 give 6; 32 give
  // 24, cut to 16.
  plan.generation_threads = n <= 4 ? n : std::min(std::max(n * 3 / 4, 4u), 16u);
  plan.batch_threads = std::min(n, 24u);
  return plan;
}

namespace {
// Negative means no override, because 0 is itself a valid override for an unreadable count.
std::atomic<long> g_cpu_override{-1};
}

ScopedCpuCount::ScopedCpuCount(unsigned cpus) : previous_(g_cpu_override.exchange(static_cast<long>(cpus))) {}
ScopedCpuCount::~ScopedCpuCount() { g_cpu_override.store(previous_); }

RuntimePlan current_runtime_plan() {
  const long forced = g_cpu_override.load();
  const unsigned cpus = forced >= 0 ? static_cast<unsigned>(forced) : platform::logical_cpu_count();
  return make_runtime_plan(active_tier(), cpus == 0 ? std::nullopt : std::optional<unsigned>(cpus));
}

std::string runtime_plan_line(const RuntimePlan& plan) {
  return fmt::format("{}Runtime plan: tier={}, logical_cpus={}, generation_threads={}, batch_threads={}, context={}",
                     kServiceTag, tier_values(plan.tier).plan_name, plan.logical_cpus, plan.generation_threads,
                     plan.batch_threads, plan.context);
}

}  // namespace kivo::inference
