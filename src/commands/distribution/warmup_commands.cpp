#include "commands/distribution/warmup_commands.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/threads.hpp"
#include "records/record_write.hpp"

namespace kivo::distribution {

std::atomic<bool> WARMUP_RUNNING{false};

namespace {

constexpr std::size_t kRunnerThreadStack = 2 * 1024 * 1024;

// The hold on WARMUP_RUNNING of the one call that set it; gives it back when it ends.
class RunningMark {
 public:
  static std::optional<RunningMark> try_take() {
    if (WARMUP_RUNNING.exchange(true)) return std::nullopt;
    return RunningMark();
  }
  RunningMark(RunningMark&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  RunningMark& operator=(RunningMark&&) = delete;
  ~RunningMark() {
    if (held_) WARMUP_RUNNING.store(false);
  }

 private:
  RunningMark() = default;
  bool held_ = true;
};

// The runner on a thread of its own: the command's pool task only waits, so a run never needs
// a second pool worker to be free. Its outcome, or why there is none.
struct WorkerOutcome {
  std::optional<Status> result;  // none: the worker ended abnormally
  std::string abnormal;
};

WorkerOutcome run_worker(runtime::AppHandle& app, std::span<const PostDownloadStep> steps) {
  WorkerOutcome outcome;
  auto joined = platform::run_on_new_thread("warmup-runner", kRunnerThreadStack, [&] {
    try {
      outcome.result = run_post_download_warmup(app, steps);
    } catch (const std::exception& e) {
      outcome.abnormal = e.what();
    } catch (...) {
      outcome.abnormal = "the warm-up ended with an unknown failure";
    }
  });
  if (!joined) outcome.abnormal = "the warm-up thread could not be started: " + joined.error().text();
  return outcome;
}

}  // namespace

Result<json::Value> distribution_warmup(runtime::AppHandle& app) { return distribution_warmup(app, post_download_steps()); }

Result<json::Value> distribution_warmup(runtime::AppHandle& app, std::span<const PostDownloadStep> steps) {
  auto mark = RunningMark::try_take();
  if (!mark) return fail("Model warmup is already running");
  report_warmup_progress(app, "all", "starting", 0, 0, std::nullopt);
  WorkerOutcome worker = run_worker(app, steps);
  if (!worker.result) {
    std::string message = "Warmup worker failed: " + worker.abnormal;
    report_warmup_progress(app, "all", "error", 0, 0, message);
    return fail(std::move(message));
  }
  if (!*worker.result) {
    // The model of the last report is the one whose two attempts failed.
    report_warmup_progress(app, warmup_status_snapshot().model, "error", 0, kWarmupAttempts, worker.result->error());
    return fail(std::move(worker.result->error()));
  }
  json::Object answer;
  answer.set("status", "warmup_complete");
  return json::Value(std::move(answer));
}

json::Value warmup_status_to_value(const WarmupStatus& status) { return records::record_to_value(status); }

json::Value distribution_warmup_status() { return warmup_status_to_value(warmup_status_snapshot()); }

json::Value warmup_status_unavailable() {
  WarmupStatus fallback;
  fallback.active = false;
  fallback.model = "all";
  fallback.status = "error";
  fallback.error = "Warmup status lock unavailable";
  return warmup_status_to_value(fallback);
}

}  // namespace kivo::distribution
