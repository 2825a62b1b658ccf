/*
 * Builds the model command replies and writes them as JSON text or values. Both health writers
 * first pass the response through with_agreeing_status, so a caller's own `status` never reaches
 * the output.
 */
#include "records/model_replies.hpp"

#include "records/record_write.hpp"

namespace kivo::records {

namespace {

HealthResponse with_agreeing_status(HealthResponse response) {
  // A response holding "ready" with `llm_ready` false goes out as "waiting".
  response.status = health_status(response.llm_ready);
  return response;
}

}  // namespace

// The view points at string literals, so it stays valid for the whole run.
std::string_view health_status(bool llm_ready) { return llm_ready ? "ready" : "waiting"; }

HealthResponse make_health_response(std::string models_dir, bool llm_ready, std::optional<std::string> llm_model,
                                    bool tts_ready, bool stt_ready, bool translation_ready) {
  // Filled by position: the order must follow the members of HealthResponse, and swapping two of
  // the trailing bools would still compile.
  return HealthResponse{std::string(health_status(llm_ready)), std::move(models_dir), llm_ready, std::move(llm_model),
                        tts_ready, stt_ready, translation_ready};
}

Result<std::string> write_inference_complete_response(InferenceCompleteResponse response) {
  return record_to_json(response);
}

Result<std::string> write_health_response(HealthResponse response) {
  return record_to_json(with_agreeing_status(std::move(response)));
}

Result<std::string> write_transcription_result(TranscriptionResult result) { return record_to_json(result); }

json::Value health_response_to_value(HealthResponse response) {
  return record_to_value(with_agreeing_status(std::move(response)));
}

json::Value transcription_result_to_value(const TranscriptionResult& result) { return record_to_value(result); }

}  // namespace kivo::records
