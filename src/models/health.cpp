#include "models/health.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "storage/data_dirs.hpp"
#include "text/unicode_text.hpp"

namespace kivo::models {

std::atomic<bool> INFERENCE_READY{false};

namespace {

constexpr std::array<std::string_view, 4> kSpeechToTextFiles = {"ggml-base.bin", "ggml-base.en.bin", "ggml-small.bin",
                                                                "ggml-tiny.bin"};

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower;
}

// A language-model file: extension exactly "gguf" (a capitalised one is another file), and
// not one of the projector files that sit beside a vision model.
bool is_language_model_file(std::string_view name) {
  const std::filesystem::path path{std::string(name)};
  if (path.extension() != ".gguf") return false;
  const std::string lower = ascii_lower(name);
  return lower.find("mmproj") == std::string::npos && lower.find("clip") == std::string::npos;
}

// The first qualifying entry in the order the folder lists them; a name that is not UTF-8
// still ends the search, but is reported as none.
std::optional<std::string> find_language_model(const std::filesystem::path& models) {
  auto status = platform::file_status(models);
  if (!status || !status->is_directory) return std::nullopt;
  auto listing = platform::list_directory(models);
  if (!listing) return std::nullopt;
  for (const platform::DirEntry& entry : *listing) {
    if (!is_language_model_file(entry.name)) continue;
    if (!text::is_valid_utf8(entry.name)) return std::nullopt;
    return entry.name;
  }
  return std::nullopt;
}

bool is_folder(const std::filesystem::path& path) {
  auto status = platform::file_status(path);
  return status && status->is_directory;
}

}  // namespace

HealthReport get_health(const std::filesystem::path& models) {
  std::optional<std::string> llm_model = find_language_model(models);
  const bool llm_ready = llm_model.has_value() && INFERENCE_READY.load();
  const bool tts_ready =
      platform::path_exists(models / "kokoro-v1.0.onnx") && platform::path_exists(models / "voices-v1.0.bin");
  const bool stt_ready = std::any_of(kSpeechToTextFiles.begin(), kSpeechToTextFiles.end(),
                                     [&](std::string_view name) { return platform::path_exists(models / name); });
  const bool translation_ready = is_folder(models / "nllb-200-distilled-600M-ct2");
  return records::make_health_response(text::utf8_with_replacement(models.string()), llm_ready, std::move(llm_model),
                                       tts_ready, stt_ready, translation_ready);
}

HealthReport get_health() { return get_health(storage::models_dir()); }

}  // namespace kivo::models
