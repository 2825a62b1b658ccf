#include "http/api/inference_routes.hpp"

#include "commands/inference/inference_oneshot.hpp"
#include "http/answers.hpp"
#include "http/api/blocking_work.hpp"
#include "http/api/field_session.hpp"
#include "http/api/generation_owners.hpp"
#include "json/json_value.hpp"

namespace kivo::http::api {
namespace {

boost::asio::awaitable<Reply> http_inference_health(RouteRequest&) {
  co_return json_value_response(co_await run_blocking([] { return commands::inference_queue_status(); }));
}

boost::asio::awaitable<Reply> http_inference_models(RouteRequest&) {
  co_return json_value_response(co_await run_blocking([] { return commands::list_models(); }));
}

// The service stops whatever runs; a device may stop only a generation of its own.
boost::asio::awaitable<Reply> http_inference_stop(RouteRequest& request) {
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  if (!has_running_generation(claims->client_id.value_or(""))) {
    json::Object untouched;
    untouched.set("stopped", false);
    co_return json_value_response(json::Value(std::move(untouched)));
  }
  co_return json_value_response(co_await run_blocking([] { return commands::inference_stop(); }));
}

}  // namespace

void add_inference_routes(RouteGroup& protected_group) {
  protected_group.add(Verb::get, "/inference/health", http_inference_health, Input::none);
  protected_group.add(Verb::get, "/inference/models", http_inference_models, Input::none);
  // Reads the claims: whose generation runs decides what a stop may end.
  protected_group.add(Verb::post, "/inference/stop", http_inference_stop);
}

}  // namespace kivo::http::api
