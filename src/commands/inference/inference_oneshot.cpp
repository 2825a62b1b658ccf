/*
 * Performs single HTTP exchanges with the local model service and turns each answer into JSON or a
 * completion record. The status and stop calls first pass service_may_get_token and settle for a
 * fixed answer when it refuses or nothing usable comes back. inference_complete instead goes
 * through the onboarding flag and the readiness check, and reports failures to its caller. It also
 * calls inference_stop when its own exchange breaks. The one piece of shared state is the time
 * limit for completions, an atomic that ScopedCompleteLimit swaps and restores.
 */
#include "commands/inference/inference_oneshot.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "commands/inference/inference_events.hpp"
#include "commands/inference/request_id.hpp"
#include "commands/inference/service_request.hpp"
#include "commands/setup/onboarding.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "models/health.hpp"
#include "models/inference_sidecar/loopback_http.hpp"
#include "models/inference_sidecar/service_health.hpp"
#include "models/inference_sidecar/supervisor.hpp"

namespace kivo::commands {
namespace {

using namespace std::chrono_literals;
using models::LoopbackHttpClient;

std::string service_url(std::string_view path) { return models::inference_base_url() + std::string(path); }

// Whether a request with the token may go to port 8000 now: our service by its answer and by
// the holder of the port (another holder also clears the ready mark).
bool service_may_get_token() {
  // The health answer is asked first; if it is not ours, the second check does not run. The result
  // is not remembered, so each call notices a service that was replaced since the last one.
  return models::probe_inference_health().ours() && models::require_own_inference_listener().has_value();
}

// The service's JSON answer to a request that carries the token, or none: nothing answered,
// the body is not JSON, or what holds the port is not our service (it gets no token).
std::optional<json::Value> ask_with_token(std::string_view path, bool post) {
  if (!service_may_get_token()) return std::nullopt;
  LoopbackHttpClient client(2s);
  const std::string token = models::sidecar_token_or_empty();
  auto answer = post ? client.post(service_url(path), std::nullopt, token) : client.get(service_url(path), token);
  // The HTTP status is not looked at: an error answer with a JSON body is returned like any other.
  if (!answer) return std::nullopt;
  auto parsed = json::parse(answer->body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Milliseconds, so 120 s by default. Each completion reads it once when it builds its client, so a
// later change does not affect an exchange already running.
std::atomic<std::int64_t> g_complete_limit_ms{120'000};

// Gives null both for a missing key and for a value that is not an object. The pointer leads into
// `value`, which must outlive it.
const json::Value* member(const json::Value& value, std::string_view key) {
  const json::Object* object = value.as_object();
  return object ? object->find(key) : nullptr;
}

}  // namespace

json::Value list_models() {
  const models::InferenceHealth health = models::probe_inference_health();
  // The body is dereferenced only when the answer is ours. The reply is held in a local because
  // the two pointers below lead into it.
  const json::Value reply = health.ours() ? *health.body : json::Value(json::Object());
  const json::Value* model = member(reply, "model");
  const json::Value* ready = member(reply, "ready");
  json::Object entry;
  // A member of the wrong type counts as missing: {"model":5,"ready":true} gives the id "none"
  // with loaded true.
  entry.set("id", model && model->as_string() ? *model->as_string() : std::string("none"));
  entry.set("loaded", ready && ready->as_bool() ? *ready->as_bool() : false);
  json::Object models;
  models.set("models", json::Array{json::Value(std::move(entry))});
  return models;
}

json::Value inference_queue_status() {
  if (auto status = ask_with_token("/inference/status", false)) return std::move(*status);
  json::Object fallback;
  fallback.set("active_model", "");
  fallback.set("busy", false);
  fallback.set("loading", false);
  fallback.set("model_loaded", false);
  return fallback;
}

json::Value inference_stop() {
  const platform::SteadyTime start = platform::steady_now();
  bool delivered = false;
  if (service_may_get_token()) {
    LoopbackHttpClient client(2s);
    auto answer = client.post(service_url("/inference/stop"), std::nullopt, models::sidecar_token_or_empty());
    // Only a 2xx answer counts as delivered; a refusal by the service is logged like no answer at
    // all. The logged time includes the checks made before sending.
    delivered = answer && answer->status >= 200 && answer->status <= 299;
  }
  inference_event("stop_requested", {{"delivered", flag_text(delivered)}, {"elapsed_ms", millis_text(start)}});
  json::Object stopped;
  stopped.set("stopped", true);
  return stopped;
}

// Each return after request_start has first logged one closing event, with the same normalized
// request_id, so a request can be followed through the log. A new early return has to keep this.
Result<records::InferenceCompleteResponse> inference_complete(const records::InferenceRequest& request) {
  const platform::SteadyTime start = platform::steady_now();
  const std::string request_id = normalize_request_id(request.requestId);
  inference_event("request_start", request_start_fields(request, request_id, "complete"));

  if (!setup::ONBOARDING_COMPLETE.load()) {
    inference_event("request_rejected", {{"request_id", request_id}, {"reason", "onboarding_incomplete"}});
    return fail(std::string(kOnboardingIncomplete));
  }

  // The event gets its own copy of the error text before the text is moved into the result, so the
  // log and the caller see the same words.
  const auto failed = [&](std::string_view stage, std::string error) -> Result<records::InferenceCompleteResponse> {
    inference_event("request_failed",
                    {{"request_id", request_id}, {"stage", std::string(stage)}, {"elapsed_ms", millis_text(start)},
                     {"error", error}});
    return fail(std::move(error));
  };

  const platform::SteadyTime readiness_start = platform::steady_now();
  if (Status ready = models::require_inference_ready(); !ready) return failed("readiness", std::move(ready.error()));
  const std::uint64_t readiness_ms = millis_since(readiness_start);

  LoopbackHttpClient client(std::chrono::milliseconds(g_complete_limit_ms.load()));
  auto answer = client.post(service_url("/inference/complete"), json::write_compact(one_shot_body(request)),
                            models::sidecar_token_or_empty());
  if (!answer) {
    // The service may be generating for a caller that is no longer there: that job is the
    // running one (the service runs one at a time and this call has not given it up before).
    (void)inference_stop();
    // The stop has already run by now, so elapsed_ms in this event includes its time on top of the
    // exchange's.
    return failed("http_or_decode", "Inference sidecar request failed: " + answer.error());
  }
  auto reply = json::parse(answer->body);
  if (!reply) return failed("http_or_decode", "Inference response parse failed: " + reply.error().text());
  // Tested before the text, so a reply that has both is a failure. An `error` that is not a
  // string, such as null, does not count as one.
  if (const json::Value* error = member(*reply, "error"); error && error->as_string()) {
    return failed("model", *error->as_string());
  }

  records::InferenceCompleteResponse completion;
  const json::Value* text = member(*reply, "text");
  const json::Value* tokens = member(*reply, "tokens_generated");
  const json::Value* model = member(*reply, "model");
  // Missing or mistyped members do not fail the call: the reply {} completes with an empty text, 0
  // tokens and the model "unknown".
  completion.text = text && text->as_string() ? *text->as_string() : std::string();
  completion.tokens_generated = tokens && tokens->as_u64() ? static_cast<std::uint32_t>(*tokens->as_u64()) : 0;
  completion.model = model && model->as_string() ? *model->as_string() : std::string("unknown");

  const std::uint64_t elapsed_ms = millis_since(start);
  // The time runs from the start of the call, so waiting for readiness lowers the rate: 50 tokens
  // in 2000 ms give 25.00 even if part of that was waiting. The minimum of 1 ms keeps the division
  // from being by zero.
  const double tokens_per_sec =
      completion.tokens_generated / (static_cast<double>(std::max<std::uint64_t>(elapsed_ms, 1)) / 1000.0);
  inference_event("request_complete", {{"request_id", request_id},
                                       {"mode", "complete"},
                                       {"readiness_ms", std::to_string(readiness_ms)},
                                       {"elapsed_ms", std::to_string(elapsed_ms)},
                                       {"tokens", std::to_string(completion.tokens_generated)},
                                       {"tokens_per_sec", fmt::format("{:.2f}", tokens_per_sec)},
                                       {"model", completion.model}});
  return completion;
}

// The old limit is fetched and replaced in one atomic step. Nested scopes must end in reverse
// order to restore it: 120000, then 50, then 10 goes back to 50 and then to 120000.
ScopedCompleteLimit::ScopedCompleteLimit(std::chrono::milliseconds limit)
    : previous_(g_complete_limit_ms.exchange(limit.count())) {}
ScopedCompleteLimit::~ScopedCompleteLimit() { g_complete_limit_ms.store(previous_.count()); }

}  // namespace kivo::commands
