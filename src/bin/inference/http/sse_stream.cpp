/*
 * Writes a request's events to the client as server-sent events, one write per event, until a
 * final event, a closed channel or a failed write ends the loop.
 */
#include "bin/inference/http/sse_stream.hpp"

#include <optional>
#include <utility>

#include "bin/inference/http/event_documents.hpp"

namespace kivo::inference {

std::string sse_event(std::string_view data) {
  std::string event;
  // The 8 extra bytes are "data: " (6) and two line feeds, the exact size for text without a line
  // break.
  event.reserve(data.size() + 8);
  for (;;) {
    const auto brk = data.find_first_of("\r\n");
    event += "data: ";
    event.append(data.substr(0, brk));
    event += '\n';
    if (brk == std::string_view::npos) break;
    // CR LF counts as one break: "a\r\nb" gives two data lines, not three with an empty one
    // between.
    const bool crlf = data[brk] == '\r' && brk + 1 < data.size() && data[brk + 1] == '\n';
    data.remove_prefix(brk + (crlf ? 2 : 1));
  }
  event += '\n';
  return event;
}

boost::asio::awaitable<void> sse_event_stream(std::string request_id, std::string model, EventReceiver& events,
                                              http::BodyWriter& out) {
  for (;;) {
    std::optional<StreamEvent> event = co_await events.next();
    if (!event) break;
    const std::string text = sse_event(event_document(*event, request_id, model));
    const bool sent = co_await out.write(text);
    if (!sent || is_final_event(*event)) break;
  }
  // Every way out of the loop passes here, so the worker is not left sending to a receiver that
  // nobody drains.
  events.close();
}

}  // namespace kivo::inference
