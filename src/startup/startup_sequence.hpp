// The background start-up of kivo-triage: run once per launch on the detached thread
// "kivo-startup" (4 MiB stack), beside the window, publishing each step as a phase of the
// start-up status. A launch whose thread cannot be started publishes "failed" instead, so the
// window is not left waiting on "native_boot".
//
// The steps, in order: legacy files secured ("private_storage"; before anything loads the
// installation key; a missing key file beside sealed records ends the start-up "failed" with
// the file to restore), this launch's service token ("identity"), the onboarding marker
// ("receipt"), certificates ("certificates"; a failure only degrades), stale copies of the
// system's programs removed from its ports ("ports", within 120 s of the start), the HTTP and
// HTTPS listeners on the detached 4 MiB threads "kivo-http" and "kivo-https" ("services"),
// then "core_ready" once 127.0.0.1:7778 answers (8 s; the mesh hub on 7779 and HTTPS on 7780
// get 2 s each and only add a warning), and last "awaiting_onboarding", or the model warm-up
// ("warming_models", then "ready" or "degraded"). Every end is a published phase; nothing
// throws out of the sequence except a fault of a listener or warm-up seam a test installs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "json/json_value.hpp"
#include "platform/files.hpp"
#include "platform/result.hpp"
#include "startup/port_reclaim.hpp"

namespace kivo::startup {

inline constexpr std::size_t kStartupThreadStack = 4 * 1024 * 1024;
inline constexpr std::size_t kListenerThreadStack = 4 * 1024 * 1024;

// What the sequence calls, replaceable one by one so the sequence can run in a test process
// without the fixed ports, the machine's other processes or the model services.
struct StartupSteps {
  std::function<void()> load_onboarding_receipt;
  std::function<bool()> onboarding_complete;  // read after the receipt, for steps 10 and 11
  std::function<Result<json::Value>()> ensure_certificates;
  std::function<ReclaimOutcome(std::chrono::steady_clock::time_point sequence_start)> reclaim_ports;
  // Reads every patient file once, so that no device's first list pays for it; runs after the
  // ports are reclaimed and before the listeners open.
  std::function<void()> build_patient_index;
  std::function<void()> http_listener;   // body of "kivo-http"
  std::function<void()> https_listener;  // body of "kivo-https"
  std::function<Status()> run_model_warmup;
  std::uint16_t api_port = 7778;
  std::uint16_t mesh_port = 7779;
  std::uint16_t https_port = 7780;
  std::uint64_t api_wait_seconds = 8;
  std::uint64_t optional_wait_seconds = 2;
};

// The real steps and ports (startup_wiring.cpp).
StartupSteps default_startup_steps();

// Body of the start-up thread: the sequence with default_startup_steps().
void run_startup_sequence();
// The sequence with the given steps.
void run_startup_steps(const StartupSteps& steps);

// True as soon as a TCP connection to 127.0.0.1:`port` succeeds (150 ms per attempt, 100 ms
// apart), false once `seconds` whole seconds have passed without one.
bool wait_for_local_port(std::uint16_t port, std::uint64_t seconds);

// True when the listing of the models folder holds a model file (.gguf, .onnx or .bin, any
// case) or any folder (an unpacked model).
bool has_installed_models(const std::vector<platform::DirEntry>& listing);

// Starts run_startup_sequence (or `body`, for tests) on "kivo-startup" and returns at once.
// When the thread cannot be started: logs "[startup] could not start the start-up thread:
// <error>" at level error and publishes "failed" / "Start-up thread could not be started"
// with the system's error as warning. Returns whether the thread started.
bool spawn_startup_thread(std::function<void()> body = run_startup_sequence);

}  // namespace kivo::startup
