// The streamed answers of an HTTP/1.x session over the TLS stream, chunk by chunk, in a unit of
// its own (see http1_session.hpp).
#include "http/http1_session.hpp"

namespace kivo::http::detail {

template boost::asio::awaitable<bool> Http1Session<TlsStream>::ChunkWriter::write(std::string_view);
template boost::asio::awaitable<bool> Http1Session<TlsStream>::send_streamed(Response&, BodyProducer, bool);

}  // namespace kivo::http::detail
