// The HTTP/1.x session over the TLS stream: its start and its run loop, in a unit of their own;
// its other parts have units of their own too (see sessions.hpp and http1_session.hpp).
#include <utility>

#include "http/http1_session.hpp"
#include "http/sessions.hpp"

namespace kivo::http::detail {

template boost::asio::awaitable<void> Http1Session<TlsStream>::run();

boost::asio::awaitable<void> run_http1_session(TlsStream stream, boost::beast::flat_buffer buffer,
                                               boost::asio::ip::tcp::endpoint peer,
                                               std::shared_ptr<const Shared> shared) {
  auto session =
      std::make_shared<Http1Session<TlsStream>>(std::move(stream), std::move(buffer), std::move(peer), std::move(shared));
  co_await session->run();
}

}  // namespace kivo::http::detail
