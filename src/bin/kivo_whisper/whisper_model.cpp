/*
 * Finds the model file, loads it and keeps it in one slot for the whole process.
 * whisper_load_model ties the steps together under the slot's mutex: it returns the filled slot,
 * or searches, loads and fills it. Callers get a shared_ptr copy, so a context lives until its
 * last holder lets go, even if the slot changes meanwhile.
 */
#include "bin/kivo_whisper/whisper_model.hpp"

#include <mutex>
#include <utility>

#include <ggml-backend.h>
#include <whisper.h>

#include "bin/kivo_whisper/whisper_lines.hpp"
#include "platform/files.hpp"
#include "storage/data_dirs.hpp"
#include "text/unicode_text.hpp"

namespace kivo::whisper {

namespace {

std::mutex g_slot_mutex;
ModelContext g_slot;  // filled once, never emptied

// Must run before a context is made, as the library needs a registered backend to compute on.
// call_once makes concurrent first callers wait until loading is done.
void load_backends() {
  static std::once_flag once;
  std::call_once(once, [] { ggml_backend_load_all_from_path(whisper_backend_dir().c_str()); });
}

}  // namespace

fs::path whisper_backend_dir() {
  const fs::path installed = storage::install_dir() / "whisper-runtime";
  if (platform::path_exists(installed)) return installed;
  return fs::path(KIVO_WHISPER_RUNTIME_DIR);
}

Result<fs::path> find_model_file(const fs::path& models_dir) {
  // With only "ggml-base.en.bin" and "ggml-tiny.bin" present, the first is returned, as it stands
  // earlier in the list.
  for (std::string_view name : kModelCandidates) {
    fs::path candidate = models_dir / name;
    if (platform::file_status(candidate)) return candidate;
  }
  return fail("No ggml-*.bin found in KIVO_MODELS_DIR");
}

Result<ModelContext> load_model_file(const fs::path& path) {
  load_backends();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  // The library takes UTF-8; a path that is not gets the empty text, which it cannot open.
  const std::string bytes = path.string();
  const std::string utf8 = text::is_valid_utf8(bytes) ? bytes : std::string();
  whisper_context* context = whisper_init_from_file_with_params_no_state(utf8.c_str(), params);
  if (context == nullptr) return fail("Whisper load failed: Failed to create a new whisper context.");
  // whisper_free runs when the last copy is dropped, on whichever thread that happens.
  return ModelContext(context, &whisper_free);
}

// A second caller during a load waits on the lock, then finds the slot filled, so the model is not
// loaded twice. A failure leaves the slot empty, and the next call searches again.
Result<ModelContext> whisper_load_model() {
  std::lock_guard lock(g_slot_mutex);
  if (g_slot) return g_slot;
  auto path = find_model_file(storage::models_dir());
  if (!path) return fail(std::move(path.error()));
  whisper_line("Loading model: " + path->string());
  auto context = load_model_file(*path);
  if (!context) return fail(std::move(context.error()));
  g_slot = std::move(*context);
  whisper_line("Model loaded OK");
  return g_slot;
}

bool whisper_model_loaded() {
  std::lock_guard lock(g_slot_mutex);
  return static_cast<bool>(g_slot);
}

ScopedModelSlot::ScopedModelSlot() {
  std::lock_guard lock(g_slot_mutex);
  previous_ = std::exchange(g_slot, nullptr);
}

// The assignment drops the slot's current model, which is freed here unless a caller still holds
// it.
ScopedModelSlot::~ScopedModelSlot() {
  std::lock_guard lock(g_slot_mutex);
  g_slot = std::move(previous_);
}

}  // namespace kivo::whisper
