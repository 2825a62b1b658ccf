// The one Whisper model of the process: found in the models directory, loaded once on the CPU
// and shared read-only by every request from then on (each request makes its own decoding
// state, transcription.hpp).
//
//   "[kivo-whisper] Loading model: <path>"  before loading;
//   "[kivo-whisper] Model loaded OK"         after it.
// Errors: "No ggml-*.bin found in KIVO_MODELS_DIR" when none of the candidates exists,
// "Whisper load failed: " + the library's text when the file cannot be used.
// Any thread; the slot is read and filled under one lock, which a load holds throughout (the
// service fills it before it listens, so requests never wait on it).
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

struct whisper_context;

namespace kivo::whisper {

namespace fs = std::filesystem;

using ModelContext = std::shared_ptr<whisper_context>;

// The names tried in the models directory, in this order; the first that exists is taken.
inline constexpr std::array<std::string_view, 4> kModelCandidates = {"ggml-base.bin", "ggml-base.en.bin",
                                                                     "ggml-small.bin", "ggml-tiny.bin"};

// The first candidate in `models_dir` for which the file system reports an entry.
Result<fs::path> find_model_file(const fs::path& models_dir);

// Loads `path` without a decoding state: no GPU, no flash attention, device 0, no token-level
// alignment. The CPU backends are loaded from the runtime folder first (once per process).
Result<ModelContext> load_model_file(const fs::path& path);

// The process's model: the slot's context once filled; otherwise finds the file in
// storage::models_dir(), prints the two lines, loads it and fills the slot.
Result<ModelContext> whisper_load_model();

// Whether the slot is filled.
bool whisper_model_loaded();

// Test seam: while alive, the process's slot is replaced by an empty one (the model a test
// loads is released at its end).
class ScopedModelSlot {
 public:
  ScopedModelSlot();
  ~ScopedModelSlot();
  ScopedModelSlot(const ScopedModelSlot&) = delete;
  ScopedModelSlot& operator=(const ScopedModelSlot&) = delete;

 private:
  ModelContext previous_;
};

// Where the CPU backends are looked for: "whisper-runtime" beside the program when it is
// there (an installed program), else the build tree's runtime folder.
fs::path whisper_backend_dir();

}  // namespace kivo::whisper
