/*
 * Starts the language-model service, waits until it reports a ready model, and checks before later
 * requests that it still answers and still holds its port. ensure_inference_sidecar reuses a ready
 * service or makes up to two attempts, each built from prepare_attempt and wait_phase. It sets
 * INFERENCE_READY once readiness and port ownership have both been checked; the request-time
 * checks can only clear the flag. Start-ups are serialised by INFERENCE_STARTUP_LOCK, which is
 * taken before the child's own mutex.
 */
#include "models/inference_sidecar/supervisor.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "models/inference_sidecar/service_health.hpp"
#include "models/inference_sidecar/service_holder.hpp"
#include "models/inference_sidecar/sidecar_logs.hpp"
#include "models/inference_sidecar/sidecar_program.hpp"
#include "models/inference_sidecar/sidecar_state.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/image_kill.hpp"
#include "platform/local_connect.hpp"
#include "platform/log.hpp"
#include "platform/steady_clock.hpp"
#include "startup/event_log.hpp"
#include "storage/data_dirs.hpp"
#include "storage/service_token.hpp"
#include "text/unicode_text.hpp"

namespace kivo::models {
namespace {

using namespace std::chrono_literals;
using platform::SteadyTime;

constexpr std::string_view kLog = "app_lib::models::inference_sidecar";
constexpr int kAttempts = 2;
constexpr std::string_view kStoppedAfterStartup =
    "The local model stopped after startup. Restart KIVO; requests will not silently restart the model.";
constexpr std::int64_t kGraceSeconds = 300;

std::int64_t millis_since(SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::steady_now() - start).count();
}

// duration_cast cuts off the fraction, so 119.9 s still counts as 119 and does not reach a limit
// of 120.
std::int64_t seconds_since(SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::steady_now() - start).count();
}

void inference_event(std::string_view event, std::vector<startup::EventField> fields) {
  startup::log_install_event("INFERENCE", event, fields);
}

std::string flag_text(bool value) { return value ? "true" : "false"; }

// Stores the started child, replacing (and so no longer managing) any handle held there.
Status start_child(const SidecarProgram& program) {
  (void)platform::make_directories(storage::data_dir());
  platform::ChildSpec spec{program.path,
                           {{"KIVO_INFERENCE_PORT", std::string(kInferencePortText)},
                            {"KIVO_PERFORMANCE_TIER", program.tier}},
                           inference_stdout_log(),
                           inference_stderr_log()};
  auto child = platform::ChildProcess::spawn(spec);
  if (!child) {
    return fail(fmt::format("Failed to spawn kivo-inference ({}): OS error = {}", program.path.string(),
                            child.error().text()));
  }
  // The pid is copied now because the handle is moved into the shared state below, where another
  // thread may drop it once the lock is released.
  const std::uint32_t pid = child->pid();
  {
    std::lock_guard lock(INFERENCE_PROCESS.mutex);
    INFERENCE_PROCESS.child = std::move(*child);
  }
  // A Linux file name may hold any bytes, so the event gets "unknown" when this one is not valid
  // UTF-8.
  const std::string binary = program.path.filename().string();
  inference_event("sidecar_spawned", {{"profile", program.tier},
                                      {"accelerated", flag_text(program.tier == "high")},
                                      {"pid", std::to_string(pid)},
                                      {"port", std::string(kInferencePortText)},
                                      {"binary", text::is_valid_utf8(binary) ? binary : std::string("unknown")}});
  log::info(kLog, "[inference-sidecar] Subprocess spawned (PID: {}, port: {}, binary: {})", pid, kInferencePort,
            program.path.string());
  log::info(kLog, "[inference-sidecar] Logs: {}/kivo_inference_{{stdout,stderr}}.log", storage::data_dir().string());
  return {};
}

// A snapshot that can be out of date as soon as the mutex is released. `none` means no child is
// held; `unknown` means one is held but could not be queried.
struct ChildLook {
  enum class State { none, running, exited, unknown } state = State::none;
  std::string text;  // the exit status, or why the query failed
};

// A look at the managed child without waiting for it.
ChildLook look_at_child() {
  std::lock_guard lock(INFERENCE_PROCESS.mutex);
  if (!INFERENCE_PROCESS.child) return {};
  // try_wait answers in two layers: an error when the query failed, otherwise an optional that
  // stays empty while the child runs.
  auto state = INFERENCE_PROCESS.child->try_wait();
  if (!state) return {ChildLook::State::unknown, state.error().text()};
  if (!*state) return {ChildLook::State::running, {}};
  return {ChildLook::State::exited, (*state)->text()};
}

