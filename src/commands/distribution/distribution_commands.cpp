/*
 * Checks download requests, admits one download or one batch through the gate, and reports each
 * pack's outcome as a progress event. The single command finishes its transfer before it returns,
 * while the batch command passes its hold on the gate to a pool task and returns at once. The
 * status is built afresh from the models directory and the pack catalogue at each call.
 */
#include "commands/distribution/distribution_commands.hpp"

#include <algorithm>
#include <memory>

#include "commands/distribution/download_gate.hpp"
#include "commands/distribution/download_url.hpp"
#include "commands/distribution/pack_catalogue.hpp"
#include "commands/distribution/pack_download.hpp"
#include "commands/distribution/progress_events.hpp"
#include "platform/log.hpp"
#include "platform/uninstall_entry.hpp"
#include "storage/data_dirs.hpp"
#include "text/unicode_text.hpp"

namespace kivo::distribution {
namespace {

constexpr std::string_view kLog = "app_lib::commands::distribution";
constexpr std::string_view kBusy = "Download already in progress";

bool known_pack(std::string_view pack) {
  return std::find(kPackIds.begin(), kPackIds.end(), pack) != kPackIds.end();
}

}  // namespace

Result<json::Value> distribution_download(runtime::AppHandle& app, const records::DownloadRequest& request) {
  if (!known_pack(request.pack)) return fail("Unknown pack: " + request.pack);
  if (auto valid = validate_download_url(request.url); !valid) return fail(std::move(valid.error()));
  // Declared outside the block so that the gate is free again before the closing event goes out. A
  // listener that answers the event with another download is then not refused because of this one.
  Status outcome;
  {
    auto gate = DownloadGate::try_acquire();
    if (!gate) return fail(std::string(kBusy));
    outcome = download_pack(&app, request.pack, request.url);
  }
  if (!outcome) {
    emit_distribution_progress(&app, error_payload(request.pack, outcome.error()));
    return fail(std::move(outcome.error()));
  }
  emit_distribution_progress(&app, complete_payload(request.pack));
  json::Object result;
  result.set("pack", request.pack);
  result.set("status", "complete");
  return json::Value(std::move(result));
}

void download_all_packs(runtime::AppHandle* app, const std::vector<records::DownloadRequest>& requests,
                        DownloadGate& gate) {
  // The batch command checks only the URLs beforehand, so an unknown pack id gets as far as
  // download_pack, perhaps after earlier packs are done. If the second of three requests fails,
  // the events are complete for the first and error for the second, with none for the third or for
  // "all".
  for (const records::DownloadRequest& request : requests) {
    if (auto done = download_pack(app, request.pack, request.url); !done) {
      emit_distribution_progress(app, error_payload(request.pack, done.error()));
      // Released by hand because the hold belongs to the caller and may outlive this function.
      gate.release();
      return;
    }
    emit_distribution_progress(app, complete_payload(request.pack));
  }
  emit_distribution_progress(app, complete_payload("all"));
  gate.release();
}

Result<json::Value> distribution_download_all(runtime::AppHandle& app,
                                              const std::vector<records::DownloadRequest>& requests) {
  if (requests.empty()) return fail("No packs requested");
  // All URLs are checked before the gate is taken, so one bad URL refuses the whole batch with
  // nothing downloaded.
  for (const records::DownloadRequest& request : requests) {
    if (auto valid = validate_download_url(request.url); !valid) return fail(std::move(valid.error()));
  }
  // Taken on the calling thread, not in the task, so the caller itself learns that another
  // download is running.
  auto gate = DownloadGate::try_acquire();
  if (!gate) return fail(std::string(kBusy));
  // Both callbacks share the hold on the gate: whichever the pool calls, and even when it
  // destroys them unrun, the gate ends up released.
  auto held = std::make_shared<DownloadGate>(std::move(*gate));
  // The requests are copied because the caller's list may be gone when the task runs. The app is
  // held by reference and must outlive the task.
  app.tasks().post([&app, requests, held] { download_all_packs(&app, requests, *held); },
                   [held] { held->release(); });
  json::Object result;
  result.set("batch", true);
  result.set("status", "started");
  return json::Value(std::move(result));
}

json::Value distribution_status_in(const std::filesystem::path& models_dir) {
  json::Object packs;
  for (std::string_view id : kPackIds) {
    json::Object entry;
    entry.set("installed", pack_installed_in(models_dir, id));
    auto spec = pack_spec(id);
    // Whole-number division drops the remainder, so 1,999,999 bytes count as 1; a pack without a
    // specification shows 0.
    entry.set("size_mb", spec ? spec->archive_size / 1'000'000 : 0);
    packs.set(std::string(id), std::move(entry));
  }
  json::Object status;
  status.set("models_dir", text::utf8_with_replacement(models_dir.string()));
  status.set("packs", std::move(packs));
  return status;
}

json::Value distribution_status() { return distribution_status_in(storage::models_dir()); }

void trigger_uninstall() {
  log::info(kLog, "Triggering uninstallation via ms-settings:appsfeatures");
  if (auto started = platform::start_uninstall_entry(); !started) {
    log::debug(kLog, "The uninstaller could not be started: {}", started.error().text());
  }
}

}  // namespace kivo::distribution
