// kivo-triage: the conductor's desktop program. For now it prepares its data directory and
// exits; the window, the start-up sequence and the servers arrive with later steps.
#include "platform/log.hpp"
#include "storage/data_dirs.hpp"

int main(int, char**) {
  // First of all: the event log, the logs and every later step expect these folders.
  kivo::storage::ensure_data_dirs();
  kivo::log::init({.console = kivo::log::Config::Console::out,
                   .default_level = kivo::log::Level::info,
                   .debug_targets = {"kivo_triage", "app_lib"}});
  kivo::log::info("kivo_triage", "[KIVO] kivo-triage starting");
  kivo::log::info("kivo_triage", "[KIVO] nothing more to run yet; exiting");
  return 0;
}
