// GET /inference/ws: the opening-handshake checks of the route, and the session that serves
// exactly one generation per connection:
//   1. the first message, within 10 s of the session's start; anything but a text message (a
//      binary message, a ping, pong or close, an error, the end, the 10 s) gets
//      {"error":"Inference request frame required"};
//   2. the text read by parse_socket_request; a refusal gets
//      {"error":"Invalid inference request: <text>"};
//   3. the request id: the frame's when it is 1 to 80 ASCII letters, digits, "_" or "-",
//      else "ws_" + the Unix time in milliseconds;
//   4. admission; a refusal gets {"error":"Inference unavailable: 429 Too Many Requests",
//      "request_id":id} (400 Bad Request, 503 Service Unavailable alike);
//   5. the events relayed as frames (event_documents.hpp), each send awaited before the next
//      event is taken, until Done or Error or the end of the channel;
//   6. the receiver closed and the connection dropped without a close frame.
// Nothing is read after the first message. A send that fails, or that has not completed
// within 10 s (a client that stopped reading), ends the session and stops that generation
// (only that one: a stop that lands late never cuts the next answer short). The session
// writes no log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bin/inference/service_state.hpp"
#include "http/message.hpp"
#include "http/websocket.hpp"

namespace kivo::inference {

inline constexpr std::chrono::milliseconds kFirstFrameLimit{10'000};
inline constexpr std::chrono::milliseconds kFrameSendLimit{10'000};

// The refusal of a request that cannot become this route's WebSocket, plain text. Over
// HTTP/2 (which upgrades nothing): a method other than CONNECT, 405 "Request method must be
// `CONNECT`". Over HTTP/1.x, in this order: a method other than GET, 405 "Request method must
// be `GET`"; a first Connection header whose lower-cased value does not contain "upgrade",
// 400 "Connection header did not include 'upgrade'"; a first Upgrade header other than
// "websocket" (ASCII case ignored), 400 "`Upgrade` header did not include 'websocket'"; no
// Sec-WebSocket-Key, 400 "`Sec-WebSocket-Key` header missing". Then a first
// Sec-WebSocket-Version other than "13", 400 "`Sec-WebSocket-Version` header did not include
// '13'"; and a connection that cannot switch protocols (HTTP/1.0, or headers the upgrade
// itself does not take), 426 "WebSocket request couldn't be upgraded since no upgrade state
// was present". None when it can be upgraded.
std::optional<http::Reply> check_inference_ws_upgrade(const http::RequestMessage& message);

// The request id of step 3.
std::string choose_socket_request_id(std::string_view requested);

// Sends one text frame; false when the send failed or did not complete within `limit`, in
// which case the connection has been dropped.
boost::asio::awaitable<bool> send_frame_within(std::shared_ptr<http::WebSocket> socket, std::string frame,
                                               std::chrono::milliseconds limit);

// The whole session on one upgraded connection, on its executor.
boost::asio::awaitable<void> ws_session(std::shared_ptr<http::WebSocket> socket, InferenceServiceState& state,
                                        std::chrono::milliseconds first_frame_limit = kFirstFrameLimit,
                                        std::chrono::milliseconds send_limit = kFrameSendLimit);

}  // namespace kivo::inference
