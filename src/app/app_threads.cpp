/*
 * Puts two jobs on threads with stack sizes of their own: the context build, whose result the
 * caller waits for, and the signal watch, which is left running while the caller gets only a bool.
 */
#include "app/app_threads.hpp"

#include "app/exception_text.hpp"
#include "app/panic.hpp"
#include "platform/log.hpp"
#include "platform/threads.hpp"

namespace kivo::app {
namespace {

constexpr std::string_view kLog = "kivo_triage";

}  // namespace

std::optional<AppContext> build_context_on_thread(const std::function<AppContext()>& build) {
  std::optional<AppContext> context;
  // The lambda writes `context` through a reference to this frame, so the call must not return
  // before the thread has finished with it.
  auto started = platform::run_on_new_thread("kivo-context", kContextThreadStack, [&] {
    try {
      context = build();
    } catch (...) {
      try {
        log::error(kLog, "[KIVO] the generated application context failed during creation: {}",
                   current_exception_text());
      } catch (...) {
        // The caller's line on standard error still says that the build failed.
      }
    }
  });
  if (!started) fatal_fault("unable to create thread with 8MiB stack: " + started.error().text());
  // Still empty when `build` threw, since the assignment never happened.
  return context;
}

bool spawn_signal_thread(std::function<void()> watch) {
  auto started = platform::spawn_detached_thread("kivo-signals", kSignalThreadStack, std::move(watch));
  if (started) return true;
  log::error(kLog, "[KIVO] could not start the signal thread: {}; SIGINT and SIGTERM will not close the window",
             started.error().text());
  return false;
}

}  // namespace kivo::app
