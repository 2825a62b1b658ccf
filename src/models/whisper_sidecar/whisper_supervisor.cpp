/*
 * Finds, starts, watches and stops the local speech-to-text process. ensure_whisper takes the
 * start-up lock, tries the ready flag, then a service already answering, then a child recorded
 * earlier, and only then spawns a new one, polling its health until it is ready, has ended or has
 * used up its polls. The child sits in WHISPER_PROCESS, whose mutex is taken for each step and
 * released between polls, so stop_whisper can step in during a wait. Other code reads the outcome
 * from WHISPER_READY.
 */
#include "models/whisper_sidecar/whisper_supervisor.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "models/inference_sidecar/loopback_http.hpp"
#include "models/inference_sidecar/service_health.hpp"
#include "models/inference_sidecar/service_holder.hpp"
#include "models/inference_sidecar/sidecar_logs.hpp"
#include "models/inference_sidecar/sidecar_program.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/steady_clock.hpp"
#include "storage/data_dirs.hpp"

namespace kivo::models {

std::atomic<bool> WHISPER_READY{false};
std::mutex WHISPER_STARTUP_LOCK;
ManagedWhisperProcess WHISPER_PROCESS;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kLog = kWhisperLogTarget;
// Polls run from 0 to 60 inclusive. Their sleeps add up to 5 × 200 ms + 56 × 500 ms = 29 s, and
// the health requests come on top.
constexpr int kLastPoll = 60;
constexpr std::array<std::string_view, 4> kModelFiles = {"ggml-base.bin", "ggml-base.en.bin", "ggml-small.bin",
                                                         "ggml-tiny.bin"};
constexpr std::array<std::string_view, 2> kProgramNames = {"kivo_whisper", "kivo-whisper"};

// Allocated once and never deleted, so it stays usable by threads still running while the process
// exits.
LoopbackHttpClient& health_client() {
  static LoopbackHttpClient* client = new LoopbackHttpClient(2s);
  return *client;
}

// One of the files is enough. This only tests that a path exists; the content is not looked at.
bool any_model_file() {
  const fs::path models = storage::models_dir();
  for (std::string_view name : kModelFiles) {
    if (platform::path_exists(models / name)) return true;
  }
  return false;
}

// The recorded child as the start finds it: none, still running, or gone (an ended child is
// forgotten, one that cannot be inspected is killed first, so no child is ever left running
// unrecorded).
bool recorded_child_running() {
  std::lock_guard lock(WHISPER_PROCESS.mutex);
  if (!WHISPER_PROCESS.child) return false;
  auto state = WHISPER_PROCESS.child->try_wait();
  // Two layers: the outer result says whether the query worked, the inner optional holds an exit
  // status only once the child has ended. An empty inner value therefore means still running.
  if (state && !*state) return true;
  if (state) {
    log::warn(kLog, "[whisper] Subprocess exited: {}", (*state)->text());
  } else {
    log::warn(kLog, "[whisper] Check failed: {}", state.error().text());
    WHISPER_PROCESS.child->kill_and_wait();
  }
  WHISPER_PROCESS.child.reset();
  return false;
}

// Spawns the first startable candidate and records it, without waiting for it to become ready.
// Must be called with WHISPER_STARTUP_LOCK held and no child recorded, as ensure_whisper does.
Status start_child() {
  auto exe_dir = sidecar_exe_dir();
  if (!exe_dir) return fail(std::move(exe_dir.error()));
  const auto program =
      first_startable_program(service_program_candidates(*exe_dir, kProgramNames), kLog, "[whisper]");
  if (!program) {
    return fail(fmt::format(
        "kivo_whisper binary not found. Build it with `cmake --build <build folder> --target kivo_whisper` and keep it "
        "beside kivo-triage (searched {} and the release and debug folders of its parent).",
        exe_dir->string()));
  }
  log::info(kLog, "[whisper] Spawning subprocess: {}", program->string());
  (void)platform::make_directories(storage::data_dir());
  // The child learns its port from the environment; kWhisperPortText and kWhisperPort have to stay
  // the same number, or the health polls would ask a different port.
  platform::ChildSpec spec{*program,
                           {{"KIVO_WHISPER_PORT", std::string(kWhisperPortText)}},
                           whisper_stdout_log(),
                           whisper_stderr_log()};
  auto child = platform::ChildProcess::spawn(spec);
  if (!child) return fail("Failed to spawn kivo-whisper: " + child.error().text());
  log::info(kLog, "[whisper] Subprocess spawned (PID: {})", child->pid());
  std::lock_guard lock(WHISPER_PROCESS.mutex);
  // Only a start records a child, and starts run one at a time: the slot is empty here.
  WHISPER_PROCESS.child = std::move(*child);
  return {};
}

struct PollLook {
  bool ended = false;
  std::string text;  // the exit status
};

// Asks, between two polls, whether the child has ended. A failed query is an error, and the child
// then stays recorded for the next start to deal with.
Result<PollLook> look_during_wait() {
  std::lock_guard lock(WHISPER_PROCESS.mutex);
  // An empty slot means stop_whisper took the child during the wait. That counts as not ended, so
  // the caller goes on polling.
  if (!WHISPER_PROCESS.child) return PollLook{};
  auto state = WHISPER_PROCESS.child->try_wait();
  if (!state) return fail("Could not inspect kivo_whisper: " + state.error().text());
  if (!*state) return PollLook{};
  PollLook look{true, (*state)->text()};
  // The status text was copied out above, so the ended child can be forgotten and the next start
  // finds an empty slot.
  WHISPER_PROCESS.child.reset();
  return look;
}

}  // namespace

