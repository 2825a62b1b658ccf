// The WebSocket stream over the TLS stream, compiled once here: its reads, writes and
// close are the heaviest part of the HTTP/1.x session's unit (see sessions.hpp).
#include "http/session_common.hpp"
#include "http/websocket_stream.hpp"

namespace kivo::http::detail {

template class WebSocketStream<TlsStream>;

}  // namespace kivo::http::detail
