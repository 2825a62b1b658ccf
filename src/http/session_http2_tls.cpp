// The HTTP/2 session over the TLS stream, in a unit of its own (see sessions.hpp).
#include <utility>

#include "http/http2_session.hpp"
#include "http/sessions.hpp"

namespace kivo::http::detail {

boost::asio::awaitable<void> run_http2_session(TlsStream stream, boost::beast::flat_buffer buffer,
                                               boost::asio::ip::tcp::endpoint peer,
                                               boost::asio::any_io_executor handlers,
                                               std::shared_ptr<const Shared> shared) {
  auto session = std::make_shared<Http2Session<TlsStream>>(std::move(stream), std::move(buffer), std::move(peer),
                                                    std::move(handlers), std::move(shared));
  co_await session->run();
}

}  // namespace kivo::http::detail
