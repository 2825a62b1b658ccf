// The replies of the model commands, written as compact JSON text in declaration order for
// the command bridge: inference_complete, get_health and stt_listen. Where the HTTP API
// answers with the same records it converts them into values (sorted keys; a 32-bit float
// becomes the 64-bit float of the same value). The ward reply is ward_config.hpp's
// write_ward_config_reply.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "records/record_decl.hpp"

namespace kivo::records {

struct InferenceCompleteResponse {
  std::string text;
  std::uint32_t tokens_generated = 0;
  std::string model;  // as the language-model service reported it
  friend bool operator==(const InferenceCompleteResponse&, const InferenceCompleteResponse&) = default;
};

// Which models are present in the models directory and whether the language model is
// ready. `status` only restates `llm_ready`: make_health_response fills it, and the writers
// write it from `llm_ready`, so the two can never disagree on the wire.
struct HealthResponse {
  std::string status;  // "ready" or "waiting"
  std::string models_dir;
  bool llm_ready = false;  // a model file is present and the service is marked ready
  std::optional<std::string> llm_model;  // the model file found, none when none is
  bool tts_ready = false;
  bool stt_ready = false;
  bool translation_ready = false;
  friend bool operator==(const HealthResponse&, const HealthResponse&) = default;
};

struct TranscriptionResult {
  std::string text;
  std::string language;  // used or detected
  float duration_seconds = 0;
  friend bool operator==(const TranscriptionResult&, const TranscriptionResult&) = default;
};

template <>
struct Record<InferenceCompleteResponse> {
  static constexpr std::string_view name = "InferenceCompleteResponse";
  static constexpr auto fields = std::tuple{
      required("text", &InferenceCompleteResponse::text),
      required("tokens_generated", &InferenceCompleteResponse::tokens_generated),
      required("model", &InferenceCompleteResponse::model),
  };
};

template <>
struct Record<HealthResponse> {
  static constexpr std::string_view name = "HealthResponse";
  static constexpr auto fields = std::tuple{
      required("status", &HealthResponse::status),
      required("models_dir", &HealthResponse::models_dir),
      required("llm_ready", &HealthResponse::llm_ready),
      optional("llm_model", &HealthResponse::llm_model),
      required("tts_ready", &HealthResponse::tts_ready),
      required("stt_ready", &HealthResponse::stt_ready),
      required("translation_ready", &HealthResponse::translation_ready),
  };
};

template <>
struct Record<TranscriptionResult> {
  static constexpr std::string_view name = "TranscriptionResult";
  static constexpr auto fields = std::tuple{
      required("text", &TranscriptionResult::text),
      required("language", &TranscriptionResult::language),
      required("duration_seconds", &TranscriptionResult::duration_seconds),
  };
};

// "ready" when the language model is ready, otherwise "waiting".
std::string_view health_status(bool llm_ready);
HealthResponse make_health_response(std::string models_dir, bool llm_ready, std::optional<std::string> llm_model,
                                    bool tts_ready, bool stt_ready, bool translation_ready);

// The command replies; writing to memory does not fail. `llm_model` none is written null,
// a `duration_seconds` that is not finite null.
Result<std::string> write_inference_complete_response(InferenceCompleteResponse response);
Result<std::string> write_health_response(HealthResponse response);
Result<std::string> write_transcription_result(TranscriptionResult result);

// The HTTP forms, keys sorted.
json::Value health_response_to_value(HealthResponse response);
json::Value transcription_result_to_value(const TranscriptionResult& result);

}  // namespace kivo::records
