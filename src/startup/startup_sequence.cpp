#include "startup/startup_sequence.hpp"

#include <chrono>

#include "platform/log.hpp"
#include "platform/threads.hpp"
#include "startup/startup_state.hpp"

namespace kivo::startup {

void run_startup_sequence() {
  const auto start = std::chrono::steady_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::info("app_lib::startup", "[startup] background init done in {}ms", ms.count());
}

bool spawn_startup_thread(std::function<void()> body) {
  auto started = platform::spawn_detached_thread("kivo-startup", kStartupThreadStack, std::move(body));
  if (started) return true;
  const std::string error = started.error().text();
  log::error("app_lib::startup", "[startup] could not start the start-up thread: {}", error);
  set_startup_phase("failed", "Start-up thread could not be started", false, false, false, error);
  return false;
}

}  // namespace kivo::startup
