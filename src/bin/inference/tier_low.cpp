// The CPU program's tier: fixed Low, whatever KIVO_PERFORMANCE_TIER holds, and no accelerator.
#include "bin/inference/tier.hpp"

namespace kivo::inference {

PerformanceTier active_tier() { return PerformanceTier::Low; }
bool service_accelerated() { return false; }
std::string_view runtime_folder_name() { return "llama-runtime"; }

}  // namespace kivo::inference
