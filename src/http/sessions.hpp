// The session kinds, each compiled in a unit of its own: one session kind over one stream kind
// is a heavy instantiation (coroutines, Beast, ASan), and all four in one unit took more memory
// than a build on every core can give each compile. Internal to the server layer.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/session_common.hpp"

namespace kivo::http::detail {

// The connection as an HTTP/1.x session, from the bytes already read in `buffer` to its end.
boost::asio::awaitable<void> run_http1_session(PlainStream stream, boost::beast::flat_buffer buffer,
                                               boost::asio::ip::tcp::endpoint peer,
                                               std::shared_ptr<const Shared> shared);
boost::asio::awaitable<void> run_http1_session(TlsStream stream, boost::beast::flat_buffer buffer,
                                               boost::asio::ip::tcp::endpoint peer,
                                               std::shared_ptr<const Shared> shared);

// The connection as an HTTP/2 session (its requests run on `handlers`), from the preface read
// in `buffer` to its end.
boost::asio::awaitable<void> run_http2_session(PlainStream stream, boost::beast::flat_buffer buffer,
                                               boost::asio::ip::tcp::endpoint peer,
                                               boost::asio::any_io_executor handlers,
                                               std::shared_ptr<const Shared> shared);
boost::asio::awaitable<void> run_http2_session(TlsStream stream, boost::beast::flat_buffer buffer,
                                               boost::asio::ip::tcp::endpoint peer,
                                               boost::asio::any_io_executor handlers,
                                               std::shared_ptr<const Shared> shared);

}  // namespace kivo::http::detail
