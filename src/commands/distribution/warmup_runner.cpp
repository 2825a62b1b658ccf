/*
 * Warms the installed models one after another and publishes each stage of the run. The run walks
 * a table of steps; each step makes its attempts through a probe thread that it waits for, and a
 * step that uses up its attempts stops the run. Reports go through one function that updates the
 * shared status record under its mutex, then the event log, then the window. A failed run returns
 * its text without reporting it, so the caller has to make the closing error report.
 */
#include "commands/distribution/warmup_runner.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/distribution/pack_catalogue.hpp"
#include "models/warmup/probes.hpp"
#include "platform/log.hpp"
#include "platform/steady_clock.hpp"
#include "records/record_write.hpp"
#include "startup/event_log.hpp"

namespace kivo::distribution {

WarmupStatusCell WARMUP_STATUS;

namespace {

constexpr std::string_view kLog = "app_lib::commands::distribution::warmup";

namespace probes = models::warmup;

// Each step starts at the percent where the one before it ends, so the reported percent never
// falls during a run, retries included.
constexpr PostDownloadStep kSteps[] = {
    {"stt", "whisper", &probes::warm_up_whisper, 0, 25, "Whisper"},
    {"translation", "nllb", &probes::warm_up_nllb, 25, 50, "nllb"},
    {"voice", "kokoro", &probes::warm_up_kokoro, 50, 75, "kokoro"},
    {"ai", "llm", &probes::warm_up_llm, 75, 100, "llm"},
};

// One step's attempts; success or the last attempt's failure text.
Status warm_step(runtime::AppHandle& app, const PostDownloadStep& step) {
  std::string last_error;
  for (std::uint32_t attempt = 1; attempt <= kWarmupAttempts; ++attempt) {
    report_warmup_progress(app, step.model, "loading", step.start_percent, attempt, std::nullopt);
    log::info(kLog, "[warmup] Loading {} (attempt {}/{})", step.model, attempt, kWarmupAttempts);
    Status outcome = spawn_warmup_thread(step.model, step.probe);
    if (outcome) return {};
    last_error = std::move(outcome.error());
    log::warn(kLog, "[warmup] {} attempt {}/{} failed: {}", step.model, attempt, kWarmupAttempts, last_error);
    // Only a failure with an attempt left is reported as retrying, already under the next number:
    // attempt 1 fails, "retrying" goes out with attempt 2, and after the pause "loading" follows
    // with attempt 2. The last failure returns at once, without a pause.
    if (attempt < kWarmupAttempts) {
      report_warmup_progress(app, step.model, "retrying", step.start_percent, attempt + 1, last_error);
      platform::sleep_for(kWarmupRetryPause);
    }
  }
  return fail(std::move(last_error));
}

}  // namespace

WarmupStatus warmup_status_snapshot() {
  // The returned copy is finished before the guard unlocks, so a reader never sees half of a
  // report.
  std::lock_guard lock(WARMUP_STATUS.mutex);
  return WARMUP_STATUS.record;
}

void report_warmup_progress(runtime::AppHandle& app, std::string_view model, std::string_view status,
                            std::uint32_t percent, std::uint32_t attempt, const std::optional<std::string>& error) {
  try {
    WarmupStatus next;
    // "done" keeps the record active, because it ends one model and not the run.
    next.active = status != "error" && status != "complete";
    next.model = std::string(model);
    next.status = std::string(status);
    next.percent = percent;
    next.attempt = attempt;
    next.error = error;
    // Everything that allocates happens before the lock: under it there is only a move.
    const std::string payload = records::record_to_json(next);
    // The fields have to be filled from next before the move below, which leaves its strings
    // unspecified.
    std::vector<startup::EventField> fields{{"model", next.model},
                                            {"status", next.status},
                                            {"attempt", std::to_string(attempt)},
                                            {"percent", std::to_string(percent)},
                                            {"error", error.value_or(std::string())}};
    {
      std::lock_guard lock(WARMUP_STATUS.mutex);
      WARMUP_STATUS.record = std::move(next);
    }
    startup::log_install_event("MODEL", "onboarding_warmup", fields);
    try {
      app.emit_json_text(kWarmupEvent, payload);
    } catch (...) {
      // A window that cannot take the event loses it; the status record already has it.
    }
  } catch (...) {
    // Out of memory while building the report: the report is lost, the run goes on.
  }
}

Status spawn_warmup_thread(std::string_view model, models::warmup::Probe probe) {
  using Kind = probes::ProbeThreadOutcome::Kind;
  auto outcome = probes::run_probe_on_thread(fmt::format("warmup-{}", model), probe);
  std::string message;
  // A probe's own failure and a thread that did not start return from inside the switch; only the
  // two abnormal endings reach the warning below it.
  switch (outcome.kind) {
    case Kind::succeeded:
      return {};
    case Kind::failed:
      return fail(std::move(outcome.text));
    case Kind::not_started:
      return fail("Failed to spawn thread: " + outcome.text);
    case Kind::panicked:
      message = fmt::format("{} panicked", model);
      break;
    case Kind::no_outcome:
      message = fmt::format("{} thread crashed", model);
      break;
  }
  log::warn(kLog, "[warmup] {}", message);
  return fail(std::move(message));
}

std::span<const PostDownloadStep> post_download_steps() { return kSteps; }

Status run_post_download_warmup(runtime::AppHandle& app) { return run_post_download_warmup(app, post_download_steps()); }

Status run_post_download_warmup(runtime::AppHandle& app, std::span<const PostDownloadStep> steps) {
  log::info(kLog, "[warmup] Post-download warmup starting...");
  for (const PostDownloadStep& step : steps) {
    // A skipped step leaves a jump in the percent: without nllb, the report after whisper's 25 is
    // kokoro loading at 50. With no pack installed, the loop reports nothing and the run still
    // completes at 100.
    if (!pack_installed(step.pack_id)) continue;
    // Until the caller reports the error, the record still shows this model as "loading" and
    // active; distribution_warmup reads the model's name from there.
    if (auto warmed = warm_step(app, step); !warmed) {
      std::string message =
          fmt::format("{} failed after {} complete startup attempts: {}", step.failure_label, kWarmupAttempts, warmed.error());
      log::warn(kLog, "[warmup] {}", message);
      return fail(std::move(message));
    }
    log::info(kLog, "[warmup] {} ready", step.model);
    report_warmup_progress(app, step.model, "done", step.done_percent, 0, std::nullopt);
  }
  report_warmup_progress(app, "all", "complete", 100, 0, std::nullopt);
  log::info(kLog, "[warmup] Post-download warmup complete.");
  return {};
}

}  // namespace kivo::distribution
