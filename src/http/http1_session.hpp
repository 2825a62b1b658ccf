// One HTTP/1.x connection: requests one after another while the client keeps the connection
// alive, each answered before the next is read; a WebSocket upgrade hands the connection to
// its route for good. Internal to the server layer.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "http/session_common.hpp"
#include "http/websocket_stream.hpp"
#include "platform/log.hpp"

namespace kivo::http::detail {

template <typename Stream>
class Http1Session : public std::enable_shared_from_this<Http1Session<Stream>> {
 public:
  Http1Session(Stream stream, boost::beast::flat_buffer buffer, boost::asio::ip::tcp::endpoint peer,
               std::shared_ptr<const Shared> shared)
      : stream_(std::move(stream)), buffer_(std::move(buffer)), peer_(std::move(peer)), shared_(std::move(shared)) {}

  boost::asio::awaitable<void> run() {
    namespace asio = boost::asio;
    namespace bhttp = boost::beast::http;
    const ServerOptions& options = shared_->options;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(options.body_limit);

      lowest().expires_after(options.idle_limit);
      auto [head_error, head_bytes] =
          co_await bhttp::async_read_header(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
      (void)head_bytes;
      // A declared length past the limit is refused as soon as the header is in.
      bool too_large = head_error == bhttp::error::body_limit;
      if (head_error && !too_large) co_return;  // closed, silent too long, or not HTTP

      if (!too_large && parser.get()[bhttp::field::expect] == "100-continue" && parser.get().version() == 11) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
        lowest().expires_after(options.write_limit);
        auto [ec, n] = co_await bhttp::async_write(stream_, go_on, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
      }

      while (!too_large && !parser.is_done()) {
        lowest().expires_after(options.idle_limit);
        auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec == bhttp::error::body_limit) {
          too_large = true;
          break;
        }
        if (ec) co_return;
      }
      lowest().expires_never();

      Request request{parser.release(), peer_, too_large};
      if (too_large) request.message.body().clear();
      const bool is_head = request.message.method() == bhttp::verb::head;
      const unsigned version = request.message.version();
      const bool keep_alive = request.message.keep_alive() && !too_large;
      const bool wants_upgrade = boost::beast::websocket::is_upgrade(request.message);
      std::optional<RequestMessage> upgrade_request;
      if (wants_upgrade) upgrade_request = request.message;

      auto answering = call_handler(shared_, std::move(request));
      Reply reply = co_await std::move(answering);
      if (reply.upgrade && upgrade_request) {
        auto handing = hand_over(std::move(*upgrade_request), std::move(reply));
        co_await std::move(handing);
        co_return;
      }
      Response& response = reply.response;
      if (reply.upgrade) {
        response.result(bhttp::status::upgrade_required);
        response.body().clear();
      }
      response.version(version);
      response.keep_alive(keep_alive);
      response.prepare_payload();
      const bool again = keep_alive && !response.need_eof();

      lowest().expires_after(options.write_limit);
      if (is_head) {
        bhttp::response_serializer<bhttp::string_body> serializer{response};
        auto [ec, n] = co_await bhttp::async_write_header(stream_, serializer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
      } else {
        auto [ec, n] = co_await bhttp::async_write(stream_, response, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
      }
      if (!again) {
        co_await close_stream(stream_, options.write_limit);
        co_return;
      }
    }
  }

 private:
  auto& lowest() { return boost::beast::get_lowest_layer(stream_); }

  // Bytes the client sent after its upgrade request stay unread: a WebSocket client waits
  // for the 101 answer before it sends its first frame.
  boost::asio::awaitable<void> hand_over(RequestMessage upgrade_request, Reply reply) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    auto socket =
        std::make_shared<WebSocketStream<Stream>>(std::move(stream_), peer_, shared_->options.websocket_idle_limit);
    boost::beast::http::fields headers = reply.response.base();
    socket->stream().set_option(websocket::stream_base::decorator([headers](websocket::response_type& answer) {
      for (const auto& field : headers) answer.set(field.name_string(), field.value());
    }));
    auto [ec] = co_await socket->stream().async_accept(upgrade_request, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      log::debug(kTarget, "WebSocket upgrade from {} refused: {}", peer_.address().to_string(), ec.message());
      co_return;
    }
    try {
      auto route = reply.upgrade(socket);
      co_await std::move(route);
    } catch (const std::exception& e) {
      log::error(kTarget, "WebSocket route failed: {}", e.what());
    }
  }

  Stream stream_;
  boost::beast::flat_buffer buffer_;
  boost::asio::ip::tcp::endpoint peer_;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace kivo::http::detail
