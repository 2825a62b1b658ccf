// The language-model service's process-wide state in kivo-triage, alive from program start
// to exit:
//   INFERENCE_READY (models/health.hpp): the service passed its start-up contract, at a start
//     or at reuse, and has not been seen to fail since; read by every language-model request.
//   INFERENCE_STARTUP_LOCK: one start at a time; always taken before INFERENCE_PROCESS.
//   INFERENCE_ACCELERATED: the program chosen at the last start is the GPU build.
//   INFERENCE_PROCESS: the child this program started itself (never an external service),
//     under its own lock, which is held only for short steps (a state query, a kill with its
//     wait, storing a child), never across a probe or a sleep.
// The locks are plain mutexes: every failure under them is a value, so they are never left
// in a broken state.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "models/health.hpp"
#include "platform/child_process.hpp"

namespace kivo::models {

inline constexpr std::uint16_t kInferencePort = 8000;
inline constexpr std::string_view kInferencePortText = "8000";

extern std::mutex INFERENCE_STARTUP_LOCK;
extern std::atomic<bool> INFERENCE_ACCELERATED;

struct ManagedInferenceProcess {
  std::mutex mutex;
  std::optional<platform::ChildProcess> child;
};
extern ManagedInferenceProcess INFERENCE_PROCESS;

// Under INFERENCE_PROCESS: a child held there is killed, waited for and dropped. True when
// there was one.
bool kill_managed_inference_child();

}  // namespace kivo::models
