// The post-download warm-up: every installed model warmed once, in the fixed order stt →
// translation → voice → ai, each attempt of a step on a fresh thread "warmup-<model>" (8 MiB)
// that is joined before anything else happens, two attempts per model with 2 s between them.
// The first model that fails both attempts ends the run; models warmed before it stay warm.
// Progress goes out three ways at every step, in this order: WARMUP_STATUS (what the status
// command answers), one MODEL line of the event log, and the desktop event
// "distribution-warmup".
//
// Started only by distribution_warmup (warmup_commands.hpp). The start-up warm-up runs the same
// probes with a runner of its own and touches none of this; the two may overlap.
// Log lines carry "[warmup]" under app_lib::commands::distribution::warmup.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "models/warmup/probe_thread.hpp"
#include "platform/result.hpp"
#include "records/record_decl.hpp"
#include "runtime/app_handle.hpp"

namespace kivo::distribution {

inline constexpr std::string_view kWarmupEvent = "distribution-warmup";

// One progress report. `active` is true unless `status` is "error" or "complete"; `attempt`
// is 1 or 2 in "loading" and "retrying", 2 in the error report of a failed run, else 0.
struct WarmupStatus {
  bool active = false;
  std::string model;            // "all", "whisper", "nllb", "kokoro", "llm"; "" before any report
  std::string status = "idle";  // idle, starting, loading, retrying, done, complete, error
  std::uint32_t percent = 0;
  std::uint32_t attempt = 0;
  std::optional<std::string> error;
  friend bool operator==(const WarmupStatus&, const WarmupStatus&) = default;
};

// WARMUP_STATUS: the last report of the process, never reset. Its mutex is held only while a
// record is moved in or copied out, with nothing under it that can throw, so it can never be
// left unusable; report_warmup_progress is its only writer.
struct WarmupStatusCell {
  std::mutex mutex;
  WarmupStatus record;
};
extern WarmupStatusCell WARMUP_STATUS;

// A copy of the record, taken under its lock. Any thread.
WarmupStatus warmup_status_snapshot();

// Replaces the record, writes "[MODEL] event=onboarding_warmup model=… status=… attempt=…
// percent=… error=…" (error empty when none) to the event log, then sends "distribution-warmup"
// with the record as JSON in declaration order (`error` null when none). Never fails towards
// its caller: an event that cannot be sent is dropped. Any thread.
void report_warmup_progress(runtime::AppHandle& app, std::string_view model, std::string_view status,
                            std::uint32_t percent, std::uint32_t attempt, const std::optional<std::string>& error);

// Runs `probe` on "warmup-<model>" and waits for it. Errors: the probe's own text unchanged;
// "<model> panicked" (an exception escaped it) and "<model> thread crashed" (the thread ended
// without an outcome), both also logged at warning after "[warmup] "; "Failed to spawn
// thread: " + the system's text (not logged).
Status spawn_warmup_thread(std::string_view model, models::warmup::Probe probe);

struct PostDownloadStep {
  std::string_view pack_id;        // asked of pack_installed just before the step
  std::string_view model;          // the report's and the thread's model text
  models::warmup::Probe probe;
  std::uint32_t start_percent;     // while loading or retrying
  std::uint32_t done_percent;
  std::string_view failure_label;  // leads the run's failure text
};

// The four steps in their order, with their fixed percentages (0/25, 25/50, 50/75, 75/100;
// they do not move when a step is skipped).
std::span<const PostDownloadStep> post_download_steps();

inline constexpr std::uint32_t kWarmupAttempts = 2;
inline constexpr std::chrono::milliseconds kWarmupRetryPause{2'000};

// Blocks until the run has ended. A pack that is not installed is skipped without a trace.
// Failure: "<label> failed after 2 complete startup attempts: <last failure>", logged at warning
// after "[warmup] ", with no report of its own (the command makes the error report); on
// success the last report is "all"/"complete"/100. The pause between attempts goes through
// platform::sleep_for.
Status run_post_download_warmup(runtime::AppHandle& app);
// The same over any table (tests and the benchmark use probes of their own).
Status run_post_download_warmup(runtime::AppHandle& app, std::span<const PostDownloadStep> steps);

}  // namespace kivo::distribution

namespace kivo::records {
template <>
struct Record<distribution::WarmupStatus> {
  static constexpr std::string_view name = "WarmupStatus";
  static constexpr auto fields = std::tuple{
      required("active", &distribution::WarmupStatus::active),
      required("model", &distribution::WarmupStatus::model),
      required("status", &distribution::WarmupStatus::status),
      required("percent", &distribution::WarmupStatus::percent),
      required("attempt", &distribution::WarmupStatus::attempt),
      optional("error", &distribution::WarmupStatus::error),
  };
};
}  // namespace kivo::records
