/*
 * Loads the Kokoro model and its voices into one shared state and serves both from there.
 * load_kokoro fills the state; tts_session and voice_style_vector only read it and fail when it is
 * empty, so a caller loads first, then takes the session and a style row for its utterance.
 * Functions that use the state from outside lock its mutex themselves, while the helpers ending in
 * _locked expect the caller to hold it.
 */
#include "models/tts/kokoro.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <fmt/format.h>

#include "models/tts/onnx_runtime.hpp"
#include "platform/env_write.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process_info.hpp"
#include "storage/data_dirs.hpp"

namespace kivo::models::tts {

KokoroStateCell& KOKORO_STATE = *new KokoroStateCell();

namespace {

namespace fs = std::filesystem;
using Paths = std::pair<fs::path, fs::path>;

// Rows count from 0, so a voice that serves every length holds 510 rows of 256 floats, 130560 in
// all.
constexpr std::size_t kLastRow = 509;

// The longest list fills all 13 places; shorter ones end in empty views, which
// default_voice_for_lang skips.
struct VoiceRow {
  std::string_view voice;
  std::array<std::string_view, 13> langs;
};

constexpr std::array<VoiceRow, 10> kDefaultVoices{{
    {"af_heart", {"en"}},
    {"em_alex", {"es", "tl", "mg", "id", "jw"}},
    {"ff_siwis", {"fr"}},
    {"jm_kumo", {"ja"}},
    {"zm_yunjian", {"zh", "ko", "th", "vi", "km", "my"}},
    {"hm_omega", {"hi", "ar", "ur", "fa", "ps", "ku", "he", "bn", "mr", "ta", "te", "am", "so"}},
    {"im_nicola", {"it", "la", "tr"}},
    {"pm_alex", {"pt"}},
    {"bm_george", {"de", "nl", "ru", "uk", "pl"}},
    {"am_adam", {"sw", "ha", "ig", "yo", "zu", "xh"}},
}};

bool exists_on_disk(const fs::path& path) { return platform::path_exists(path); }

// Step 5 of a load: decided once for the process, under KOKORO_STATE.
const std::string& ort_library_locked() {
  // The choice outlives a failed load: the next try opens the same library without reading the
  // environment again.
  if (!KOKORO_STATE.ort_library_decided) {
    const OrtLibraryChoice choice =
        choose_ort_library(platform::read_env(kOrtLibraryVariable), platform::current_exe_path(), &exists_on_disk);
    if (choice.set_variable) {
      log::info(kKokoroLogTarget, "[kokoro] Setting {} \u2192 {}", kOrtLibraryVariable, choice.library);
      (void)platform::set_env(kOrtLibraryVariable, choice.library);
    }
    // Kept whether or not setting the variable worked, since load_locked opens the library by this
    // string and not by the environment.
    KOKORO_STATE.ort_library = choice.library;
    KOKORO_STATE.ort_library_decided = true;
  }
  // The reference points into the shared state, so it may be used only while the lock is held.
  return *KOKORO_STATE.ort_library;
}

// The caller holds KOKORO_STATE.mutex, which is not recursive, so nothing called from here may
// lock it again.
Result<Paths> load_locked() {
  if (KOKORO_STATE.state && KOKORO_STATE.state->loaded) {
    return Paths{KOKORO_STATE.state->model_path, KOKORO_STATE.state->voices_path};
  }
  const fs::path models = storage::models_dir();
  const fs::path model_path = models / kKokoroModelFile;
  const fs::path voices_path = models / kKokoroVoicesFile;
  // Both files are checked before the runtime is touched, so a missing file neither opens the
  // library nor fixes the choice of it.
  if (!platform::path_exists(model_path)) return fail("Kokoro ONNX model not found");
  if (!platform::path_exists(voices_path)) return fail("Kokoro voices file not found");
  log::info(kKokoroLogTarget, "Loading Kokoro TTS model: {}", model_path.string());

  auto runtime = open_onnx_runtime(ort_library_locked());
  if (!runtime) return fail(std::move(runtime.error()));
  auto session = KokoroSession::open(**runtime, model_path);
  if (!session) return fail(std::move(session.error()));
  auto voices = read_voices_npz(voices_path);
  if (!voices) return fail(std::move(voices.error()));
  log::info(kKokoroLogTarget, "Parsed {} voices from {}", voices->size(), voices_path.string());

  // The only write of the loaded model, made after every step has succeeded. An earlier return
  // leaves the state as it was, and the session and voices made so far are freed.
  KOKORO_STATE.state = KokoroState{model_path, voices_path, std::move(*session), std::move(*voices), true};
  log::info(kKokoroLogTarget, "Kokoro TTS model loaded successfully");
  return Paths{model_path, voices_path};
}

std::string available_voices(const VoiceMap& voices) {
  std::string list = "[";
  std::size_t listed = 0;
  for (const auto& [name, values] : voices) {
    if (listed == 5) break;
    if (listed++ > 0) list += ", ";
    list += '"' + name + '"';
  }
  return list + "]";
}

}  // namespace

OrtLibraryChoice choose_ort_library(const platform::EnvVar& variable, const Result<fs::path, platform::OsError>& exe,
                                    bool (*exists)(const fs::path&)) {
  if (variable.present && variable.valid_utf8) return {variable.value, false};
  if (exe) {
    // A program path without a folder part is taken as lying in the current directory.
    const fs::path folder = exe->has_parent_path() ? exe->parent_path() : fs::path(".");
    const fs::path candidate = folder / "runtime" / kOrtLibraryName;
    if (exists(candidate)) return {candidate.string(), true};
  }
  // A variable that is not text is still what the loader would read.
  if (variable.present) return {variable.value, false};
  return {std::string(kOrtLibraryName), false};
}

Result<Paths> load_kokoro() {
  std::lock_guard lock(KOKORO_STATE.mutex);
  // The guard stands outside the try block, so the lock is still held while an exception is turned
  // into text and is released on return.
  try {
    return load_locked();
  } catch (const std::exception& e) {
    return fail(std::string("Kokoro load failed: ") + e.what());
  } catch (...) {
    return fail("Kokoro load failed: unknown failure");
  }
}

Result<std::shared_ptr<KokoroSession>> tts_session() {
  std::lock_guard lock(KOKORO_STATE.mutex);
  if (!KOKORO_STATE.state) return fail("Kokoro model not loaded");
  // The caller shares ownership, so the session stays alive for a synthesis that runs without this
  // lock, even if the state is replaced meanwhile.
  return KOKORO_STATE.state->session;
}

Result<std::vector<float>> voice_style_vector(std::string_view voice, std::size_t n) {
  std::lock_guard lock(KOKORO_STATE.mutex);
  try {
    if (!KOKORO_STATE.state) return fail("Kokoro model not loaded");
    const VoiceMap& voices = KOKORO_STATE.state->voices;
    const auto it = voices.find(std::string(voice));
    if (it == voices.end()) {
      return fail("Voice '" + std::string(voice) + "' not found. Available: " + available_voices(voices));
    }
    const std::vector<float>& floats = it->second;
    // For n = 12 the row starts at float 3072 and 3328 floats are needed. For n = 600 row 509 is
    // used, from 130304 to 130560.
    const std::size_t row = std::min(n, kLastRow);
    const std::size_t needed = row * kStyleWidth + kStyleWidth;
    // Only the row asked for has to be there: a voice with fewer rows still serves short
    // utterances.
    if (floats.size() < needed) {
      return fail(fmt::format("Voice data too short: {} floats, need index {}", floats.size(), needed));
    }
    const auto first = floats.begin() + static_cast<std::ptrdiff_t>(row * kStyleWidth);
    return std::vector<float>(first, first + static_cast<std::ptrdiff_t>(kStyleWidth));
  } catch (const std::exception& e) {
    return fail(std::string("Voice style failed: ") + e.what());
  }
}

bool kokoro_loaded() {
  std::lock_guard lock(KOKORO_STATE.mutex);
  return KOKORO_STATE.state && KOKORO_STATE.state->loaded;
}

std::unordered_map<std::string, std::string> default_voice_for_lang() {
  std::unordered_map<std::string, std::string> table;
  for (const VoiceRow& row : kDefaultVoices) {
    for (std::string_view lang : row.langs) {
      if (!lang.empty()) table.emplace(lang, row.voice);
    }
  }
  return table;
}

ScopedKokoroState::ScopedKokoroState() {
  std::lock_guard lock(KOKORO_STATE.mutex);
  // std::exchange leaves the optional empty; a plain move would leave it holding a moved-from
  // state that still counts as loaded.
  state_ = std::exchange(KOKORO_STATE.state, std::nullopt);
  ort_library_ = std::exchange(KOKORO_STATE.ort_library, std::nullopt);
  ort_library_decided_ = std::exchange(KOKORO_STATE.ort_library_decided, false);
}

ScopedKokoroState::~ScopedKokoroState() {
  std::lock_guard lock(KOKORO_STATE.mutex);
  // Drops whatever was loaded in the meantime. Nested objects must therefore end in reverse order,
  // or an older state would be put back too late.
  KOKORO_STATE.state = std::move(state_);
  KOKORO_STATE.ort_library = std::move(ort_library_);
  KOKORO_STATE.ort_library_decided = ort_library_decided_;
}

}  // namespace kivo::models::tts
