// Pieces both session kinds share. Internal to the server layer.
#pragma once

#include <exception>
#include <memory>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/message.hpp"
#include "http/server.hpp"

namespace kivo::http::detail {

inline constexpr std::string_view kTarget = "app_lib::http";

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct Shared {
  Handler handler;
  ServerOptions options;
};

// The handler's reply; an exception that escapes it becomes a bare 500 (and a log line).
boost::asio::awaitable<Reply> call_handler(std::shared_ptr<const Shared> shared, Request request);

// Ends the connection: a TCP half-close, or the TLS close_notify within the write limit.
boost::asio::awaitable<void> close_stream(PlainStream& stream, std::chrono::milliseconds limit);
boost::asio::awaitable<void> close_stream(TlsStream& stream, std::chrono::milliseconds limit);

// Runs HTTP/1.1 or HTTP/2 on an established connection, by the client's first bytes.
template <typename Stream>
boost::asio::awaitable<void> serve_connection(Stream stream, boost::asio::ip::tcp::endpoint peer,
                                              boost::asio::any_io_executor pool,
                                              std::shared_ptr<const Shared> shared);

}  // namespace kivo::http::detail
