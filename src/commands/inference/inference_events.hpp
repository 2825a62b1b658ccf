// The event-log records the language-model commands share (category INFERENCE), and the
// figures they put in them. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/steady_clock.hpp"
#include "records/inference_request.hpp"
#include "startup/event_log.hpp"

namespace kivo::commands {

inline constexpr std::string_view kOnboardingIncomplete =
    "Please complete the setup wizard first \u2014 models have not been downloaded yet.";

void inference_event(std::string_view event, const std::vector<startup::EventField>& fields);

// Whole milliseconds since `start` on the monotonic clock.
std::uint64_t millis_since(platform::SteadyTime start);
inline std::string millis_text(platform::SteadyTime start) { return std::to_string(millis_since(start)); }

inline std::string flag_text(bool value) { return value ? "true" : "false"; }

// request_start's fields up to has_image: request_id, mode, prompt_chars, system_chars (in
// Unicode scalar values), max_tokens, has_image.
std::vector<startup::EventField> request_start_fields(const records::InferenceRequest& request,
                                                      const std::string& request_id, std::string_view mode);

}  // namespace kivo::commands
