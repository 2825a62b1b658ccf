// inference_stream: one streamed answer of the language-model service, for the desktop
// command of the same name (an asynchronous command: it runs on the application's task pool).
// After the onboarding gate and the readiness check it opens its own WebSocket to
// ws://127.0.0.1:8000/inference/ws (Authorization "Bearer " and the service token), sends
// the request as one snake_case text frame, and forwards every token frame as the desktop
// event "inference-token" {request_id, seq, token} the moment it arrives; after the done
// frame one more event {done: true, model, request_id, token: ""}, and the result
// {"model", "status": "complete"}. The request id is always this call's own
// (request_id.hpp), never the one the service echoes. It never starts the service, sets no
// time limit of its own, and writes request_start, then request_rejected, request_failed or
// request_complete to the event log (category INFERENCE) with its timings.
//
// Blocking on the calling thread (a task-pool worker); calls may run side by side, each with
// its own connection.
#pragma once

#include "json/json_value.hpp"
#include "platform/result.hpp"
#include "records/inference_request.hpp"
#include "runtime/app_handle.hpp"

namespace kivo::commands {

// Errors: the onboarding text; the readiness check's texts (or "Model readiness check failed: "
// and why the check itself failed); "Inference WebSocket request setup failed: ",
// "Inference WebSocket authorization setup failed: ", "Inference WebSocket connect failed: ",
// "Inference WebSocket request send failed: " with the client's reason; the service's error
// frame text unchanged; "The local model response was interrupted after N tokens. Please
// retry."; "The local model connection closed before completion after N tokens. Please
// retry."; "The local model completed without producing a response."
Result<json::Value> run_inference_stream(runtime::AppHandle& app, const records::InferenceRequest& request);

}  // namespace kivo::commands
