#include "app/exit_cleanup.hpp"

#include <mutex>

#include "platform/log.hpp"

namespace kivo::app {
namespace {

std::mutex g_mutex;
SidecarStops g_stops;

void run_stop(const std::function<void()>& stop) {
  if (!stop) return;
  try {
    stop();
  } catch (...) {
    // A service that cannot be stopped is passed over; the others still are.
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
  run_stop(stops.stop_nllb);
  run_stop(stops.stop_whisper);
  log::info("app_lib::models::whisper", "[whisper] Subprocess terminated");
  run_stop(stops.stop_inference_sidecar);
  log::info("app_lib", "[KIVO] Sidecar cleanup complete.");
}

}  // namespace kivo::app
