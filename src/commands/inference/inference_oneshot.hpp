// The language-model service's plain request/response operations, for the desktop commands
// of the same names and the HTTP routes /inference/models, /inference/health and
// /inference/stop. None of them starts the service; each builds its own client per call,
// keeps no state and takes no lock, and goes only to a service that names itself as ours
// (models/inference_sidecar/service_health.hpp) and holds the port as ours (the child this
// program started or a service program of this account, inference_listener_is_ours): the token
// never goes to a foreign holder, and one found there clears the service's ready flag.
//
//   list_models            GET /health, no token, 2 s: {"models":[{"id","loaded"}]}, one entry,
//                          {"id":"none","loaded":false} when nothing (of ours) answers.
//   inference_queue_status GET /inference/status with the token, 2 s: the service's JSON as
//                          it is, else {"active_model":"","busy":false,"loading":false,
//                          "model_loaded":false}.
//   inference_stop         POST /inference/stop with the token, 2 s: always {"stopped":true};
//                          the event stop_requested says whether it was delivered.
//   inference_complete     one prompt in, one answer out (POST /inference/complete, 120 s),
//                          after the onboarding gate and the readiness check; events
//                          request_start, then request_rejected, request_failed or
//                          request_complete. A call whose exchange fails after the request
//                          may have gone out (the limit passed, the connection dropped)
//                          first stops its job as inference_stop does (event stop_requested),
//                          so the generation does not run on to its cap holding the service
//                          busy and the caller's retry is not refused with "busy".
// Blocking; any thread.
#pragma once

#include <chrono>

#include "json/json_value.hpp"
#include "platform/result.hpp"
#include "records/inference_request.hpp"
#include "records/model_replies.hpp"

namespace kivo::commands {

json::Value list_models();
json::Value inference_queue_status();
json::Value inference_stop();

// Errors: "Please complete the setup wizard first — models have not been downloaded yet.";
// the readiness check's texts; "Inference sidecar request failed: " and the client's text;
// "Inference response parse failed: " and the parser's text; the service's own `error` text
// unchanged (e.g. "busy").
Result<records::InferenceCompleteResponse> inference_complete(const records::InferenceRequest& request);

// Test seam: while alive, inference_complete's exchange is bounded by `limit` in place of 120 s.
class ScopedCompleteLimit {
 public:
  explicit ScopedCompleteLimit(std::chrono::milliseconds limit);
  ~ScopedCompleteLimit();
  ScopedCompleteLimit(const ScopedCompleteLimit&) = delete;
  ScopedCompleteLimit& operator=(const ScopedCompleteLimit&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

}  // namespace kivo::commands
