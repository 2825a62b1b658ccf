/*
 * Connects the ward and site-map operations to HTTP. Each handler takes what it needs from the
 * path, query or body, returns the reader's own reply if that fails, and then calls one command.
 * Reads check the command's result themselves and answer a failure with 503, while saves and the
 * delete hand the whole result to json_response. No state is kept here between requests.
 */
#include "http/api/ward_routes.hpp"

#include <utility>

#include "commands/logistics/site_map.hpp"
#include "commands/logistics/wards.hpp"
#include "http/answers.hpp"
#include "http/readers.hpp"
#include "json/json_value.hpp"
#include "records/query_records.hpp"
#include "records/ward_config.hpp"

namespace kivo::http::api {
namespace {

using boost::asio::awaitable;

// A store that does not read is 503 whatever words its reason holds.
awaitable<Reply> http_list_wards(RouteRequest&) {
  auto stored = commands::list_wards();
  if (!stored) co_return json_error_response(503, std::move(stored.error()));
  // With no wards stored the loop adds nothing and the answer is an empty array, not an error.
  json::Array wards;
  for (const records::WardConfig& ward : *stored) wards.push_back(records::ward_config_to_value(ward));
  co_return json_value_response(json::Value(std::move(wards)));
}

// The only error answered here after the query is read is a failed load; an unknown id comes back
// from the command as an ordinary ward.
awaitable<Reply> http_get_ward_config(RouteRequest& request) {
  auto params = read_query<records::WardConfigParams>(request);
  if (!params) co_return std::move(params.error());
  auto ward = commands::get_ward_config(params->id);
  if (!ward) co_return json_error_response(503, std::move(ward.error()));
  co_return json_value_response(records::ward_config_to_value(*ward));
}

// The query before the body: the ward is stored under the query's id, whatever the body's.
awaitable<Reply> http_save_ward_config(RouteRequest& request) {
  auto params = read_query<records::WardConfigParams>(request);
  if (!params) co_return std::move(params.error());
  auto ward = read_json_record(request.request, &records::read_ward_config);
  if (!ward) co_return std::move(ward.error());
  // With the query id "ward-2" and a body id "ward-7", ward-2 is written. A save without a query
  // id falls to "ward-1", the same default as the read.
  co_return json_response(commands::save_ward_config(std::move(*ward), params->id));
}

awaitable<Reply> http_delete_ward(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  co_return json_response(commands::delete_ward(*id));
}

awaitable<Reply> http_load_sitemap(RouteRequest&) {
  auto layout = commands::load_sitemap();
  if (!layout) co_return json_error_response(503, std::move(layout.error()));
  co_return json_value_response(*layout);
}

// Only a body that cannot be read as JSON is refused here; an array, a number or null goes on to
// the command like an object.
awaitable<Reply> http_save_sitemap(RouteRequest& request) {
  auto layout = read_json_body(request.request);
  if (!layout) co_return std::move(layout.error());
  co_return json_response(commands::save_sitemap(*layout));
}

}  // namespace

// Input::none marks the handlers that read neither query nor body. The GET of the ward config goes
// without it because it reads the query; the delete can have it since its id comes from the path.
void add_ward_routes(RouteGroup& protected_group) {
  protected_group.add(Verb::get, "/api/wards", http_list_wards, Input::none);
  protected_group.add(Verb::get, "/api/ward/config", http_get_ward_config);
  protected_group.add(Verb::post, "/api/ward/config", http_save_ward_config);
  protected_group.add(Verb::del, "/api/ward/{id}", http_delete_ward, Input::none);
  protected_group.add(Verb::get, "/api/sitemap", http_load_sitemap, Input::none);
  protected_group.add(Verb::post, "/api/sitemap", http_save_sitemap);
}

}  // namespace kivo::http::api
