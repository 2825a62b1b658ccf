// The server-sent-event stream of POST /inference/stream: each event of the request's channel
// as "data: <json>\n\n", handed to the connection as a chunk of its own the moment it arrives;
// no event names, ids, retries, comments or keep-alive lines, also not during a long prefill.
// The body ends after the Done or Error event, or without a final event when the channel
// closes; the receiver is closed then (and when the client has gone), so the worker's next
// send fails and the job ends as a disconnected client.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bin/inference/stream_events.hpp"
#include "http/message.hpp"

namespace kivo::inference {

// One event: every line of `data` (split at CR, LF or CR LF) as a "data: " line, then an empty
// line. Compact JSON has no line break, so an event document is always one data line.
std::string sse_event(std::string_view data);

// Runs on the connection's executor until the body ends.
boost::asio::awaitable<void> sse_event_stream(std::string request_id, std::string model, EventReceiver& events,
                                              http::BodyWriter& out);

}  // namespace kivo::inference
