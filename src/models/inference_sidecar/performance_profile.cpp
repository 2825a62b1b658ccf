/*
 * Stores the operator's low or high choice as one word on disk and reports it next to what the
 * running service says of itself. The reader and the setter share one normaliser, so both accept
 * the same spellings. A change writes the file first, then kills the managed child and clears the
 * shared flags; the next choice of a program reads the new word.
 */
#include "models/inference_sidecar/performance_profile.hpp"

#include <algorithm>
#include <filesystem>

#include "models/inference_sidecar/service_health.hpp"
#include "models/inference_sidecar/sidecar_program.hpp"
#include "models/inference_sidecar/sidecar_state.hpp"
#include "platform/files.hpp"
#include "platform/private_overwrite.hpp"
#include "storage/data_dirs.hpp"
#include "text/unicode_text.hpp"

namespace kivo::models {
namespace {

std::filesystem::path profile_path() { return storage::models_dir() / ".performance_profile"; }

std::string trimmed_ascii_lower(std::string_view text) {
  std::string value(text::trim_white_space(text));
  // Only A to Z are changed, whatever the locale; the bytes of multi-byte UTF-8 characters pass
  // through as they are.
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return value;
}

}  // namespace

std::string read_performance_profile() {
  auto content = platform::read_file(profile_path());
  if (!content || !text::is_valid_utf8(*content)) return "low";
  return trimmed_ascii_lower(*content) == "high" ? "high" : "low";
}

json::Value inference_performance_status() {
  const auto candidates = gpu_sidecar_candidates(sidecar_exe_dir_or_dot());
  const bool available =
      std::any_of(candidates.begin(), candidates.end(), [](const auto& path) { return platform::path_exists(path); });
  const json::Value health = inference_health_answer();
  const json::Object* answer = health.as_object();
  const json::Value* accelerated = answer ? answer->find("accelerated") : nullptr;
  const json::Value* tier = answer ? answer->find("performance_tier") : nullptr;

  json::Object status;
  // as_bool is empty for a value of another type, so a text in this field is reported as false.
  status.set("accelerated", accelerated && accelerated->as_bool() ? *accelerated->as_bool() : false);
  status.set("accelerator_available", available);
  status.set("active", tier && tier->as_string() ? *tier->as_string() : std::string("stopped"));
  status.set("requested", read_performance_profile());
  return status;
}

Result<json::Value> set_inference_performance(const std::string& profile) {
  const std::string value = trimmed_ascii_lower(profile);
  if (value != "high" && value != "low") return fail("Performance profile must be low or high");
  // The write comes first: when it fails, the function returns before the child is killed or a
  // flag is cleared.
  if (auto written = platform::overwrite_private_file(profile_path(), value); !written) {
    return fail("Could not save performance profile: " + written.error().text());
  }
  (void)kill_managed_inference_child();
  // Cleared even when no child was held, so a reused external service also has to pass
  // ensure_inference_sidecar again before require_inference_ready accepts it.
  INFERENCE_ACCELERATED.store(false);
  INFERENCE_READY.store(false);
  return inference_performance_status();
}

}  // namespace kivo::models
