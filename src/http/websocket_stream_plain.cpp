// The WebSocket stream over the plain stream (no TLS), compiled once here: its reads, writes and
// close are the heaviest part of the HTTP/1.x session's unit (see sessions.hpp).
#include "http/session_common.hpp"
#include "http/websocket_stream.hpp"

namespace kivo::http::detail {

template class WebSocketStream<PlainStream>;

}  // namespace kivo::http::detail
