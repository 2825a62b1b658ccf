// Waiting for the first message of a WebSocket peer, for routes that want exactly one request
// frame within a time limit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "http/websocket.hpp"

namespace kivo::http {

// The peer's first message within `limit`; none when the limit passes first, a control frame
// arrives first (the layer answers it and would otherwise go on reading), or the read fails or
// ends. The read runs as a task of its own and is never cancelled: a cancelled read would leave
// the socket unable to send what the caller owes the peer after a time-out. On none it may
// still be pending; the caller's drop or close ends it. From the socket's executor.
boost::asio::awaitable<std::optional<WebSocket::Message>> first_message_within(std::shared_ptr<WebSocket> socket,
                                                                               std::chrono::milliseconds limit);

}  // namespace kivo::http
