// The whole answers and the refusals of an HTTP/1.x session over the plain stream (no TLS), in
// a unit of its own (see http1_session.hpp).
#include "http/http1_session.hpp"

namespace kivo::http::detail {

template boost::asio::awaitable<void> Http1Session<PlainStream>::refuse(boost::beast::error_code);
template boost::asio::awaitable<bool> Http1Session<PlainStream>::send_whole(Response&, bool, bool);

}  // namespace kivo::http::detail
