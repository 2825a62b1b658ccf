// kivo-triage's supervision of the speech-to-text service kivo_whisper on 127.0.0.1:7783.
//
// The service is started at the first call that needs it while WHISPER_READY is clear (a
// transcription, the model warm-up), or reused when a kivo_whisper already answers there
// ready (started by an earlier run or by hand): such a service is never recorded as ours and
// never killed. A program on the port that does not name itself "kivo_whisper" is never
// taken for the service, so no token and no recording go to it.
//
// Once the flag is set nothing probes the service again: if it dies, requests fail with the
// connection error and stt_health keeps answering ready until the exit hook's stop_whisper.
//
// Process-wide state, alive from program start to exit:
//   WHISPER_READY           set by a passed probe, cleared by stop_whisper and by a child that
//                           ends during its start-up wait.
//   WHISPER_STARTUP_LOCK    one ensure_whisper at a time, held for its whole run; always taken
//                           before WHISPER_PROCESS.
//   WHISPER_PROCESS         the child this program started, under a lock held only for short
//                           steps (a state query, storing it, a kill with its wait).
// The locks are plain mutexes and every failure under them is a value, so none is ever left
// unusable; every child is reaped (platform/child_process.hpp).
//
// All blocking; any thread. stop_whisper takes only WHISPER_PROCESS, so the exit hook can stop
// a child while a start is waiting for it (that start then runs out its polls).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/child_process.hpp"
#include "platform/result.hpp"

namespace kivo::models {

inline constexpr std::uint16_t kWhisperPort = 7783;
inline constexpr std::string_view kWhisperPortText = "7783";
inline constexpr std::string_view kWhisperLabel = "kivo_whisper:7783";
inline constexpr std::string_view kWhisperLogTarget = "app_lib::models::whisper";

extern std::atomic<bool> WHISPER_READY;
extern std::mutex WHISPER_STARTUP_LOCK;

struct ManagedWhisperProcess {
  std::mutex mutex;
  std::optional<platform::ChildProcess> child;
};
extern ManagedWhisperProcess WHISPER_PROCESS;

// "http://127.0.0.1:7783".
std::string whisper_base_url();
// <data dir>/kivo_whisper_stdout.log and <data dir>/kivo_whisper_stderr.log, private (0600)
// and emptied at every start.
std::filesystem::path whisper_stdout_log();
std::filesystem::path whisper_stderr_log();

// GET /health through one client kept for the process (2 s per exchange): a kivo_whisper
// answering `ready` true. Nothing is logged.
bool whisper_health_ok();
// Whether the program on 127.0.0.1:7783 may be sent the token and the audio: the child this
// program started, or a kivo_whisper of this account (service_holder.hpp). whisper_health_ok
// asks it too.
bool whisper_listener_is_ours();

// The label "kivo_whisper:7783" once a ready service answers, starting one when needed; the
// wait for a started child is 61 polls, 200 ms apart for the first five and 500 ms after.
// Errors: "No ggml Whisper model found in MODELS_DIR" (nothing started); the system's text
// when the own program path is unknown; "kivo_whisper binary not found. ..." with a build
// hint; "Failed to spawn kivo-whisper: " + the system's text; "Could not inspect kivo_whisper:
// " + why; "kivo_whisper exited before becoming ready (<exit status>). " + the excerpt;
// "kivo_whisper did not become ready within 30s. " + the excerpt (the child is then killed).
Result<std::string> ensure_whisper();

// Kills and forgets the child this program started (waiting for its end), and clears the flag.
void stop_whisper();

// One line about the child's error log: "Whisper stderr: " + its last 12 lines joined with
// " | ", "Whisper stderr was empty (<path>)", or "Whisper stderr unavailable at <path>: <why>".
std::string whisper_stderr_excerpt();

}  // namespace kivo::models
