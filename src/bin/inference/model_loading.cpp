/*
 * Brings the model service up in a fixed order: compute backends, model, optional projector, then
 * the worker. load_backends has to run before load_inference_model, which picks files by name from
 * a directory listing and places what it loads in the shared service state. A failure to list the
 * folder, load the model or start the worker is returned to the caller, while a missing or failing
 * projector is only logged. The backend steps run once per process, whatever number of calls is
 * made.
 */
#include "bin/inference/model_loading.hpp"

#include <mutex>

#include <ggml-backend.h>
#include <llama.h>
#include <mtmd.h>

#include "bin/inference/llama_calls.hpp"
#include "bin/inference/service_lines.hpp"
#include "bin/inference/worker.hpp"
#include "platform/files.hpp"
#include "platform/process_info.hpp"
#include "text/unicode_text.hpp"

namespace kivo::inference {
namespace {

// The text after the last dot of the name; a name whose only dot leads it has none.
std::string_view extension_of(std::string_view name) {
  // Only the last dot counts, so "a.gguf.part" has the extension "part" and is not taken for a
  // model.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The comparison is exact: "x.GGUF" does not qualify, although the rest of the name is later
// matched without regard to case.
bool has_gguf_extension(std::string_view name) { return extension_of(name) == "gguf"; }

// File names can hold bytes that are not UTF-8; this form is for log lines, error texts and name
// matching, while files are opened by their unconverted name.
std::string lossy(std::string text) { return text::utf8_with_replacement(std::move(text)); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first entry, in listing order, that the rule accepts.
template <typename Rule>
std::optional<std::string> first_entry(const std::vector<platform::DirEntry>& entries, Rule rule) {
  for (const platform::DirEntry& entry : entries) {
    if (rule(entry.name)) return entry.name;
  }
  return std::nullopt;
}

void initialise_backend(InferenceServiceState& state) {
  static std::once_flag once;
  std::call_once(once, [] {
    install_runtime_log_sink();
    llama_backend_init();
  });
  // This stands outside the once-block so that each state passed in is marked, not just the first.
  state.mark_backend_ready();
}

// A projector that fails to load leaves the service text-only; start-up goes on either way.
void load_projector(InferenceServiceState& state, const std::filesystem::path& path, const llama_model* model) {
  const std::string path_text = path.string();
  write_service_line(std::string(kServiceTag) + "Loading vision mmproj: " + lossy(path_text));
  mtmd_context_params params = mtmd_context_params_default();
  params.use_gpu = tier_values(active_tier()).projector_on_gpu;
  const std::string passed = text::is_valid_utf8(path_text) ? path_text : std::string();
  (void)take_runtime_error("");
  // Stored error text was discarded just before, so a text found after a null result belongs to
  // this load and not to an earlier call.
  VisionContextPtr context(mtmd_init_from_file(passed.c_str(), model, params));
  if (!context) {
    write_service_line(std::string(kServiceTag) + "Vision mmproj failed (text-only mode): " +
                       take_runtime_error("the projector could not be loaded"));
    // Leaving here keeps the vision context and vision_ready untouched, and the caller goes on to
    // start the worker.
    return;
  }
  const bool supports = mtmd_support_vision(context.get());
  write_service_line(std::string(kServiceTag) + "Vision loaded (supports_vision=" + (supports ? "true" : "false") + ")");
  // A second context (the slot was set already) is freed here.
  (void)state.set_vision_context(std::move(context));
  (void)state.vision_ready.exchange(true);
}

}  // namespace

Status load_backends(const std::filesystem::path& runtime_dir) {
  // The first call decides the outcome: later calls return the same stored status, even for
  // another folder.
  static std::once_flag once;
  static Status loaded;
  std::call_once(once, [&] {
    install_runtime_log_sink();
    ggml_backend_load_all_from_path(runtime_dir.c_str());
    // The loading call returns nothing, so the device count is the only sign that a usable backend
    // was found.
    if (ggml_backend_dev_count() == 0) {
      loaded = fail("no compute backend could be loaded from " + lossy(runtime_dir.string()));
    }
  });
  return loaded;
}

Result<std::filesystem::path> program_runtime_dir() {
  auto exe = platform::current_exe_path();
  if (!exe) return fail("cannot find the program's own path: " + exe.error().text());
  return exe->parent_path() / std::string(runtime_folder_name());
}

bool models_dir_has_gguf(const std::filesystem::path& models_dir) {
  auto entries = platform::list_directory(models_dir);
  if (!entries) return false;
  for (const platform::DirEntry& entry : *entries) {
    if (has_gguf_extension(entry.name)) return true;
  }
  return false;
}

bool is_model_file_name(const std::string& name) {
  if (!has_gguf_extension(name)) return false;
  // The exclusions matter because a projector often carries the model's name too:
  // "medgemma-mmproj.gguf" contains "medgemma" but must be left to is_projector_file_name.
  const std::string lower = text::to_lower_full(lossy(name));
  return contains(lower, "medgemma") && !contains(lower, "mmproj") && !contains(lower, "clip");
}

bool is_projector_file_name(const std::string& name) {
  if (!has_gguf_extension(name)) return false;
  const std::string lower = text::to_lower_full(lossy(name));
  return contains(lower, "mmproj") || contains(lower, "clip");
}

Status load_inference_model(InferenceServiceState& state, const std::filesystem::path& models_dir) {
  auto entries = platform::list_directory(models_dir);
  if (!entries) return fail("read models dir: " + entries.error().text());
  const std::optional<std::string> model_name = first_entry(*entries, is_model_file_name);
  if (!model_name) return fail("No medgemma GGUF found in KIVO_MODELS_DIR");
  const std::filesystem::path model_path = models_dir / *model_name;
  write_service_line(std::string(kServiceTag) + "Loading model: " + lossy(model_path.string()));

  initialise_backend(state);
  llama_model_params params = llama_model_default_params();
  // Without a tier value the library's own default layer count stays in force.
  if (const std::optional<std::int32_t> layers = tier_values(active_tier()).gpu_layers) params.n_gpu_layers = *layers;
  (void)take_runtime_error("");
  llama_model* loaded = llama_model_load_from_file(model_path.c_str(), params);
  if (loaded == nullptr) {
    return fail("Llama load error: " + take_runtime_error("the model file could not be loaded"));
  }
  ModelHandle model = adopt_model(loaded);
  // The state takes a model once, so a second load into the same state ends here. The handle is
  // not moved yet, because the projector and the worker below still need it.
  if (!state.set_model(model)) return fail("Model state was initialized twice");
  (void)state.set_active_model_name(lossy(*model_name));
  write_service_line(std::string(kServiceTag) + "Model loaded OK");

  std::optional<std::string> projector;
  // The folder is listed afresh; if that fails, it counts as no projector found and start-up
  // continues with text only.
  if (auto again = platform::list_directory(models_dir)) projector = first_entry(*again, is_projector_file_name);
  if (!projector) {
    write_service_line(std::string(kServiceTag) + "No mmproj found \u2014 vision disabled (text-only mode)");
  } else {
    load_projector(state, models_dir / *projector, model.get());
  }

  write_service_line(std::string(kServiceTag) + "Warming up model...");
  // The worker comes last, so the projector's outcome is already in the state when it starts. The
  // handle can be moved now that load_projector has finished with the raw pointer.
  return start_inference_worker(state, std::move(model));
}

}  // namespace kivo::inference
