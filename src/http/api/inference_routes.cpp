#include "http/api/inference_routes.hpp"

#include "commands/inference/inference_oneshot.hpp"
#include "http/answers.hpp"
#include "http/api/blocking_work.hpp"

namespace kivo::http::api {
namespace {

boost::asio::awaitable<Reply> http_inference_health(RouteRequest&) {
  co_return json_value_response(co_await run_blocking([] { return commands::inference_queue_status(); }));
}

boost::asio::awaitable<Reply> http_inference_models(RouteRequest&) {
  co_return json_value_response(co_await run_blocking([] { return commands::list_models(); }));
}

boost::asio::awaitable<Reply> http_inference_stop(RouteRequest&) {
  co_return json_value_response(co_await run_blocking([] { return commands::inference_stop(); }));
}

}  // namespace

void add_inference_routes(RouteGroup& protected_group) {
  protected_group.add(Verb::get, "/inference/health", http_inference_health, Input::none);
  protected_group.add(Verb::get, "/inference/models", http_inference_models, Input::none);
  protected_group.add(Verb::post, "/inference/stop", http_inference_stop, Input::none);
}

}  // namespace kivo::http::api
