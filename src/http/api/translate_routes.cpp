/*
 * Answers translation requests by turning a free-form JSON body into a request record, running the
 * translation off the request's task and wrapping its result as JSON. Both POST handlers keep one
 * order: read the body, fill the record, claim a model-call slot, await the work, so an unreadable
 * body is answered before a slot is claimed. Record and slot are locals of the coroutine frame and
 * outlast the awaited work.
 */
#include "http/api/translate_routes.hpp"

#include <string>
#include <vector>

#include "commands/translation/translate_commands.hpp"
#include "http/answers.hpp"
#include "http/api/blocking_work.hpp"
#include "http/api/session_slots.hpp"
#include "http/readers.hpp"

namespace kivo::http::api {
namespace {

using boost::asio::awaitable;

// The fallback covers a missing key and a value of another type, but not an empty string:
// {"source": 5} gives "en", {"source": ""} stays "".
std::string string_or(const json::Value& body, std::string_view key, std::string_view fallback) {
  const json::Object* object = body.as_object();
  const json::Value* value = object ? object->find(key) : nullptr;
  return value && value->as_string() ? *value->as_string() : std::string(fallback);
}

// Skipped items leave no gap, so positions can shift: ["a", 3, "b"] gives two items, with "b" at
// index 1 instead of 2.
std::vector<std::string> string_items(const json::Value& body, std::string_view key) {
  std::vector<std::string> items;
  const json::Object* object = body.as_object();
  const json::Value* value = object ? object->find(key) : nullptr;
  const json::Array* array = value ? value->as_array() : nullptr;
  if (array == nullptr) return items;
  for (const json::Value& item : *array) {
    if (const std::string* text = item.as_string()) items.push_back(*text);
  }
  return items;
}

awaitable<Reply> http_translate_text(RouteRequest& request) {
  auto body = read_json_body(request.request);
  if (!body) co_return std::move(body.error());
  records::TranslateRequest translate{string_or(*body, "text", ""), string_or(*body, "source", "en"),
                                      string_or(*body, "target", "en")};
  // By reference: the request lives in this frame until the work is done (init-captures of
  // strings in a temporary handed to co_await are miscompiled by GCC 12).
  SessionSlots::Ticket slot;
  if (auto refused = claim_model_call(request, slot)) co_return std::move(*refused);
  auto result = co_await run_model_work([&translate] { return commands::translate_text(translate); });
  // The error is not moved: status_for_error reads the same text within this call, and the order
  // of evaluating arguments is not fixed.
  if (!result) co_return json_error_response(status_for_error(result.error()), result.error());
  co_return json_value_response(records::translate_response_to_value(*result));
}

awaitable<Reply> http_translate_batch(RouteRequest& request) {
  auto body = read_json_body(request.request);
  if (!body) co_return std::move(body.error());
  records::BatchTranslateRequest batch{string_items(*body, "texts"), string_or(*body, "source", "en"),
                                       string_or(*body, "target", "en")};
  // One claim covers the whole batch, however many texts it holds; an empty list is not turned
  // away here either.
  SessionSlots::Ticket slot;
  if (auto refused = claim_model_call(request, slot)) co_return std::move(*refused);
  auto result = co_await run_model_work([&batch] { return commands::translate_batch(batch); });
  if (!result) co_return json_error_response(status_for_error(result.error()), result.error());
  co_return json_value_response(records::batch_translate_response_to_value(*result));
}

// Takes no slot and no worker: the status is read directly on the request's task.
awaitable<Reply> http_translate_status(RouteRequest&) { co_return json_value_response(commands::translate_status()); }

}  // namespace

void add_translate_routes(RouteGroup& protected_group) {
  protected_group.add(Verb::post, "/api/translate", http_translate_text);
  protected_group.add(Verb::post, "/api/translate/batch", http_translate_batch);
  protected_group.add(Verb::get, "/api/translate/status", http_translate_status, Input::none);
}

}  // namespace kivo::http::api
