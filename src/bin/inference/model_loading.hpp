// Start-up of the model: the runtime's backends, the model and projector discovery, the model
// itself, and the worker thread with its warm-up. Called on the thread that starts the
// service, before the port opens; lines go to standard error (service_lines.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "bin/inference/runtime_plan.hpp"
#include "bin/inference/service_state.hpp"
#include "platform/result.hpp"

namespace kivo::inference {

// Loads every backend library of the runtime folder (the CPU backends are not linked). Call
// once, before the first model loads. Fails when no compute device could be loaded.
Status load_backends(const std::filesystem::path& runtime_dir);

// The runtime folder of the program: runtime_folder_name() beside its own executable.
Result<std::filesystem::path> program_runtime_dir();

// The start-up pre-check: some entry (file or folder) whose extension is exactly "gguf".
// False also when the folder cannot be listed.
bool models_dir_has_gguf(const std::filesystem::path& models_dir);

// The rules of discovery, by file name (the first qualifying entry in listing order is taken):
// a model file has the extension "gguf" and a lower-cased name containing "medgemma" and
// neither "mmproj" nor "clip"; a projector file has the extension "gguf" and a lower-cased
// name containing "mmproj" or "clip".
bool is_model_file_name(const std::string& name);
bool is_projector_file_name(const std::string& name);

// Finds and loads the model, then the projector when one is found (vision ready is set when
// it loads; a projector that fails leaves the service text-only), starts the worker
// "kivo-inference-worker" and waits, without a time limit, until its warm-up has finished.
// An error text ends the program with exit code 3.
Status load_inference_model(InferenceServiceState& state, const std::filesystem::path& models_dir);

}  // namespace kivo::inference
