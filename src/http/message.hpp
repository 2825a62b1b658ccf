// What the server layer hands to a handler and what it takes back. One handler serves every
// request of a listener, over HTTP/1.1 and HTTP/2 alike; the router above it (or a model
// service) decides everything about the answer. The layer itself only adds the framing:
// Content-Length, keep-alive, no body on HEAD.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kivo::http {

class WebSocket;

using RequestMessage = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct Request {
  // Method, target, headers and body as the client sent them. Over HTTP/2 the version reads
  // 20, ":authority" becomes Host and the other pseudo-headers are dropped.
  RequestMessage message;
  // The remote address of the connection the request came in on; always set.
  boost::asio::ip::tcp::endpoint peer;
  // The body went past the listener's body limit: `message.body()` is empty and the rest was
  // not read. A reader of the body refuses such a request; a handler that takes no input
  // answers as usual (the connection then closes after the answer).
  bool body_too_large = false;
};

// The route of a WebSocket upgrade: runs once the 101 answer has gone out, on the connection's
// executor, and owns the socket until it returns.
using WebSocketRoute = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)>;

struct Reply {
  // The answer. For an upgrade only its headers are used, on the 101 answer (or on the
  // refusal the WebSocket handshake itself gives to a malformed upgrade request).
  Response response;
  // Set: accept the request's WebSocket upgrade and hand the socket to this route. A request
  // that cannot be upgraded (no upgrade headers, or HTTP/2, which offers no extended CONNECT)
  // is answered 426 with `response`'s headers.
  WebSocketRoute upgrade;
};

// Called once per request, as a task of its own on the listener's runtime. May suspend for as
// long as it needs; must not throw (an escaping exception is answered 500 and logged).
using Handler = std::function<boost::asio::awaitable<Reply>(Request)>;

}  // namespace kivo::http