std::string whisper_base_url() { return fmt::format("http://127.0.0.1:{}", kWhisperPort); }

fs::path whisper_stdout_log() { return storage::data_dir() / "kivo_whisper_stdout.log"; }

fs::path whisper_stderr_log() { return storage::data_dir() / "kivo_whisper_stderr.log"; }

// The ownership test runs only after the health answer passes, so an unreachable port costs just
// the one request.
bool whisper_health_ok() {
  return named_service_ready(health_client(), whisper_base_url() + "/health", "kivo_whisper") &&
         whisper_listener_is_ours();
}

bool whisper_listener_is_ours() { return is_own_service_listener(kWhisperPort, WHISPER_PROCESS); }

Result<std::string> ensure_whisper() {
  // Held for the whole wait, so callers arriving meanwhile block here and then find the flag set
  // below instead of spawning a second child.
  std::lock_guard startup(WHISPER_STARTUP_LOCK);
  const std::string label(kWhisperLabel);
  if (WHISPER_READY.load()) return label;
  // Comes before the model file check, so a running service is reused even when no model file is
  // found. Nothing is recorded here, but a child recorded earlier stays recorded.
  if (whisper_health_ok()) {
    log::info(kLog, "[whisper] External subprocess already running on port {}", kWhisperPort);
    WHISPER_READY.store(true);
    return label;
  }
  if (!any_model_file()) return fail("No ggml Whisper model found in MODELS_DIR");

  // A child that runs but does not answer yet is waited for, since a second one would compete for
  // the same port.
  if (!recorded_child_running()) {
    if (Status started = start_child(); !started) return fail(std::move(started.error()));
  }

  for (int k = 0; k <= kLastPoll; ++k) {
    // Short sleeps first, so a quick start is noticed early.
    platform::sleep_for(k < 5 ? 200ms : 500ms);
    if (whisper_health_ok()) {
      WHISPER_READY.store(true);
      return label;
    }
    auto look = look_during_wait();
    if (!look) return fail(std::move(look.error()));
    if (look->ended) {
      WHISPER_READY.store(false);
      return fail(fmt::format("kivo_whisper exited before becoming ready ({}). {}", look->text, whisper_stderr_excerpt()));
    }
    if (k != 0 && k % 10 == 0) log::info(kLog, "[whisper] Waiting for kivo-whisper subprocess... ({}s)", k / 2);
  }
  // Kills the child that never became ready, so the next call begins with a new one.
  stop_whisper();
  return fail("kivo_whisper did not become ready within 30s. " + whisper_stderr_excerpt());
}

// Safe to repeat: with no child recorded it only clears the flag. It leaves the start-up lock
// alone, as waiting for that could take as long as a whole start.
void stop_whisper() {
  {
    std::lock_guard lock(WHISPER_PROCESS.mutex);
    if (WHISPER_PROCESS.child) {
      // exchange empties the slot as it takes the child; a plain move would leave the optional
      // engaged with a moved-from child. The kill and its wait happen under the mutex, so no one
      // sees an empty slot while the child still lives.
      std::optional<platform::ChildProcess> child = std::exchange(WHISPER_PROCESS.child, std::nullopt);
      child->kill_and_wait();
    }
  }
  WHISPER_READY.store(false);
}

std::string whisper_stderr_excerpt() {
  const fs::path path = whisper_stderr_log();
  auto tail = read_log_tail(path, 12, " | ");
  if (!tail) return fmt::format("Whisper stderr unavailable at {}: {}", path.string(), tail.error());
  if (tail->empty()) return fmt::format("Whisper stderr was empty ({})", path.string());
  return "Whisper stderr: " + *tail;
}

}  // namespace kivo::models
