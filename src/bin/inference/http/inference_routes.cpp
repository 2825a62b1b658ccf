/*
 * Answers the service's HTTP requests from one shared InferenceServiceState. Health, status, stop
 * and audit build their reply at once from that state, while the stream and one-shot routes first
 * read and check a body and then hand the work on. A streamed job goes through submit_stream_job
 * and its events are drained by the reply's own producer; a one-shot job claims busy, runs on a
 * blocking pool and gives busy back itself. The WebSocket route only checks the upgrade and leaves
 * the rest to ws_session.
 */
#include "bin/inference/http/inference_routes.hpp"

#include <memory>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "bin/inference/admission.hpp"
#include "bin/inference/audit.hpp"
#include "bin/inference/completion.hpp"
#include "bin/inference/http/request_records.hpp"
#include "bin/inference/http/sse_stream.hpp"
#include "bin/inference/http/ws_session.hpp"
#include "bin/inference/service_lines.hpp"
#include "bin/inference/tier.hpp"
#include "bin/service/blocking_work.hpp"
#include "bin/service/service_body.hpp"
#include "http/answers.hpp"

namespace kivo::inference {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Wraps a finished reply as the awaitable a route returns. The argument is evaluated at the call,
// so the handler has already run by then; the by-value parameter keeps the reply in the
// coroutine's own frame.
asio::awaitable<http::Reply> ready(http::Reply reply) { co_return reply; }

http::Reply status_only(unsigned status) {
  http::Reply reply;
  reply.response.result(static_cast<bhttp::status>(status));
  return reply;
}

json::Value object_of(json::Object::Members members) {
  return json::Value(json::Object::from_members(std::move(members)));
}

// An empty value passes, since no byte in it fails; 127 and everything above do not.
bool is_header_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

// Both flags are needed. /health shows the result as `ready` and /inference/status as
// `model_loaded`, so the latter stays false while a loaded model still waits for its worker.
bool service_ready(const InferenceServiceState& state) { return state.model_loaded() && state.worker_ready.load(); }

http::Reply health_handler(const InferenceServiceState& state) {
  return http::json_value_response(object_of({
      {"accelerated", json::Value(service_accelerated())},
      {"busy", json::Value(state.busy.load())},
      {"model", json::Value(state.active_model_name())},
      {"performance_tier", json::Value(tier_values(active_tier()).health_name)},
      {"ready", json::Value(service_ready(state))},
      {"service", json::Value("kivo_inference")},
      {"vision", json::Value(state.vision_ready.load())},
  }));
}

http::Reply status_handler(const InferenceServiceState& state) {
  // Busy is tested first, so a free service shows idle whatever the token counter holds. While
  // busy, 0 tokens gives prefill and 1 or more gives generating.
  const char* phase = !state.busy.load() ? "idle" : state.generated_tokens.load() == 0 ? "prefill" : "generating";
  return http::json_value_response(object_of({
      {"active_model", json::Value(state.active_model_name())},
      {"busy", json::Value(state.busy.load())},
      {"first_token_ms", json::Value(state.first_token_ms.load())},
      {"generated_tokens", json::Value(state.generated_tokens.load())},
      {"model_loaded", json::Value(service_ready(state))},
      {"phase", json::Value(phase)},
  }));
}

// Answers true also when nothing is running, and does not wait for a running job to end. A job
// that claims busy later begins a new generation, so this stop does not reach it.
http::Reply stop_handler(InferenceServiceState& state) {
  state.request_stop();
  write_service_line(std::string(kServiceTag) + "Stop requested");
  return http::json_value_response(object_of({{"stopped", json::Value(true)}}));
}

http::Reply audit_handler(const InferenceServiceState& state) {
  // The copy is taken under the ring's lock; the answer is built after it is released.
  std::vector<AuditRecord> records = audit_snapshot(state);
  return http::json_value_response(object_of({{"recent", audit_list_json(records)}}));
}

asio::awaitable<http::Reply> stream_handler(InferenceServiceState& state, http::RouteRequest& route) {
  auto request = service::read_service_body(route.request, &parse_request_body);
  if (!request) co_return std::move(request.error());
  std::string request_id = stream_request_id(route.request.message);
  auto admitted = submit_stream_job(state, std::move(*request), request_id);
  // Admission comes before the 200 and the event-stream headers, so a refusal can still go out
  // under its own status.
  if (!admitted) co_return status_only(admitted.error());

  http::Reply reply;
  reply.response.result(bhttp::status::ok);
  reply.response.set(bhttp::field::content_type, "text/event-stream");
  reply.response.set(bhttp::field::cache_control, "no-cache");
  // The producer is copied with the reply; the receiver it drains is one.
  auto events = std::make_shared<Admitted>(std::move(*admitted));
  // sse_event_stream takes the receiver by reference, so a share of `events` must live until the
  // body has ended. The id is passed as a copy and goes into each event document, the same id the
  // job was submitted with.
  reply.stream = [events, request_id = std::move(request_id)](http::BodyWriter& out) {
    return sse_event_stream(request_id, events->model, events->events, out);
  };
  co_return reply;
}

asio::awaitable<http::Reply> complete_handler(InferenceServiceState& state, http::RouteRequest& route) {
  auto request = service::read_service_body(route.request, &parse_request_body);
  if (!request) co_return std::move(request.error());
  if (!model_id_accepted(request->model_id)) co_return http::json_error_with_message(400, "unsupported model_id");
  // Claimed after the other checks: a refusal above has nothing to release, and a malformed
  // request gets its own error even while another job runs.
  if (!claim_busy(state)) co_return http::json_error_with_message(409, "busy");

  // Busy is released by the job, not by the connection: also when the client has gone.
  // (The work and its task are named before they are awaited: a temporary in a co_await
  // expression is not always carried over whole into the coroutine by the compiler.)
  auto work = [&state, request = std::move(*request)]() mutable {
    // The destructor runs after the result has been built, and also when relay_complete_job
    // throws, so busy stays taken exactly as long as the relay is at work.
    struct ReleaseBusy {
      InferenceServiceState& state;
      ~ReleaseBusy() { release_busy(state); }
    } release{state};
    return relay_complete_job(state, std::move(request));
  };
  auto relaying = service::run_blocking(std::move(work));
  auto relayed = co_await std::move(relaying);
  // A failure of the pool task takes the same `error` form as the relay's own errors, so
  // complete_status can judge both by their text.
  json::Value result = relayed ? std::move(*relayed) : object_of({{"error", json::Value("task: " + relayed.error())}});
  co_return http::json_value_response(result, complete_status(result));
}

http::Reply ws_upgrade_handler(InferenceServiceState& state, const http::RouteRequest& route) {
  // A refusal goes out as a plain HTTP answer. Otherwise the reply carries just the upgrade
  // callback, which starts the session with its default time limits once it is given the socket.
  if (auto refused = check_inference_ws_upgrade(route.request.message)) return std::move(*refused);
  http::Reply reply;
  reply.upgrade = [&state](std::shared_ptr<http::WebSocket> socket) { return ws_session(std::move(socket), state); };
  return reply;
}

}  // namespace

