/*
 * Puts the inference commands' log records under one category and computes the times and sizes
 * they carry.
 */
#include "commands/inference/inference_events.hpp"

#include <chrono>

#include "text/unicode_text.hpp"

namespace kivo::commands {

void inference_event(std::string_view event, const std::vector<startup::EventField>& fields) {
  startup::log_install_event("INFERENCE", event, fields);
}

// Fractions are cut off, so 1.9 ms gives 1, and a negative difference becomes 0 instead of
// wrapping to a huge unsigned number.
std::uint64_t millis_since(platform::SteadyTime start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(platform::steady_now() - start).count();
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

// Only lengths are logged, not the texts; "é" counts as one character although UTF-8 stores it in
// two bytes.
std::vector<startup::EventField> request_start_fields(const records::InferenceRequest& request,
                                                      const std::string& request_id, std::string_view mode) {
  return {{"request_id", request_id},
          {"mode", std::string(mode)},
          {"prompt_chars", std::to_string(text::code_point_count(request.prompt))},
          {"system_chars", std::to_string(text::code_point_count(request.system))},
          {"max_tokens", std::to_string(request.maxTokens)},
          {"has_image", flag_text(request.imageB64.has_value())}};
}

}  // namespace kivo::commands
