// The HTTP/1.x session over the plain stream (no TLS), in a unit of its own (see sessions.hpp).
#include <utility>

#include "http/http1_session.hpp"
#include "http/sessions.hpp"
#include "http/websocket_stream.hpp"

namespace kivo::http::detail {

// Compiled in websocket_stream_plain.cpp.
extern template class WebSocketStream<PlainStream>;

boost::asio::awaitable<void> run_http1_session(PlainStream stream, boost::beast::flat_buffer buffer,
                                               boost::asio::ip::tcp::endpoint peer,
                                               std::shared_ptr<const Shared> shared) {
  auto session =
      std::make_shared<Http1Session<PlainStream>>(std::move(stream), std::move(buffer), std::move(peer), std::move(shared));
  co_await session->run();
}

}  // namespace kivo::http::detail
