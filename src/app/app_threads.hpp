// The desktop application's own threads beside the start-up thread: the context builder
// ("kivo-context", 8 MiB of stack, waited for) and the signal watcher ("kivo-signals",
// detached, turns SIGINT and SIGTERM into closing the window). Neither lets a failure pass
// unseen: what went wrong is in the log at level error.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "app/app_config.hpp"

namespace kivo::app {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr std::size_t kSignalThreadStack = 256 * 1024;

// Runs `build` on "kivo-context" and waits for it. A thread that cannot be started is a
// fatal fault "unable to create thread with 8MiB stack: <error>". A build that throws is
// logged as "[KIVO] the generated application context failed during creation: <text>" (the
// exception's what(), or "a non-standard exception") and answers nullopt; the caller then
// ends the program.
std::optional<AppContext> build_context_on_thread(const std::function<AppContext()>& build);

// Starts `watch` on "kivo-signals" and returns at once. When the thread cannot be started:
// logs "[KIVO] could not start the signal thread: <error>; SIGINT and SIGTERM will not close
// the window" and returns false; the window runs on and closes only by hand.
bool spawn_signal_thread(std::function<void()> watch);

}  // namespace kivo::app
