/*
 * Brings the service up step by step on the calling thread and then serves until the listener
 * ends. Each step that fails prints a tagged line and returns its own exit code, so the routes are
 * built only over a state whose model has loaded.
 */
#include "bin/inference/http/serve_inference.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include "bin/inference/http/inference_routes.hpp"
#include "bin/inference/model_loading.hpp"
#include "bin/inference/runtime_plan.hpp"
#include "bin/inference/service_lines.hpp"
#include "bin/inference/service_state.hpp"
#include "bin/service/service_listener.hpp"
#include "bin/service/service_port.hpp"
#include "bin/service/service_router.hpp"
#include "bin/service/sidecar_auth.hpp"
#include "storage/data_dirs.hpp"
#include "text/unicode_text.hpp"

namespace kivo::inference {

namespace {

void tagged_line(std::string_view text) { write_service_line(std::string(kInferenceIdentity.tag) + std::string(text)); }

// The backends come first because the model is loaded through them. The first failure is returned
// unchanged, and serve_inference prints its text.
Status load_runtime_and_model(InferenceServiceState& state, const std::filesystem::path& models_dir) {
  auto runtime_dir = program_runtime_dir();
  if (!runtime_dir) return fail(std::move(runtime_dir.error()));
  if (auto loaded = load_backends(*runtime_dir); !loaded) return loaded;
  return load_inference_model(state, models_dir);
}

}  // namespace

int serve_inference() {
  const std::string port_text = service::service_port_text(kInferenceIdentity);
  write_service_line(runtime_plan_line(current_runtime_plan()));

  const std::filesystem::path models_dir = storage::models_dir();
  // For messages only; the folder is opened through the path itself, so replaced bytes cannot lead
  // to a different folder.
  const std::string models_text = text::utf8_with_replacement(models_dir.string());
  if (!models_dir_has_gguf(models_dir)) {
    tagged_line("No .gguf model found in " + models_text);
    return 2;
  }
  // The route handlers keep this object's address, so it has to outlive the listener started
  // below.
  InferenceServiceState& state = service_state();
  if (auto loaded = load_runtime_and_model(state, models_dir); !loaded) {
    tagged_line("Model startup contract failed: " + loaded.error());
    return 3;
  }

  http::Handler handler =
      service::build_service_handler(inference_routes(state), std::make_shared<service::SidecarTokenCache>());
  return service::run_service_listener(kInferenceIdentity, port_text, std::move(handler),
                                       service::service_server_options(), 0, &write_service_line);
}

}  // namespace kivo::inference
