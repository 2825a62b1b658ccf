/*
 * Sends a recording to the local speech-to-text service and turns its JSON answer into a
 * transcript. whisper_transcribe uses the shared WHISPER_READY flag to decide whether
 * ensure_whisper has to run, then posts the bytes with the service token. An answer carrying an
 * error text becomes a failure; any other JSON goes through read_listen_response, which fills gaps
 * with defaults.
 */
#include "models/whisper_sidecar/whisper_client.hpp"

#include <chrono>

#include "json/json_parse.hpp"
#include "models/inference_sidecar/loopback_http.hpp"
#include "models/inference_sidecar/supervisor.hpp"
#include "models/whisper_sidecar/whisper_supervisor.hpp"

namespace kivo::models {
namespace {

// Never fails: a body that is not an object, or a field that is absent or of another type, leaves
// the default in place. So {"text":"hi"} gives "hi", "en" and 0.
ListenResponse read_listen_response(const json::Value& body) {
  ListenResponse response{"", "en", 0.0f};
  const json::Object* object = body.as_object();
  if (object == nullptr) return response;
  if (const json::Value* text = object->find("text"); text && text->as_string()) response.text = *text->as_string();
  if (const json::Value* language = object->find("language"); language && language->as_string()) {
    response.language = *language->as_string();
  }
  if (const json::Value* duration = object->find("duration_seconds"); duration && duration->is_number()) {
    response.duration_seconds = static_cast<float>(*duration->as_f64());
  }
  return response;
}

}  // namespace

std::string whisper_listen_url(std::string_view language, bool fast) {
  return whisper_base_url() + "/listen?lang=" + LoopbackHttpClient::escape_query_value(language) +
         "&fast=" + (fast ? "true" : "false");
}

Result<ListenResponse> whisper_transcribe(std::string_view audio, std::string_view language, bool fast) {
  // The token and the recording go only to the service itself; one that is gone (or whose port
  // another program took) is started again.
  if (WHISPER_READY.load() && !whisper_listener_is_ours()) WHISPER_READY.store(false);
  // Used before the first request and again before the resend; it costs one atomic load while the
  // flag is set.
  auto ready = []() -> Status {
    if (WHISPER_READY.load()) return {};
    auto ensured = ensure_whisper();
    if (!ensured) return fail(std::move(ensured.error()));
    return {};
  };
  if (Status up = ready(); !up) return fail(std::move(up.error()));
  LoopbackHttpClient client(std::chrono::seconds(30));
  auto answer = client.post_bytes(whisper_listen_url(language, fast), audio, sidecar_token_or_empty());
  // Only a failure to connect is retried, and only once: nothing was sent then, so no recording is
  // processed twice. The flag has to be cleared first, or ready() would return at once without
  // calling ensure_whisper.
  if (!answer && answer.error().starts_with("Couldn't connect to server")) {
    WHISPER_READY.store(false);
    if (Status up = ready(); !up) return fail(std::move(up.error()));
    answer = client.post_bytes(whisper_listen_url(language, fast), audio, sidecar_token_or_empty());
  }
  if (!answer) return fail("Whisper request failed: " + answer.error());
  auto body = json::parse(answer->body);
  if (!body) return fail("Whisper response parse: " + body.error().text());
  if (const json::Object* object = body->as_object()) {
    // Looked at before the transcript, because read_listen_response would turn an error object
    // into an empty but successful result.
    if (const json::Value* error = object->find("error"); error && error->as_string()) return fail(*error->as_string());
  }
  return read_listen_response(*body);
}

}  // namespace kivo::models