// Waits for the child of this attempt to pass its start-up contract.
bool wait_phase(int attempt) {
  // The flag comes from the last program choice: the GPU build gets 120 s, the CPU build 600 s.
  const std::int64_t timeout = INFERENCE_ACCELERATED.load() ? 120 : 600;
  const SteadyTime started = platform::steady_now();
  bool grace = false;
  for (int poll = 0;; ++poll) {
    // The first five looks are 200 ms apart, which catches a quick start or an early exit within
    // about a second; later ones wait a full second, plus the time of the probe.
    platform::sleep_for(poll < 5 ? 200ms : 1000ms);
    // Any 2xx answer ends the wait, even one from another program; readiness and ownership are
    // judged after the loop.
    if (inference_health_ok()) break;
    const std::int64_t elapsed = seconds_since(started);
    // 0 % 10 is also 0, so the first look is excluded and the message appears at polls 10, 20 and
    // so on.
    if (poll != 0 && poll % 10 == 0) {
      log::info(kLog, "[inference-sidecar] Waiting for kivo-inference HTTP... ({}s, attempt {})", elapsed, attempt);
    }
    const ChildLook child = look_at_child();
    // The child was dropped by another thread, for instance by stop_inference_sidecar or a profile
    // change, so there is nothing left to wait for. An `unknown` state falls through, and polling
    // goes on until the time runs out.
    if (child.state == ChildLook::State::none) return false;
    if (child.state == ChildLook::State::exited) {
      log::error(kLog, "[inference-sidecar] Subprocess exited prematurely: {}", child.text);
      if (auto tail = inference_stderr_tail(20, "\n"); tail && !tail->empty()) {
        log::error(kLog, "[inference-sidecar] stderr tail:\n{}", *tail);
      }
      return false;
    }
    // `grace` only keeps the warning and the event from repeating on each later poll; the final
    // limit does not depend on it.
    if (elapsed >= timeout && !grace) {
      log::warn(kLog,
                "[inference-sidecar] Primary timeout ({}s) reached but process is still alive \u2014 entering grace period",
                timeout);
      inference_event("warmup_grace_period", {{"port", std::string(kInferencePortText)},
                                              {"elapsed_s", std::to_string(elapsed)},
                                              {"timeout_s", std::to_string(timeout)}});
      grace = true;
    }
    // Counted from the start of the wait, not of the grace period: the GPU build is given up at
    // 120 + 300 = 420 s, the CPU build at 900 s. The child is not killed here; a second attempt
    // does that first.
    if (elapsed >= timeout + kGraceSeconds) {
      log::error(kLog, "[inference-sidecar] Grace period exhausted ({}s total). Giving up.", elapsed);
      return false;
    }
  }
  // A second probe, because the 2xx answer that ended the loop says nothing about the model.
  const bool ready = inference_model_ready();
  log::info(kLog, "[inference-sidecar] Server alive on port {} (took {}s, model_ready={})", kInferencePort,
            seconds_since(started), ready);
  if (ready && !inference_listener_is_ours()) {
    // Another program took the port before the child could: its answer proves nothing.
    log::error(kLog, "[inference-sidecar] Port {} is held by a program that is not ours; it gets no token or patient text",
               kInferencePort);
    return false;
  }
  if (ready) return true;
  // A service that answers without a ready model fails the attempt at once and is not polled
  // further; its last stderr lines go into the log as the likely reason.
  auto tail = inference_stderr_tail(8, " | ");
  const std::string detail = tail && !tail->empty() ? *tail : std::string("No sidecar error detail was written");
  log::error(kLog, "[inference-sidecar] HTTP ready but model unavailable: {}", detail);
  return false;
}

// One pass of the attempt loop: a running managed child is waited for again, else a program
// is chosen and started. The error of a choice or start; success once a child runs.
Status prepare_attempt() {
  const ChildLook child = look_at_child();
  // Such a child can be left from an earlier ensure_inference_sidecar call that gave up waiting.
  // Starting a second one would put two processes in competition for the same port.
  if (child.state == ChildLook::State::running) return {};
  if (child.state == ChildLook::State::exited) log::warn(kLog, "[inference-sidecar] Subprocess exited: {}", child.text);
  if (child.state == ChildLook::State::unknown) log::warn(kLog, "[inference-sidecar] Check failed: {}", child.text);
  auto program = choose_inference_program();
  if (!program) return fail(std::move(program.error()));
  return start_child(*program);
}

}  // namespace

