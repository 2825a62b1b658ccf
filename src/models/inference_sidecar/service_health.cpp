/*
 * Asks a service's health address over loopback HTTP and judges the JSON answer by its `service`
 * and `ready` fields. The yes-or-no helpers for the language model each make a fresh probe, so two
 * calls in a row may see different states. Code that needs several facts about one moment has to
 * keep a single InferenceHealth.
 */
#include "models/inference_sidecar/service_health.hpp"

#include <chrono>

#include <fmt/format.h>

#include "json/json_parse.hpp"
#include "models/inference_sidecar/loopback_http.hpp"
#include "models/inference_sidecar/sidecar_state.hpp"

namespace kivo::models {
namespace {

// Created on first use and never deleted, so no destructor runs at exit while another thread may
// still be probing.
LoopbackHttpClient& health_client() {
  static LoopbackHttpClient* client = new LoopbackHttpClient(std::chrono::seconds(2));
  return *client;
}

// The result points into `body`, which must outlive it.
const std::string* service_name(const json::Value& body) {
  const json::Object* object = body.as_object();
  const json::Value* service = object ? object->find("service") : nullptr;
  return service ? service->as_string() : nullptr;
}

}  // namespace

bool named_service_ready(LoopbackHttpClient& client, const std::string& url, std::string_view service) {
  auto answer = client.get(url);
  if (!answer) return false;
  auto body = json::parse(answer->body);
  if (!body) return false;
  const std::string* name = service_name(*body);
  if (name == nullptr || *name != service) return false;
  // as_object cannot be null here, because service_name has already found a name in that object.
  const json::Value* ready = body->as_object()->find("ready");
  return ready != nullptr && ready->as_bool() == std::optional<bool>(true);
}

std::string inference_base_url() { return fmt::format("http://127.0.0.1:{}", kInferencePort); }

std::string inference_health_url() { return inference_base_url() + "/health"; }

bool InferenceHealth::ours() const {
  if (!body) return false;
  const std::string* name = service_name(*body);
  return name && (*name == "kivo_inference" || *name == "kivo_inference_gpu");
}

bool InferenceHealth::model_ready() const {
  if (!ours()) return false;
  const json::Value* ready = body->as_object()->find("ready");
  return ready && ready->as_bool() == std::optional<bool>(true);
}

std::string InferenceHealth::holder() const {
  const std::string* name = body ? service_name(*body) : nullptr;
  return name ? *name : std::string("no service name");
}

InferenceHealth probe_inference_health() {
  InferenceHealth health;
  auto answer = health_client().get(inference_health_url());
  if (!answer) return health;
  // Status and body are recorded independently: a 503 with a JSON body leaves answered_ok false
  // but can still make ours() and model_ready() true.
  health.answered_ok = answer->status >= 200 && answer->status <= 299;
  if (auto parsed = json::parse(answer->body)) health.body = std::move(*parsed);
  return health;
}

bool inference_health_ok() { return probe_inference_health().answered_ok; }

bool inference_model_ready() { return probe_inference_health().model_ready(); }

json::Value inference_health_answer() {
  InferenceHealth health = probe_inference_health();
  if (!health.ours()) return json::Object();
  // ours() has proved that a body exists, and the local probe is not used again, so it can be
  // moved out.
  return std::move(*health.body);
}

}  // namespace kivo::models
