/*
 * Starts, finds, watches and stops the translation service behind the client. nllb::ensure runs
 * under the startup lock: it returns early on the ready flag, then looks for the model folder,
 * then for a service already answering, and only then starts a child and polls until it is ready
 * or has ended. The child lives in NLLB_PROCESS, whose mutex the helpers take for themselves, so
 * ensure must not hold it when calling them. The flag is set only after the health answer and the
 * port's holder have both been accepted.
 */
#include "models/nllb_sidecar/nllb_supervisor.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "models/inference_sidecar/loopback_http.hpp"
#include "models/inference_sidecar/service_health.hpp"
#include "models/inference_sidecar/service_holder.hpp"
#include "models/inference_sidecar/sidecar_program.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/steady_clock.hpp"
#include "storage/data_dirs.hpp"

namespace kivo::models {

std::atomic<bool> NLLB_READY{false};
std::mutex NLLB_STARTUP_LOCK;
ManagedNllbProcess NLLB_PROCESS;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kLog = kNllbLogTarget;
constexpr int kLastPoll = 60;
constexpr std::array<std::string_view, 1> kProgramNames = {"kivo_nllb"};

// Allocated once and never deleted, so no destructor takes it away from a thread still probing
// while the process exits.
LoopbackHttpClient& health_client() {
  static LoopbackHttpClient* client = new LoopbackHttpClient(2s);
  return *client;
}

// A folder whose status cannot be read counts as absent, and so does a plain file of that name.
bool model_folder_present() {
  auto status = platform::file_status(storage::models_dir() / kNllbModelFolder);
  return status && status->is_directory;
}

// The recorded child as the start finds it: still running, or gone (an ended child is
// forgotten; one that cannot be inspected is killed first, so it never goes on running
// unrecorded beside the new one).
bool recorded_child_running() {
  std::lock_guard lock(NLLB_PROCESS.mutex);
  if (!NLLB_PROCESS.child) return false;
  // Two levels: the outer value says whether the child could be inspected, the inner one holds an
  // exit status once it has ended. An empty inner value therefore means still running.
  auto state = NLLB_PROCESS.child->try_wait();
  if (state && !*state) return true;
  if (state) {
    log::warn(kLog, "[nllb] Subprocess exited: {}", (*state)->text());
  } else {
    log::warn(kLog, "[nllb] Check failed: {}", state.error().text());
    NLLB_PROCESS.child->kill_and_wait();
  }
  NLLB_PROCESS.child.reset();
  return false;
}

Status start_child() {
  auto exe_dir = sidecar_exe_dir();
  if (!exe_dir) return fail(std::move(exe_dir.error()));
  const auto program = first_startable_program(service_program_candidates(*exe_dir, kProgramNames), kLog, "[nllb]");
  if (!program) {
    return fail(fmt::format(
        "kivo_nllb binary not found. Build it with `cmake --build <build folder> --target kivo_nllb` and keep it "
        "beside kivo-triage (searched {} and the release and debug folders of its parent).",
        exe_dir->string()));
  }
  log::info(kLog, "[nllb] Spawning subprocess: {}", program->string());
  (void)platform::make_directories(storage::data_dir());
  platform::ChildSpec spec{
      *program, {{"KIVO_NLLB_PORT", std::string(kNllbPortText)}}, nllb_stdout_log(), nllb_stderr_log()};
  auto child = platform::ChildProcess::spawn(spec);
  if (!child) return fail("Failed to spawn kivo-nllb: " + child.error().text());
  log::info(kLog, "[nllb] Subprocess spawned (PID: {})", child->pid());
  // Taken only to record the child, so the program search and the spawn do not hold up others who
  // need the mutex.
  std::lock_guard lock(NLLB_PROCESS.mutex);
  // Starts run one at a time and each forgets an ended child first: the slot is empty here.
  NLLB_PROCESS.child = std::move(*child);
  return {};
}

// The exit status of a recorded child that has ended; it stays recorded (already reaped).
std::optional<std::string> ended_child_status() {
  std::lock_guard lock(NLLB_PROCESS.mutex);
  if (!NLLB_PROCESS.child) return std::nullopt;
  auto state = NLLB_PROCESS.child->try_wait();
  // A child that cannot be inspected is not reported as ended: the polling goes on, and the next
  // start deals with it in recorded_child_running.
  if (!state || !*state) return std::nullopt;
  return (*state)->text();
}

}  // namespace

