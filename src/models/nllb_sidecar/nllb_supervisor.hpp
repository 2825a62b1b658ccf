// kivo-triage's supervision of the translation service kivo_nllb on 127.0.0.1:7781.
//
// nllb::ensure starts the service at the first call that needs it while NLLB_READY is clear
// (a translation, the model warm-up), or reuses a kivo_nllb that already answers there ready
// (started by an earlier run or by hand): such a service is never recorded as ours and never
// killed. A program on the port that does not name itself "kivo_nllb" is never taken for the
// service, so no token and no patient text go to it.
//
// Only a program that names itself "kivo_nllb" and is the child this program started or a
// kivo_nllb of this account (the holder of the port, read from the process table) counts as
// the service. Before each translation the port's holder is checked again: another program
// there clears the flag and ensure runs again (and so does a refused connection).
//
// Process-wide state, alive from program start to exit:
//   NLLB_READY          set by a passed probe; cleared only by stop_nllb.
//   NLLB_STARTUP_LOCK   one nllb::ensure at a time, held for its whole run (two first calls
//                       never start two children); always taken before NLLB_PROCESS.
//   NLLB_PROCESS        the child this program started last, under a lock held only for short
//                       steps, never across a sleep, a probe or the program search.
// Plain mutexes, every failure under them a value: none is ever left unusable. Every child is
// reaped; one that cannot be inspected is killed before another is started.
//
// All blocking; any thread. stop_nllb takes only NLLB_PROCESS.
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

inline constexpr std::uint16_t kNllbPort = 7781;
inline constexpr std::string_view kNllbPortText = "7781";
inline constexpr std::string_view kNllbLabel = "kivo_nllb:7781";
inline constexpr std::string_view kNllbModelFolder = "nllb-200-distilled-600M-ct2";
inline constexpr std::string_view kNllbLogTarget = "app_lib::models::nllb";

extern std::atomic<bool> NLLB_READY;
extern std::mutex NLLB_STARTUP_LOCK;

struct ManagedNllbProcess {
  std::mutex mutex;
  std::optional<platform::ChildProcess> child;
};
extern ManagedNllbProcess NLLB_PROCESS;

// "http://127.0.0.1:7781".
std::string nllb_base_url();
// <data dir>/kivo_nllb_stdout.log and kivo_nllb_stderr.log, private (0600), emptied at every
// start.
std::filesystem::path nllb_stdout_log();
std::filesystem::path nllb_stderr_log();

// GET /health through one client kept for the process (2 s per exchange): a kivo_nllb
// answering `ready` true. Nothing is logged.
bool nllb_health_ok();

// Whether the program on 127.0.0.1:7781 may be sent the token and the text: the child this
// program started, or a kivo_nllb of this account (service_holder.hpp).
bool nllb_listener_is_ours();

// Kills and forgets the child this program started, and clears NLLB_READY. An instance found
// running is not touched.
void stop_nllb();

namespace nllb {

// The label "kivo_nllb:7781" once a ready service answers, starting one when needed (61 polls,
// 200 ms apart for the first five and 500 ms after). Errors: "NLLB model not found in
// MODELS_DIR" (checked before any probe); the system's text when the own program path is
// unknown; "kivo_nllb binary not found. ..." with a build hint; "Failed to spawn kivo-nllb: "
// + the system's text; "kivo_nllb subprocess exited prematurely: " + the exit status;
// "kivo_nllb subprocess did not become ready within 30s" (the child keeps running and
// recorded, and the next call waits for it again).
Result<std::string> ensure();

}  // namespace nllb
}  // namespace kivo::models
