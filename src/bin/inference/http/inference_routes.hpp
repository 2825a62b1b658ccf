// The service's seven routes, in their table order, for one service state:
//   GET  /health            {"accelerated","busy","model","performance_tier","ready","service","vision"}
//   GET  /inference/status  {"active_model","busy","first_token_ms","generated_tokens","model_loaded","phase"}
//   POST /inference/stop    stops the running generation; {"stopped":true}
//   POST /inference/stream  server-sent events (sse_stream.hpp), or a bare 400, 429 or 503
//   GET  /inference/ws      the WebSocket session (ws_session.hpp)
//   POST /inference/complete  the whole answer as one document; 400, 409, 500 or 503 with
//                           {"error":...} otherwise
//   GET  /inference/audit   {"recent":[the audit ring, oldest first]}
// JSON answers are compact with their keys in ascending byte order. The handlers keep no
// state of their own; the state must outlive every request.
#pragma once

#include <string>
#include <string_view>

#include "bin/inference/service_state.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "json/json_value.hpp"

namespace kivo::inference {

http::RouteGroup inference_routes(InferenceServiceState& state);

// The id of a streamed request: the first x-request-id header as sent (untrimmed, possibly
// empty), or "unknown" when it is absent or holds a byte other than tab or 32-126.
std::string stream_request_id(const http::RequestMessage& message);

// The status of a one-shot result: 200 without a text `error`; 503 when the text contains
// "not loaded" or "not ready"; 500 for any other.
int complete_status(const json::Value& result);

}  // namespace kivo::inference