std::string nllb_base_url() { return fmt::format("http://127.0.0.1:{}", kNllbPort); }

fs::path nllb_stdout_log() { return storage::data_dir() / "kivo_nllb_stdout.log"; }

fs::path nllb_stderr_log() { return storage::data_dir() / "kivo_nllb_stderr.log"; }

bool nllb_health_ok() { return named_service_ready(health_client(), nllb_base_url() + "/health", "kivo_nllb"); }

bool nllb_listener_is_ours() { return is_own_service_listener(kNllbPort, NLLB_PROCESS); }

void stop_nllb() {
  // Cleared before the wait for the mutex and the kill, so a translation beginning meanwhile no
  // longer counts on the service.
  NLLB_READY.store(false);
  std::lock_guard lock(NLLB_PROCESS.mutex);
  if (!NLLB_PROCESS.child) return;
  NLLB_PROCESS.child->kill_and_wait();
  log::info(kLog, "[nllb] Subprocess terminated");
  NLLB_PROCESS.child.reset();
}

namespace nllb {

Result<std::string> ensure() {
  log::info(kLog, "[nllb::ensure] Check starting. Current NLLB_READY flag: {}", NLLB_READY.load());
  // Taken before the flag is tested: a caller that waited here while another finished the start
  // finds the flag set and returns without probing.
  std::lock_guard startup(NLLB_STARTUP_LOCK);
  const std::string label(kNllbLabel);
  if (NLLB_READY.load()) return label;
  // Comes before the probe, so without the folder even a service already answering on the port is
  // not taken.
  if (!model_folder_present()) {
    log::error(kLog, "[nllb::ensure] FATAL: model missing from MODELS_DIR.");
    return fail("NLLB model not found in MODELS_DIR");
  }
  // Both tests are needed: the health answer shows a service that is ready but could come from any
  // program using that name, and the holder test shows whose program it is but not that it is
  // ready.
  if (nllb_health_ok() && nllb_listener_is_ours()) {
    log::info(kLog, "[nllb::ensure] Externally spawned kivo-nllb detected on port {}! Bypassing spawn.", kNllbPort);
    NLLB_READY.store(true);
    return label;
  }
  log::info(kLog, "[nllb::ensure] Spawning or verifying subprocess...");
  // A child left running by an earlier call that ran out of time is waited for again instead of
  // being doubled.
  if (!recorded_child_running()) {
    if (Status started = start_child(); !started) return fail(std::move(started.error()));
  }

  log::info(kLog, "[nllb::ensure] Entering 30s readiness loop...");
  // Polls 0 to 4 sleep 200 ms each (1 s) and polls 5 to 60 sleep 500 ms each (56 polls, 28 s),
  // which makes 29 s of sleep plus the time the probes take.
  for (int k = 0; k <= kLastPoll; ++k) {
    platform::sleep_for(k < 5 ? 200ms : 500ms);
    if (nllb_health_ok() && nllb_listener_is_ours()) {
      log::info(kLog, "[nllb::ensure] Health check PASSED on attempt {}", k);
      NLLB_READY.store(true);
      return label;
    }
    // Asked after the probe, so a service of ours that answers on the port is accepted even if the
    // recorded child has ended. The ended child stays recorded until the next start forgets it.
    if (auto ended = ended_child_status()) {
      log::error(kLog, "[nllb::ensure] Child process died prematurely with status {}", *ended);
      return fail("kivo_nllb subprocess exited prematurely: " + *ended);
    }
    if (k != 0 && k % 10 == 0) log::info(kLog, "[nllb] Waiting for kivo-nllb subprocess... ({}s)", k / 2);
  }
  return fail("kivo_nllb subprocess did not become ready within 30s");
}

}  // namespace nllb
}  // namespace kivo::models
