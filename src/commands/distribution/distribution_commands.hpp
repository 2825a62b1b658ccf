// The model-pack commands of the desktop window, and the status the HTTP route serves too.
// Results are JSON objects with their keys in ascending order; errors are plain texts.
//
// distribution_download and distribution_download_all are asynchronous commands (they run on
// the task pool); the one-download gate (download_gate.hpp) admits a single download or one
// batch at a time and is cleared whatever the outcome. Neither ever starts a warm-up: the
// front end asks for that itself. The other commands ignore the gate and return at once.
#pragma once

#include <filesystem>
#include <vector>

#include "commands/distribution/download_gate.hpp"
#include "json/json_value.hpp"
#include "platform/result.hpp"
#include "records/speech_requests.hpp"
#include "runtime/app_handle.hpp"

namespace kivo::distribution {

// Checks in order: "Unknown pack: <pack>" (the four ids, exactly), the URL policy, "Download
// already in progress"; none of them emits an event or touches a file. Then download_pack,
// the gate cleared, and the event complete (then {"pack","status":"complete"}) or error (then
// the failure text as the command's error).
Result<json::Value> distribution_download(runtime::AppHandle& app, const records::DownloadRequest& request);

// "No packs requested" for an empty list; the URL policy on every url in order (pack ids wait
// for their turn); "Download already in progress". Then download_all_packs starts as a task of
// its own and {"batch":true,"status":"started"} comes back at once.
Result<json::Value> distribution_download_all(runtime::AppHandle& app,
                                              const std::vector<records::DownloadRequest>& requests);

// The batch driver: each request in order; complete for each success; at the first failure the
// error event, and the rest not attempted; after the last success complete for "all". The gate
// is released after its last event (`gate` is the batch's hold on it).
void download_all_packs(runtime::AppHandle* app, const std::vector<records::DownloadRequest>& requests,
                        DownloadGate& gate);

// {"models_dir": the folder as text (U+FFFD for what is not UTF-8), "packs": {id:
// {"installed","size_mb"}}}; installed by pack_installed, size_mb the archive size in whole
// megabytes. Never fails.
json::Value distribution_status();
json::Value distribution_status_in(const std::filesystem::path& models_dir);

// Logs "Triggering uninstallation via ms-settings:appsfeatures" and starts the registered
// uninstall command through pkexec, detached (platform/uninstall_entry.hpp); a failure to
// start it (no registered command included) is only a debug line. Returns nothing.
void trigger_uninstall();

}  // namespace kivo::distribution
