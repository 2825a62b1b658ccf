// The JSON objects that carry a streamed request's events to its client, the same for a
// server-sent event and a WebSocket frame (keys in ascending byte order, compact):
//   Token  {"request_id":id,"seq":n,"token":text}
//   Done   {"done":true,"model":name,"request_id":id}
//   Error  {"error":message,"request_id":id}
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "bin/inference/stream_events.hpp"

namespace kivo::inference {

std::string event_document(const StreamEvent& event, std::string_view request_id, std::string_view model);

// Done and Error end a stream.
bool is_final_event(const StreamEvent& event);

}  // namespace kivo::inference
