// The accelerated program's tier: KIVO_PERFORMANCE_TIER read anew at every use (the starter
// passes "high"; anything else runs the low column), always accelerated, and the Vulkan
// runtime folder.
#include "bin/inference/tier.hpp"

namespace kivo::inference {

PerformanceTier active_tier() { return read_performance_tier(); }
bool service_accelerated() { return true; }
std::string_view runtime_folder_name() { return "llama-runtime-vulkan"; }

}  // namespace kivo::inference
