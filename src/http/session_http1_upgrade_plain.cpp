// The WebSocket hand-over of an HTTP/1.x session over the plain stream (no TLS), in a unit of
// its own (see http1_session.hpp).
#include "http/http1_session.hpp"

namespace kivo::http::detail {

template boost::asio::awaitable<void> Http1Session<PlainStream>::hand_over(RequestMessage, Reply);

}  // namespace kivo::http::detail
