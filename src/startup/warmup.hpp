// The model warm-up of the start-up ("warming_models"): each installed model is started (or
// found running) and exercised once, in a fixed order, each step on a worker thread of its
// own ("warmup-<model>", 8 MiB stack) that is joined before the next begins. The first
// failure ends the run. Every step writes WARMUP records to the event log: step_start
// (model), then step_ready or step_failed (model, elapsed_ms, error). Called on the start-up
// thread only; takes no lock of its own; a fault inside a step never escapes its worker.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "models/warmup/probe_thread.hpp"
#include "platform/result.hpp"

namespace kivo::startup {

inline constexpr std::size_t kWarmupThreadStack = models::warmup::kProbeThreadStack;  // 8 MiB

struct WarmupStep {
  std::string_view model;       // "whisper", "nllb", "kokoro", "llm"
  std::string_view ready_line;  // logged at info after the step succeeded
  Status (*run)();              // the model's warm-up probe (models/warmup/probes.hpp)
};

// The four steps in the order they run.
std::span<const WarmupStep> warmup_steps();

// Runs warmup_steps(); success, or the error text of the first failed step. After the last
// success logs "[warmup] Model warmup complete.".
Status run_model_warmup();

// The same over any table (tests use steps of their own). Error texts of the runner itself:
// "<model> worker could not start: <error>", "<model> panicked during warmup" (the step
// threw), "<model> worker crashed during warmup" (the worker ended without a result).
Status run_model_warmup(std::span<const WarmupStep> steps);

}  // namespace kivo::startup
