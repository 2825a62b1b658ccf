/*
 * Renders one stream event as compact JSON and tells whether it ends its stream, so a sender can
 * write the text first and stop afterwards.
 */
#include "bin/inference/http/event_documents.hpp"

#include <type_traits>
#include <variant>

#include "json/json_value.hpp"
#include "json/json_write.hpp"

namespace kivo::inference {

std::string event_document(const StreamEvent& event, std::string_view request_id, std::string_view model) {
  json::Object object;
  object.set("request_id", json::Value(request_id));
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, StreamToken>) {
          object.set("seq", json::Value(e.seq));
          object.set("token", json::Value(e.text));
        } else if constexpr (std::is_same_v<E, StreamError>) {
          object.set("error", json::Value(e.message));
        } else {
          // Reached for whatever is neither a token nor an error, so a further alternative in
          // StreamEvent would also be written as done.
          object.set("done", json::Value(true));
          object.set("model", json::Value(model));
        }
      },
      event);
  return json::write_compact(json::Value(std::move(object)));
}

// Everything but a token is final, in step with the last branch above.
bool is_final_event(const StreamEvent& event) { return !std::holds_alternative<StreamToken>(event); }

}  // namespace kivo::inference
