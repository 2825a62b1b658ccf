// What the language-model service on 127.0.0.1:8000 says about itself on GET /health, asked
// through one client kept for the life of the process (INFERENCE_HEALTH_CLIENT: 2 s for the
// whole exchange, no service token: the service leaves /health open).
//
// A service is ours only when its answer names it: `service` "kivo_inference" or
// "kivo_inference_gpu". Anything else answering there (another program that took the port)
// is a foreign holder: it is never reused, and no token and no patient text go to it, so
// every check below that leads to a request with either requires the name.
// Blocking (at most about 2 s); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.hpp"

namespace kivo::models {

class LoopbackHttpClient;

// The same rule for any of the model services: GET `url` through `client`, no token; true
// only when an answer came, its whole body is JSON whose `service` is `service` and whose
// `ready` is the boolean true (the status code is not looked at). Nothing is logged.
bool named_service_ready(LoopbackHttpClient& client, const std::string& url, std::string_view service);

// "http://127.0.0.1:8000" and that followed by "/health".
std::string inference_base_url();
std::string inference_health_url();

struct InferenceHealth {
  bool answered_ok = false;         // an answer with a status from 200 to 299
  std::optional<json::Value> body;  // the answer's body when it is JSON, whatever the status
  bool ours() const;                // the body names one of our two services
  bool model_ready() const;         // ours, and its `ready` is the boolean true
  // How a foreign holder described itself, for the log: its `service` text, or
  // "no service name".
  std::string holder() const;
};

InferenceHealth probe_inference_health();

// A 2xx answer of any kind.
bool inference_health_ok();
// Our service, reporting `ready` true (the status code is not looked at).
bool inference_model_ready();
// The body of our service's answer, else an empty object (nothing answering, not JSON, or a
// foreign holder).
json::Value inference_health_answer();

}  // namespace kivo::models
