/*
 * Serves the distribution status by running distribution_status on the blocking pool while the
 * request waits, then wrapping whatever it returns as JSON, with no error branch of its own.
 */
#include "http/api/distribution_routes.hpp"

#include "commands/distribution/distribution_commands.hpp"
#include "http/answers.hpp"
#include "http/api/blocking_work.hpp"

namespace kivo::http::api {
namespace {

boost::asio::awaitable<Reply> http_distribution_status(RouteRequest&) {
  co_return json_value_response(co_await run_blocking([] { return distribution::distribution_status(); }));
}

}  // namespace

void add_distribution_routes(RouteGroup& protected_group) {
  protected_group.add(Verb::get, "/api/distribution/status", http_distribution_status, Input::none);
}

}  // namespace kivo::http::api
