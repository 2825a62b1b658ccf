// The background start-up of kivo-triage: run once per launch on the detached thread
// "kivo-startup" (4 MiB stack), beside the window, publishing each step as a phase of the
// start-up status. A launch whose thread cannot be started publishes "failed" instead, so the
// window is not left waiting on "native_boot".
#pragma once

#include <cstddef>
#include <functional>

namespace kivo::startup {

inline constexpr std::size_t kStartupThreadStack = 4 * 1024 * 1024;

// Body of the start-up thread. Its steps are added here as the services they bring up exist;
// for now it only records that the background start-up ran.
void run_startup_sequence();

// Starts run_startup_sequence (or `body`, for tests) on "kivo-startup" and returns at once.
// When the thread cannot be started: logs "[startup] could not start the start-up thread:
// <error>" at level error and publishes "failed" / "Start-up thread could not be started"
// with the system's error as warning. Returns whether the thread started.
bool spawn_startup_thread(std::function<void()> body = run_startup_sequence);

}  // namespace kivo::startup
