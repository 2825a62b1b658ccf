#include "app/exit_cleanup.hpp"

#include <mutex>

#include "app/exception_text.hpp"
#include "platform/log.hpp"

namespace kivo::app {
namespace {

std::mutex g_mutex;
SidecarStops g_stops;

// A service that cannot be stopped is passed over, so the others still are; why it could not
// be is on record.
void run_stop(std::string_view service, const std::function<void()>& stop) {
  if (!stop) return;
  try {
    stop();
  } catch (...) {
    log::error("app_lib", "[KIVO] could not stop {}: {}", service, current_exception_text());
  }
}

}  // namespace

void install_sidecar_stops(SidecarStops stops) {
  std::lock_guard lock(g_mutex);
  g_stops = std::move(stops);
}

void kill_sidecars_on_exit(RunEvent event) {
  if (event != RunEvent::exit) return;
  SidecarStops stops;
  {
    std::lock_guard lock(g_mutex);
    stops = g_stops;
  }
  log::info("app_lib", "[KIVO] App exiting \u2014 killing sidecar subprocesses...");
  run_stop("warmup", stops.stop_warmup);
  run_stop("nllb", stops.stop_nllb);
  run_stop("whisper", stops.stop_whisper);
  log::info("app_lib::models::whisper", "[whisper] Subprocess terminated");
  run_stop("inference-sidecar", stops.stop_inference_sidecar);
  log::info("app_lib", "[KIVO] Sidecar cleanup complete.");
}

}  // namespace kivo::app
