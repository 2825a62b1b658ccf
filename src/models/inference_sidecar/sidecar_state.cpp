/*
 * Defines the state that the service's starters and checkers share; kill_managed_inference_child
 * locks INFERENCE_PROCESS.mutex itself, so its caller must not hold it.
 */
#include "models/inference_sidecar/sidecar_state.hpp"

namespace kivo::models {

std::mutex INFERENCE_STARTUP_LOCK;
std::atomic<bool> INFERENCE_ACCELERATED{false};
ManagedInferenceProcess INFERENCE_PROCESS;

bool kill_managed_inference_child() {
  std::lock_guard lock(INFERENCE_PROCESS.mutex);
  if (!INFERENCE_PROCESS.child) return false;
  INFERENCE_PROCESS.child->kill_and_wait();
  INFERENCE_PROCESS.child.reset();
  return true;
}

}  // namespace kivo::models