Status ensure_inference_sidecar() {
  // Taken before the start-up lock, so elapsed_ms in the events includes the time spent waiting
  // for another thread's start.
  const SteadyTime entered = platform::steady_now();
  // The usual case is settled without the start-up lock, so callers do not queue behind each other
  // while the service is healthy.
  if (INFERENCE_READY.load()) {
    if (!inference_health_ok()) {
      log::warn(kLog, "[inference-sidecar] Process died \u2014 re-spawning");
    } else if (inference_listener_is_ours()) {
      return {};
    } else {
      log::warn(kLog, "[inference-sidecar] Port {} is not held by the service any more", kInferencePort);
    }
    INFERENCE_READY.store(false);
  }

  std::lock_guard startup(INFERENCE_STARTUP_LOCK);
  // Another thread may have finished a start while this one waited for the lock. Without this
  // second look, that fresh child would be reported below as a reused external service.
  if (INFERENCE_READY.load() && inference_health_ok() && inference_listener_is_ours()) return {};

  // One probe serves the whole block, so name, readiness and holder text describe the same answer.
  const InferenceHealth found = probe_inference_health();
  // An answer outside 200 to 299 skips this block and goes on to the start below, even when its
  // body names our service.
  if (found.answered_ok) {
    // A name in the answer proves nothing: the holder of the port must be ours as well.
    const bool ours = found.ours();
    // The name is tested first, which spares the process-table walk when the answer already rules
    // the holder out.
    if (!ours || !inference_listener_is_ours()) {
      const std::string message =
          ours ? fmt::format("kivo-inference cannot use port {}: it is held by another program, which answers as {}",
                             kInferencePort, found.holder())
               : fmt::format("kivo-inference cannot use port {}: it is held by another service ({})", kInferencePort,
                             found.holder());
      log::error(kLog, "[inference-sidecar] {}; it is not reused and gets no token or patient text", message);
      INFERENCE_READY.store(false);
      inference_event("warmup_failed", {{"port", std::string(kInferencePortText)},
                                        {"elapsed_ms", std::to_string(millis_since(entered))},
                                        {"error", message}});
      return fail(message);
    }
    const bool ready = found.model_ready();
    log::info(kLog, "[inference-sidecar] External subprocess already running on port {} (model_ready={})",
              kInferencePort, ready);
    // This also covers a managed child that became ready after an earlier call had given up on it.
    if (ready) {
      INFERENCE_READY.store(true);
      inference_event("warmup_reused_external", {{"port", std::string(kInferencePortText)},
                                                 {"elapsed_ms", std::to_string(millis_since(entered))}});
      return {};
    }
    // The managed child goes first, so that its handle is waited for and dropped; the kills by
    // image name then reach services this program did not start.
    log::info(kLog, "[inference-sidecar] Model not ready. Killing process to force reload.");
    (void)kill_managed_inference_child();
    (void)platform::kill_processes_by_image_name("kivo_inference");
    (void)platform::kill_processes_by_image_name("kivo_inference_gpu");
    // Leaves the killed processes a moment to let go of the port before it is tested and used
    // again.
    platform::sleep_for(500ms);
  }

  // The result is only logged and quoted in the final error; a port in use does not stop the
  // attempts.
  const bool in_use = platform::loopback_port_answers(kInferencePort, 200ms);
  log::info(kLog, "[inference-sidecar] Pre-spawn diagnostic: port {} already bound = {}", kInferencePort, in_use);

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Whatever the first attempt left behind is removed first. Otherwise prepare_attempt would
    // find that child running and wait for it again instead of starting a new one.
    if (attempt == 2) {
      log::info(kLog, "[inference-sidecar] Respawn attempt {}...", attempt);
      (void)kill_managed_inference_child();
      platform::sleep_for(3000ms);
    }
    if (Status prepared = prepare_attempt(); !prepared) {
      // Matches the missing-binary error of choose_inference_program, where a second search of the
      // same folders would hardly help. The GPU message says "not installed", so that case is
      // tried again.
      if (prepared.error().find("not found") != std::string::npos) return prepared;
      log::error(kLog, "[inference-sidecar] Spawn failed: {}", prepared.error());
      // A failed start uses up its attempt; on the second one this leaves the loop for the final
      // error.
      continue;
    }
    if (wait_phase(attempt)) {
      INFERENCE_READY.store(true);
      inference_event("warmup_ready", {{"port", std::string(kInferencePortText)},
                                       {"attempt", std::to_string(attempt)},
                                       {"elapsed_ms", std::to_string(millis_since(entered))},
                                       {"accelerated", flag_text(INFERENCE_ACCELERATED.load())}});
      return {};
    }
    log::error(kLog, "[inference-sidecar] Startup contract failed on attempt {}/{}", attempt, kAttempts);
  }

  const std::string message =
      fmt::format("kivo-inference failed to start after {} attempts. port_in_use_at_start={}, port={}", kAttempts,
                  in_use, kInferencePort);
  log::error(kLog, "[inference-sidecar] {}", message);
  INFERENCE_READY.store(false);
  inference_event("warmup_failed", {{"port", std::string(kInferencePortText)},
                                    {"elapsed_ms", std::to_string(millis_since(entered))},
                                    {"error", message}});
  return fail(message);
}

