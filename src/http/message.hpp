// What the server layer hands to a handler and what it takes back. One handler serves every
// request of a listener, over HTTP/1.1 and HTTP/2 alike; the router above it (or a model
// service) decides everything about the answer. The layer itself only adds the framing:
// Content-Length (or chunked transfer for a streamed body), keep-alive, no body on HEAD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kivo::http {

class WebSocket;

// Whether the client of a request is still there to take its answer, for a handler at long
// work that nobody may be waiting for any more. Any thread.
class ClientPresence {
 public:
  virtual ~ClientPresence() = default;
  // True once the client is known to have gone: it closed the connection (over HTTP/2: reset
  // the request's stream), or the connection ended. Cheap enough to ask between steps of work.
  virtual bool gone() const = 0;
};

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
  // The first Authorization field's value as the client sent it, blanks at its end included
  // (the parsed header has them trimmed); HTTP/1 only, none without such a field.
  std::optional<std::string> raw_authorization;
  // The body limit the request was read under (its route's, within the listener's): what a
  // reader may let the body make it hold is scaled from it.
  std::size_t body_limit = 26'214'400;
  // Tells whether the client is still there while the handler works; none: never known gone.
  std::shared_ptr<const ClientPresence> client;
};

// The route of a WebSocket upgrade: runs once the 101 answer has gone out, on the connection's
// executor, and owns the socket until it returns.
using WebSocketRoute = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)>;

// Where a streamed body goes, piece by piece. Used by one producer on the connection's
// executor, one write at a time.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends `piece` to the client as it is, now (on HTTP/1.1 as one chunk of its own); an empty
  // piece sends nothing. False once the connection has failed or the client has gone: nothing
  // more can be sent and the producer should end.
  virtual boost::asio::awaitable<bool> write(std::string_view piece) = 0;
};

// Produces a streamed body: writes its pieces and returns; the body ends when it returns. It
// may wait as long as it needs between pieces (no time limit runs while it waits; each write
// has the listener's write limit).
using BodyProducer = std::function<boost::asio::awaitable<void>(BodyWriter&)>;

struct Reply {
  // The answer. For an upgrade only its headers are used, on the 101 answer (or on the
  // refusal the WebSocket handshake itself gives to a malformed upgrade request).
  Response response;
  // Set: accept the request's WebSocket upgrade and hand the socket to this route. A request
  // that cannot be upgraded (no upgrade headers, or HTTP/2, which offers no extended CONNECT)
  // is answered 426 with `response`'s headers.
  WebSocketRoute upgrade;
  // Set: the body is this producer's output, and `response` gives the status and headers
  // only (its body and any Content-Length are ignored). HTTP/1.1 sends it with chunked
  // transfer, each piece as it comes; HTTP/1.0 and HTTP/2 collect the whole output first and
  // send it as one body of known length. A HEAD request never runs the producer.
  BodyProducer stream;
};

// What a request may cost, decided from its header block alone before any byte of its body
// is read: a refusal to send at once (the body is never read, and the connection closes
// when the body was not drained), or the largest body its route takes.
struct Admission {
  std::optional<Reply> refusal;
  std::size_t body_limit = SIZE_MAX;  // within the listener's own body limit
};

// Sees the request line and headers (the body is empty); runs on the connection's executor
// and must not block or throw.
using Admitter = std::function<Admission(const RequestMessage& head)>;

// Called once per request, as a task of its own on the listener's runtime. May suspend for as
// long as it needs; must not throw (an escaping exception is answered 500 and logged). A
// handler may carry an admitter (the router's route and session check); without one every
// request is read whole under the listener's body limit.
class Handler : public std::function<boost::asio::awaitable<Reply>(Request)> {
 public:
  using Call = std::function<boost::asio::awaitable<Reply>(Request)>;
  using Call::Call;
  Handler() = default;
  Handler(Call call, Admitter admit) : Call(std::move(call)), admit_(std::move(admit)) {}

  const Admitter& admitter() const { return admit_; }

 private:
  Admitter admit_;
};

}  // namespace kivo::http
