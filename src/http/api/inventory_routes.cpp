/*
 * Answers the stock requests by turning each into a call of one inventory operation and its result
 * into a JSON reply. A handler reads the parts of the request it needs one after another, and the
 * first that cannot be read ends it with that part's error as the reply, so an operation runs only
 * on input that was read in full. The handlers keep no state between requests. Consume and restock
 * share one body, which takes the operation as a function pointer, and add_inventory_routes binds
 * the handlers to their verbs and paths.
 */
#include "http/api/inventory_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "commands/logistics/inventory.hpp"
#include "commands/logistics/inventory_activity.hpp"
#include "commands/logistics/inventory_locations.hpp"
#include "http/answers.hpp"
#include "http/api/field_session.hpp"
#include "http/readers.hpp"
#include "json/json_value.hpp"
#include "records/inventory_records.hpp"
#include "records/query_records.hpp"

namespace kivo::http::api {
namespace {

using boost::asio::awaitable;
using records::InventoryItem;
using records::InventoryLocation;

using StockMove = Result<InventoryItem> (*)(std::string_view, std::int64_t, const std::optional<std::string>&);

awaitable<Reply> http_get_inventory(RouteRequest&) {
  auto stored = commands::get_inventory();
  // A store that cannot be read answers 503 with the operation's error, while an empty one goes on
  // and answers an empty array.
  if (!stored) co_return json_error_response(503, std::move(stored.error()));
  json::Array items;
  for (const InventoryItem& item : *stored) items.push_back(records::inventory_item_to_value(item));
  co_return json_value_response(json::Value(std::move(items)));
}

awaitable<Reply> http_add_inventory_item(RouteRequest& request) {
  auto item = read_json_record(request.request, &records::read_inventory_item_body);
  if (!item) co_return std::move(item.error());
  // The item is moved into the operation, so it must not be used after this call.
  co_return json_response(commands::add_inventory_item(std::move(*item)));
}

awaitable<Reply> http_delete_inventory_item(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  co_return json_response(commands::delete_inventory_item(*id));
}

// Consume and restock: claims, path, body, in that order. The person recorded is the
// session's display name and nothing else, whatever the query says.
awaitable<Reply> change_stock(RouteRequest& request, StockMove operation) {
  // Reading the claims first decides which error wins: a request with neither usable claims nor a
  // readable body is answered with the claims error.
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  auto restock = read_json_record(request.request, &records::read_inventory_restock_body);
  if (!restock) co_return std::move(restock.error());
  // The name is moved out of the claims into a temporary that lives until the operation returns,
  // which is long enough for the reference parameter of StockMove.
  co_return json_response(operation(*id, restock->amount, std::optional<std::string>(std::move(claims->name))));
}

awaitable<Reply> http_consume_inventory(RouteRequest& request) {
  // The operation's signature has to match StockMove exactly, since a function pointer converts no
  // parameters and carries no default arguments.
  co_return co_await change_stock(request, &commands::consume_inventory);
}

awaitable<Reply> http_restock_inventory(RouteRequest& request) {
  co_return co_await change_stock(request, &commands::restock_inventory);
}

awaitable<Reply> http_get_inventory_locations(RouteRequest&) {
  auto stored = commands::get_inventory_locations();
  // Same rule as for the item list: an unreadable store gives 503, no locations give an empty
  // array.
  if (!stored) co_return json_error_response(503, std::move(stored.error()));
  json::Array locations;
  for (const InventoryLocation& location : *stored) {
    locations.push_back(records::inventory_location_to_value(location));
  }
  co_return json_value_response(json::Value(std::move(locations)));
}

awaitable<Reply> http_add_inventory_location(RouteRequest& request) {
  auto location = read_json_record(request.request, &records::read_inventory_location_body);
  if (!location) co_return std::move(location.error());
  co_return json_response(commands::add_inventory_location(std::move(*location)));
}

// The stored location keeps its id; the answer is the body as sent, its own `id` included.
awaitable<Reply> http_update_inventory_location(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  auto location = read_json_record(request.request, &records::read_inventory_location_body);
  if (!location) co_return std::move(location.error());
  // The id from the path picks the location to change; an id inside the body is not compared with
  // it here.
  co_return json_response(commands::update_inventory_location(*id, std::move(*location)));
}

awaitable<Reply> http_delete_inventory_location(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  co_return json_response(commands::delete_inventory_location(*id));
}

awaitable<Reply> http_get_inventory_activity(RouteRequest& request) {
  // The limit comes from the query, so a query that cannot be read is answered before the log is
  // touched.
  auto params = read_query<records::ActivityParams>(request);
  if (!params) co_return std::move(params.error());
  co_return json_response(commands::get_inventory_activity(params->limit));
}

awaitable<Reply> http_clear_inventory_activity(RouteRequest&) {
  co_return json_response(commands::clear_inventory_activity());
}

}  // namespace

void add_inventory_routes(RouteGroup& protected_group) {
  // The literal segments "locations" and "activity" are matched before "{id}": DELETE
  // /api/inventory/activity clears the stock movements, never an item called "activity".
  protected_group.add(Verb::get, "/api/inventory", http_get_inventory, Input::none);
  protected_group.add(Verb::post, "/api/inventory", http_add_inventory_item);
  // Input::none goes with the handlers that read no body, query or claims; a path parameter such
  // as this {id} is still available to them.
  protected_group.add(Verb::del, "/api/inventory/{id}", http_delete_inventory_item, Input::none);
  protected_group.add(Verb::post, "/api/inventory/{id}/consume", http_consume_inventory);
  protected_group.add(Verb::post, "/api/inventory/{id}/restock", http_restock_inventory);
  protected_group.add(Verb::get, "/api/inventory/locations", http_get_inventory_locations, Input::none);
  protected_group.add(Verb::post, "/api/inventory/locations", http_add_inventory_location);
  protected_group.add(Verb::put, "/api/inventory/locations/{id}", http_update_inventory_location);
  protected_group.add(Verb::del, "/api/inventory/locations/{id}", http_delete_inventory_location, Input::none);
  // Registered without Input::none, unlike the other reads here, because its handler takes the
  // limit from the query.
  protected_group.add(Verb::get, "/api/inventory/activity", http_get_inventory_activity);
  protected_group.add(Verb::del, "/api/inventory/activity", http_clear_inventory_activity, Input::none);
}

}  // namespace kivo::http::api
