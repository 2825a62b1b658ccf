/*
 * Runs a table of model probes in order and returns the first failure as a Status. The entry
 * without arguments passes the built-in table to the one that takes a span, which times each step,
 * writes its event records and decides whether to go on. A helper runs the probe on its own thread
 * and folds the ways that thread can end into one success or error text.
 */
#include "startup/warmup.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "models/warmup/probe_thread.hpp"
#include "models/warmup/probes.hpp"
#include "platform/log.hpp"
#include "startup/event_log.hpp"

namespace kivo::startup {
namespace {

constexpr std::string_view kLog = "app_lib::startup";

namespace probes = models::warmup;

constexpr WarmupStep kSteps[] = {
    {"whisper", "[warmup] Whisper STT primed", &probes::warm_up_whisper},
    {"nllb", "[warmup] NLLB translation primed", &probes::warm_up_nllb},
    {"kokoro", "[warmup] Kokoro/phonemizer speech path primed", &probes::warm_up_kokoro},
    {"llm", "[warmup] MedGemma inference primed on port 8000", &probes::warm_up_llm},
};

Status run_step(const WarmupStep& step) {
  using Kind = probes::ProbeThreadOutcome::Kind;
  // For the second row of the table this names the thread "warmup-nllb".
  auto outcome = probes::run_probe_on_thread(fmt::format("warmup-{}", step.model), step.run);
  switch (outcome.kind) {
    case Kind::succeeded:
      return {};
    case Kind::failed:
      // A probe that reports an error supplies the whole text; the other failures get the model's
      // name put in front here.
      return fail(std::move(outcome.text));
    case Kind::not_started:
      return fail(fmt::format("{} worker could not start: {}", step.model, outcome.text));
    case Kind::panicked:
      return fail(fmt::format("{} panicked during warmup", step.model));
    case Kind::no_outcome:
      break;
  }
  return fail(fmt::format("{} worker crashed during warmup", step.model));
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
    // error() may be read only on a failed Status; a success records an empty error, so both kinds
    // of record carry the same fields.
    const std::string error = outcome ? std::string() : outcome.error();
    log_install_event("WARMUP", outcome ? "step_ready" : "step_failed",
                      {{"model", model}, {"elapsed_ms", std::to_string(elapsed.count())}, {"error", error}});
    if (!outcome) return outcome;
    log::info(kLog, "{}", step.ready_line);
  }
  // An empty table also gets here and counts as success.
  log::info(kLog, "[warmup] Model warmup complete.");
  return {};
}

}  // namespace kivo::startup
