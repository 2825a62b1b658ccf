// The thread plan of the service: derived from the tier and the processor count, written once
// at start-up and derived again by the same rules when the worker creates its context.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bin/inference/tier.hpp"

namespace kivo::inference {

struct RuntimePlan {
  PerformanceTier tier = PerformanceTier::Low;
  unsigned logical_cpus = 4;
  std::uint32_t generation_threads = 4;
  std::uint32_t batch_threads = 4;
  std::uint32_t context = 4096;
  friend bool operator==(const RuntimePlan&, const RuntimePlan&) = default;
};

// `cpus` none (or 0): the count could not be read, and every count is 4.
RuntimePlan make_runtime_plan(PerformanceTier tier, std::optional<unsigned> cpus);

// The plan for this process: the active tier and the processors available to it.
RuntimePlan current_runtime_plan();

// Test seam: while alive, current_runtime_plan() counts `cpus` processors (0: the count
// cannot be read). Install it before the worker starts.
class ScopedCpuCount {
 public:
  explicit ScopedCpuCount(unsigned cpus);
  ~ScopedCpuCount();
  ScopedCpuCount(const ScopedCpuCount&) = delete;
  ScopedCpuCount& operator=(const ScopedCpuCount&) = delete;

 private:
  long previous_;
};

// "[kivo-inference] Runtime plan: tier=Low, logical_cpus=8, generation_threads=6,
// batch_threads=8, context=4096" (no line break).
std::string runtime_plan_line(const RuntimePlan& plan);

}  // namespace kivo::inference
