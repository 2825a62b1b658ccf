// The reading of an HTTP/1.x request over the plain stream (no TLS), in a unit of its own (see
// http1_session.hpp).
#include "http/http1_session.hpp"

namespace kivo::http::detail {

template boost::asio::awaitable<bool> Http1Session<PlainStream>::read_request(Http1Incoming&);
template boost::asio::awaitable<std::optional<std::optional<std::string>>>
    Http1Session<PlainStream>::read_raw_authorization();

}  // namespace kivo::http::detail