Status require_inference_ready() {
  // A request neither probes nor starts anything in this state; the flag has to be set by a
  // successful start-up first.
  if (!INFERENCE_READY.load()) {
    return fail("The local model did not complete startup warmup. Restart KIVO after resolving the model startup error.");
  }
  const InferenceHealth health = probe_inference_health();
  if (health.model_ready()) return require_own_inference_listener();
  // A holder with another name gets its own log line, but the caller sees the same error as for a
  // service that is gone or no longer ready.
  if (health.answered_ok && !health.ours()) {
    log::warn(kLog, "[inference-sidecar] Port {} is now held by another service ({}); no request goes to it",
              kInferencePort, health.holder());
  }
  // One failed probe is enough: later requests are refused at the first check until
  // ensure_inference_sidecar succeeds again.
  INFERENCE_READY.store(false);
  return fail(std::string(kStoppedAfterStartup));
}

// The overload chosen here locks INFERENCE_PROCESS.mutex to read the child's pid, so callers must
// not hold that mutex.
bool inference_listener_is_ours() { return is_own_service_listener(kInferencePort, INFERENCE_PROCESS); }

Status require_own_inference_listener() {
  if (inference_listener_is_ours()) return {};
  log::warn(kLog, "[inference-sidecar] Port {} is not held by the service any more; no request goes to it",
            kInferencePort);
  INFERENCE_READY.store(false);
  return fail(std::string(kStoppedAfterStartup));
}

// Describes the managed child in one line, followed by its last stderr lines. A missing or exited
// child clears INFERENCE_READY; a running one, or a failed query, leaves the flag alone.
std::string check_inference_sidecar_process() {
  std::string status;
  {
    std::lock_guard lock(INFERENCE_PROCESS.mutex);
    if (!INFERENCE_PROCESS.child) {
      INFERENCE_READY.store(false);
      status = "no managed sidecar process";
    } else if (auto state = INFERENCE_PROCESS.child->try_wait(); !state) {
      status = "could not inspect sidecar process: " + state.error().text();
    } else if (*state) {
      INFERENCE_READY.store(false);
      status = "sidecar exited with " + (*state)->text();
    } else {
      status = "sidecar process is still running";
    }
  }
  // Read after the mutex is released, so that file access does not hold up other users of the
  // child.
  auto tail = inference_stderr_tail(12, " | ");
  return fmt::format("{}; stderr tail: {}", status,
                     tail && !tail->empty() ? *tail : std::string("no sidecar stderr was captured"));
}

void stop_inference_sidecar() {
  // Cleared before the kill, so a request arriving meanwhile is turned away instead of being sent
  // to a service that is going down.
  INFERENCE_READY.store(false);
  if (kill_managed_inference_child()) log::info(kLog, "[inference-sidecar] Subprocess terminated");
}

// When the token cannot be obtained the error is dropped; a caller that needs the reason has to
// ask storage::sidecar_token itself.
std::string sidecar_token_or_empty() { return storage::sidecar_token().value_or(std::string()); }

}  // namespace kivo::models
