// The speech model inside kivo-triage: kokoro-v1.0.onnx and voices-v1.0.bin of the models
// directory, one ONNX Runtime session for the process and every voice in memory, loaded by the
// first synthesis (or the warm-up) and kept, unchanged, until the process ends, even when the
// files change on disk. A failed load leaves nothing behind and is tried again by the next
// caller.
//
// The runtime library: the path in KIVO_ORT_LIBRARY when that variable is set to valid UTF-8
// (even empty); else, when runtime/libonnxruntime.so.1 lies beside the program, the variable is
// set to it (once, under KOKORO_STATE, before the library is first opened); else the bare
// name libonnxruntime.so.1 through the system's library search. The value is read from the
// environment once and kept; the environment is not read again.
//
// KOKORO_STATE is the one lock here, held for a whole load (so callers wait for a load in
// progress) and for the short reads of the other operations. A failure under it (an exception
// included) becomes the operation's error text and releases it, so it never stays unusable.
// Callers that hold the synthesis queue take it after that queue, never the other way round;
// the session's own mutex is taken only after this lock has been released.
// Blocking; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/tts/kokoro_session.hpp"
#include "models/tts/voices_npz.hpp"
#include "platform/env.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::models::tts {

inline constexpr std::string_view kKokoroLogTarget = "app_lib::models::kokoro";
inline constexpr std::string_view kOrtLibraryVariable = "KIVO_ORT_LIBRARY";
inline constexpr std::string_view kOrtLibraryName = "libonnxruntime.so.1";
inline constexpr std::string_view kKokoroModelFile = "kokoro-v1.0.onnx";
inline constexpr std::string_view kKokoroVoicesFile = "voices-v1.0.bin";

struct KokoroState {
  std::filesystem::path model_path;
  std::filesystem::path voices_path;
  std::shared_ptr<KokoroSession> session;
  VoiceMap voices;
  bool loaded = false;
};

struct KokoroStateCell {
  std::mutex mutex;
  std::optional<KokoroState> state;           // empty until the first successful load
  std::optional<std::string> ort_library;     // the library path, once decided
  bool ort_library_decided = false;
};
// Never destroyed: the runtime's own statics may be gone by the time this one's destructor
// would run at exit.
extern KokoroStateCell& KOKORO_STATE;

// Which library to open, and whether the variable is to be set to it.
struct OrtLibraryChoice {
  std::string library;       // a path, or kOrtLibraryName for the system's search
  bool set_variable = false;  // true: KIVO_ORT_LIBRARY is to be set to `library`
};
// `variable`: KIVO_ORT_LIBRARY as found; `exe`: the running program's path, or why there is
// none; `exists`: whether a path exists.
OrtLibraryChoice choose_ort_library(const platform::EnvVar& variable,
                                    const Result<std::filesystem::path, platform::OsError>& exe,
                                    bool (*exists)(const std::filesystem::path&));

// The two paths, loading on the first successful call (later calls return copies at once).
// Errors: "Kokoro ONNX model not found" (also when the voices are missing too); "Kokoro voices
// file not found"; the runtime library's texts (onnx_runtime.hpp); KokoroSession::open's
// texts; read_voices_npz's texts; "Kokoro load failed: " + the description of an unexpected
// failure. A voices file in which no entry decodes still loads, with no voices.
Result<std::pair<std::filesystem::path, std::filesystem::path>> load_kokoro();

// A shared handle to the session, or "Kokoro model not loaded".
Result<std::shared_ptr<KokoroSession>> tts_session();

// A copy of row min(n, 509) of the voice (256 floats) for an utterance of n ids, the boundary
// zeros included. Errors: "Kokoro model not loaded"; "Voice '<voice>' not found. Available: "
// + at most five voice names as ["a", "b"]; "Voice data too short: <count> floats, need index
// <needed>". Names are compared exactly.
Result<std::vector<float>> voice_style_vector(std::string_view voice, std::size_t n);

// True once a load has completed; waits while a load holds the lock.
bool kokoro_loaded();

// The default voice of each of the 42 language codes, built afresh (no fixed order).
std::unordered_map<std::string, std::string> default_voice_for_lang();

// Test seam: while alive, the process starts over with no model loaded and the library path
// not yet decided (a library already opened stays open); the earlier state comes back after.
class ScopedKokoroState {
 public:
  ScopedKokoroState();
  ~ScopedKokoroState();
  ScopedKokoroState(const ScopedKokoroState&) = delete;
  ScopedKokoroState& operator=(const ScopedKokoroState&) = delete;

 private:
  std::optional<KokoroState> state_;
  std::optional<std::string> ort_library_;
  bool ort_library_decided_ = false;
};

}  // namespace kivo::models::tts
