#include "startup/warmup.hpp"

#include <cxxabi.h>

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "models/inference_sidecar/supervisor.hpp"
#include "models/nllb_sidecar/nllb_supervisor.hpp"
#include "models/whisper_sidecar/whisper_supervisor.hpp"
#include "platform/log.hpp"
#include "platform/threads.hpp"
#include "startup/event_log.hpp"

namespace kivo::startup {
namespace {

constexpr std::string_view kLog = "app_lib::startup";

// The model services are not part of this build yet; each step says so until its service
// arrives and its row names the service's own warm-up.
template <const char* Model>
Status not_in_this_build() {
  return fail(fmt::format("{} service is not available in this build", Model));
}
// The translation and speech-to-text steps make sure their service runs (the probes through
// it come later); the label they succeed with is not needed here.
Status ensure_whisper_step() {
  auto ensured = models::ensure_whisper();
  if (!ensured) return fail(std::move(ensured.error()));
  return {};
}
Status ensure_nllb_step() {
  auto ensured = models::nllb::ensure();
  if (!ensured) return fail(std::move(ensured.error()));
  return {};
}

constexpr char kWhisper[] = "whisper";
constexpr char kNllb[] = "nllb";
constexpr char kKokoro[] = "kokoro";
constexpr char kLlm[] = "llm";

constexpr WarmupStep kSteps[] = {
    {kWhisper, "[warmup] Whisper STT primed", &ensure_whisper_step},
    {kNllb, "[warmup] NLLB translation primed", &ensure_nllb_step},
    {kKokoro, "[warmup] Kokoro/phonemizer speech path primed", &not_in_this_build<kKokoro>},
    {kLlm, "[warmup] MedGemma inference primed on port 8000", &models::ensure_inference_sidecar},
};

Status run_step(const WarmupStep& step) {
  std::optional<Status> outcome;
  auto started = platform::run_on_new_thread(fmt::format("warmup-{}", step.model), kWarmupThreadStack, [&] {
    try {
      outcome = step.run();
    } catch (...) {
      // No C++ exception type: the thread itself is being ended (pthread_exit, cancellation),
      // which must run to its end; the step then has no result.
      if (abi::__cxa_current_exception_type() == nullptr) throw;
      outcome = fail(fmt::format("{} panicked during warmup", step.model));
    }
  });
  if (!started) return fail(fmt::format("{} worker could not start: {}", step.model, started.error().text()));
  if (!outcome) return fail(fmt::format("{} worker crashed during warmup", step.model));
  return *outcome;
}

}  // namespace

std::span<const WarmupStep> warmup_steps() { return kSteps; }

Status run_model_warmup() { return run_model_warmup(warmup_steps()); }

Status run_model_warmup(std::span<const WarmupStep> steps) {
  for (const WarmupStep& step : steps) {
    const auto start = std::chrono::steady_clock::now();
    const std::string model(step.model);
    log_install_event("WARMUP", "step_start", {{"model", model}});
    Status outcome = run_step(step);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const std::string error = outcome ? std::string() : outcome.error();
    log_install_event("WARMUP", outcome ? "step_ready" : "step_failed",
                      {{"model", model}, {"elapsed_ms", std::to_string(elapsed.count())}, {"error", error}});
    if (!outcome) return outcome;
    log::info(kLog, "{}", step.ready_line);
  }
  log::info(kLog, "[warmup] Model warmup complete.");
  return {};
}

}  // namespace kivo::startup