std::string stream_request_id(const http::RequestMessage& message) {
  const auto it = message.find("x-request-id");
  if (it == message.end()) return "unknown";
  const std::string_view value(it->value().data(), it->value().size());
  if (!is_header_text(value)) return "unknown";
  return std::string(value);
}

int complete_status(const json::Value& result) {
  // Each lookup passes a null on, so a result that is no object, has no `error` or holds one that
  // is not text ends as 200. "model not loaded" gives 503, "inference worker stopped" gives 500.
  const json::Object* object = result.as_object();
  const json::Value* error = object ? object->find("error") : nullptr;
  const std::string* text = error ? error->as_string() : nullptr;
  if (text == nullptr) return 200;
  if (text->find("not loaded") != std::string::npos || text->find("not ready") != std::string::npos) return 503;
  return 500;
}

// The handlers are plain lambdas over the state's address: their captures live in the route
// table, which outlives every request.
http::RouteGroup inference_routes(InferenceServiceState& state) {
  InferenceServiceState* s = &state;
  http::RouteGroup routes;
  routes.add(http::Verb::get, "/health", [s](http::RouteRequest&) { return ready(health_handler(*s)); },
             http::Input::none);
  routes.add(http::Verb::get, "/inference/status", [s](http::RouteRequest&) { return ready(status_handler(*s)); },
             http::Input::none);
  routes.add(http::Verb::post, "/inference/stop", [s](http::RouteRequest&) { return ready(stop_handler(*s)); },
             http::Input::none);
  routes.add(http::Verb::post, "/inference/stream",
             [s](http::RouteRequest& route) { return stream_handler(*s, route); });
  routes.add(http::Verb::get, "/inference/ws",
             [s](http::RouteRequest& route) { return ready(ws_upgrade_handler(*s, route)); });
  routes.add(http::Verb::post, "/inference/complete",
             [s](http::RouteRequest& route) { return complete_handler(*s, route); });
  routes.add(http::Verb::get, "/inference/audit", [s](http::RouteRequest&) { return ready(audit_handler(*s)); },
             http::Input::none);
  return routes;
}

}  // namespace kivo::inference
