// The two desktop commands of the post-download warm-up. distribution_warmup is asynchronous
// (it blocks the pool task that runs it for the whole run); distribution_warmup_status is
// synchronous and returns at once.
//
// WARMUP_RUNNING: set by the one distribution_warmup whose exchange found it clear, and held by
// a guard for that call's whole length, so no way out of the call (a failure, an exception)
// leaves it set. It is cleared only after the run's last report has been made: a new run's
// "starting" can never be followed by the error report of the run before it. The start-up
// warm-up neither reads nor sets it.
#pragma once

#include <atomic>
#include <span>

#include "commands/distribution/warmup_runner.hpp"
#include "json/json_value.hpp"
#include "platform/result.hpp"
#include "runtime/app_handle.hpp"

namespace kivo::distribution {

extern std::atomic<bool> WARMUP_RUNNING;

// "Model warmup is already running" (nothing reported) while another call runs. Else reports
// "all"/"starting", runs run_post_download_warmup on the thread "warmup-runner" and waits for
// it, then: {"status":"warmup_complete"}; or the runner's failure, reported as the model of the
// last report, "error", 0 %, attempt 2, and returned unchanged; or, for a runner that could not
// start or let an exception escape, "Warmup worker failed: " + why, reported as "all", "error",
// 0 %, attempt 0.
Result<json::Value> distribution_warmup(runtime::AppHandle& app);
// The same over any table of steps (tests use probes of their own).
Result<json::Value> distribution_warmup(runtime::AppHandle& app, std::span<const PostDownloadStep> steps);

// WARMUP_STATUS as {"active","attempt","error","model","percent","status"} (ascending keys,
// `error` null when none). Never fails.
json::Value distribution_warmup_status();

// A WarmupStatus as that object.
json::Value warmup_status_to_value(const WarmupStatus& status);

// The answer owed when the status lock cannot be used: active false, attempt 0, error "Warmup
// status lock unavailable", model "all", percent 0, status "error". The lock is a plain mutex
// taken only through guards, so it is never left unusable and nothing answers this today; it
// stays defined as the documented fallback.
json::Value warmup_status_unavailable();

}  // namespace kivo::distribution
