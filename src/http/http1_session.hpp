// One HTTP/1.x connection: requests one after another while the client keeps the connection
// alive, each answered before the next is read (a streamed body to its end); a WebSocket
// upgrade hands the connection to its route for good. A request the parser refuses gets its
// status and ends the connection. Internal to the server layer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/optional/optional.hpp>

#include "http/raw_head.hpp"
#include "http/router.hpp"
#include "http/session_common.hpp"
#include "http/websocket_stream.hpp"
#include "platform/log.hpp"

namespace kivo::http::detail {

// The status owed to a request the parser refused; none when there is no request to answer
// (the client left or went silent, or the connection failed).
inline std::optional<boost::beast::http::status> refusal_status(const boost::beast::error_code& ec) {
  namespace bhttp = boost::beast::http;
  using bhttp::error;
  if (ec == error::header_limit) return bhttp::status::request_header_fields_too_large;
  if (ec == error::body_limit) return bhttp::status::payload_too_large;
  static constexpr error kMalformed[] = {
      error::bad_line_ending,    error::bad_method,    error::bad_target,
      error::bad_version,        error::bad_field,     error::bad_value,
      error::bad_content_length, error::multiple_content_length,
      error::bad_transfer_encoding, error::bad_chunk, error::bad_chunk_extension,
      error::bad_obs_fold,       error::unexpected_body,
  };
  for (const error malformed : kMalformed) {
    if (ec == malformed) return bhttp::status::bad_request;
  }
  return std::nullopt;
}

// A request as it was read: the parser holding it, and what reading it decided. Made fresh for
// each request of the connection.
struct Http1Incoming {
  boost::beast::http::request_parser<boost::beast::http::string_body> parser;
  std::optional<std::string> raw_authorization;
  // The answer owed before the body was read (or read to its end), by the admitter or the
  // body budget.
  std::optional<Reply> early;
  std::size_t body_limit = 0;
  // Past the body limit, by its declared length or by what came.
  bool too_large = false;
  BodyHold hold;
};

// The session's parts are coroutines over the stream, and over the TLS stream each one is a
// heavy instantiation (Beast's composed operations, the coroutine frames, ASan). Each part is
// defined below out of the class and compiled, per stream kind, in a unit of its own (the
// explicit instantiations at the end of this file say where), so that no unit carries the
// whole session; a part calls another through an ordinary call.
template <typename Stream>
class Http1Session : public std::enable_shared_from_this<Http1Session<Stream>> {
 public:
  Http1Session(Stream stream, boost::beast::flat_buffer buffer, boost::asio::ip::tcp::endpoint peer,
               std::shared_ptr<const Shared> shared)
      : stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        peer_(std::move(peer)),
        shared_(std::move(shared)),
        deadline_(std::make_shared<ConnectionDeadline>(lowest().socket())) {}

  boost::asio::awaitable<void> run();

 private:
  static constexpr std::size_t kReadPiece = 4096;

  auto& lowest() { return boost::beast::get_lowest_layer(stream_); }

  // The next request into `in`, up to the end of its body or the point where it is refused
  // before its body is read. False when the connection is over: the request was refused as
  // malformed (and answered), or the connection failed or went silent.
  boost::asio::awaitable<bool> read_request(Http1Incoming& in);

  // Reads until the whole head is in the buffer (or it passes the header limit) without taking
  // anything out, and returns the Authorization field as sent; the parser reads the head from
  // the buffer afterwards. None when the read fails (the client closed, or the connection
  // failed): there is no request to answer, and a parser asked to read on after the end of
  // the stream would wait until the idle limit.
  boost::asio::awaitable<std::optional<std::optional<std::string>>> read_raw_authorization();

  // Answers a request the parser refused with its bare status, then closes; a failure that
  // leaves nobody to answer just ends the connection.
  boost::asio::awaitable<void> refuse(boost::beast::error_code ec);

  // `response` (prepared, its body whole) or only its head for HEAD, then the close when the
  // connection is not kept. True when the connection goes on to the next request.
  boost::asio::awaitable<bool> send_whole(Response& response, bool is_head, bool keep_alive);

  // Each piece of a streamed body as one chunk, written at once under the write limit; no
  // limit runs while the producer waits for its next piece.
  class ChunkWriter final : public BodyWriter {
   public:
    explicit ChunkWriter(Http1Session& session) : session_(session) {}

    boost::asio::awaitable<bool> write(std::string_view piece) override;

    bool failed = false;

   private:
    Http1Session& session_;
  };

  // The head of `response` with chunked transfer, then (not for HEAD) the producer's pieces
  // and the last chunk. False when the connection cannot be used any further: a write failed,
  // or the producer threw, which leaves the body without its end so the client sees it cut
  // short.
  boost::asio::awaitable<bool> send_streamed(Response& response, BodyProducer producer, bool is_head);

  // Bytes the client sent after its upgrade request stay unread: a WebSocket client waits
  // for the 101 answer before it sends its first frame.
  boost::asio::awaitable<void> hand_over(RequestMessage upgrade_request, Reply reply);

  Stream stream_;
  boost::beast::flat_buffer buffer_;
  boost::asio::ip::tcp::endpoint peer_;
  std::shared_ptr<const Shared> shared_;
  std::shared_ptr<ConnectionDeadline> deadline_;
};

template <typename Stream>
boost::asio::awaitable<void> Http1Session<Stream>::run() {
  namespace bhttp = boost::beast::http;
  const ServerOptions& options = shared_->options;
  struct StopDeadline {
    ConnectionDeadline& deadline;
    ~StopDeadline() { deadline.stop(); }
  } stop_deadline{*deadline_};
  for (;;) {
    Http1Incoming in;
    auto reading = read_request(in);
    if (!co_await std::move(reading)) co_return;
    auto& parser = in.parser;
    const bool too_large = in.too_large;

    const bool is_head = parser.get().method() == bhttp::verb::head;
    const unsigned version = parser.get().version();
    const bool keep_alive = parser.get().keep_alive() && !too_large && (!in.early || parser.is_done());
    std::optional<RequestMessage> upgrade_request;
    Reply reply;
    if (in.early) {
      reply = std::move(*in.early);
    } else {
      // While the handler works the connection reads nothing; the socket tells whether the
      // client is still there.
      const EndPresence presence{std::make_shared<SocketPresence>(lowest().socket().native_handle())};
      Request request{parser.release(), peer_, too_large, std::move(in.raw_authorization), in.body_limit,
                      presence.presence};
      if (too_large) request.message.body().clear();
      if (boost::beast::websocket::is_upgrade(request.message)) upgrade_request = request.message;
      auto answering = call_handler(*shared_, std::move(request));
      reply = co_await std::move(answering);
    }
    in.hold.release();
    if (reply.upgrade && upgrade_request) {
      deadline_->stop();
      auto handing = hand_over(std::move(*upgrade_request), std::move(reply));
      co_await std::move(handing);
      co_return;
    }
    Response& response = reply.response;
    if (reply.upgrade) {
      response.result(bhttp::status::upgrade_required);
      response.body().clear();
      reply.stream = nullptr;
    }
    if (reply.stream && version != 11) {
      // HTTP/1.0 has no chunked transfer: the body goes out whole, of known length.
      if (is_head) {
        reply.stream = nullptr;
      } else {
        auto collecting = collect_stream(reply);
        co_await std::move(collecting);
      }
    }
    response.version(version);
    response.keep_alive(keep_alive);
    if (reply.stream) {
      auto streaming = send_streamed(response, std::move(reply.stream), is_head);
      const bool sent = co_await std::move(streaming);
      if (!sent) co_return;
      if (!keep_alive) {
        deadline_->stop();
        co_await close_stream(stream_, options.write_limit);
        co_return;
      }
      continue;
    }
    response.prepare_payload();
    auto sending = send_whole(response, is_head, keep_alive);
    if (!co_await std::move(sending)) co_return;
  }
}

template <typename Stream>
boost::asio::awaitable<bool> Http1Session<Stream>::read_request(Http1Incoming& in) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  const ServerOptions& options = shared_->options;
  auto& parser = in.parser;
  parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  parser.body_limit(options.body_limit);

  deadline_->wait_at_most(options.idle_limit);
  if (options.raw_authorization) {
    auto reading = read_raw_authorization();
    std::optional<std::optional<std::string>> raw = co_await std::move(reading);
    if (!raw) co_return false;  // the client left, or the connection failed, before a whole head
    in.raw_authorization = std::move(*raw);
  }
  auto [head_error, head_bytes] =
      co_await bhttp::async_read_header(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
  (void)head_bytes;
  // A declared length past the limit is refused as soon as the header is in.
  in.too_large = head_error == bhttp::error::body_limit;
  if (head_error && !in.too_large) {
    auto refusing = refuse(head_error);
    co_await std::move(refusing);
    co_return false;
  }

  // The route and the credential are checked before a byte of the body is read; a refusal
  // is answered at once, and the body it leaves unread ends the connection.
  in.body_limit = options.body_limit;
  if (const Admitter& admit = shared_->handler.admitter()) {
    Admission admission = admit(parser.get());
    if (admission.refusal) in.early = std::move(admission.refusal);
    in.body_limit = std::min(in.body_limit, admission.body_limit);
  }
  // A header block refused for its declared length is not "done" for the parser.
  const boost::optional<std::uint64_t> declared =
      parser.is_header_done() ? parser.content_length() : boost::optional<std::uint64_t>();
  if (declared && *declared > in.body_limit) in.too_large = true;
  parser.body_limit(in.body_limit);
  in.hold = BodyHold(options.body_budget);
  if (!in.early && !in.too_large && declared && !in.hold.grow_to(static_cast<std::size_t>(*declared))) {
    in.early = body_budget_refusal();
  }

  if (!in.early && !in.too_large && parser.get()[bhttp::field::expect] == "100-continue" &&
      parser.get().version() == 11) {
    bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
    deadline_->wait_at_most(options.write_limit);
    auto [ec, n] = co_await bhttp::async_write(stream_, go_on, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return false;
  }

  // However slowly it comes, the whole body has a deadline of its own, like the header block.
  const auto body_start = ConnectionDeadline::Clock::now();
  while (!in.early && !in.too_large && !parser.is_done()) {
    const std::size_t received = parser.get().body().size();
    const auto due = body_due(options, body_start, std::max<std::size_t>(declared.value_or(0), received));
    deadline_->wait_at_most(std::min<ConnectionDeadline::Clock::duration>(
        options.idle_limit, due - ConnectionDeadline::Clock::now()));
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == bhttp::error::body_limit) {
      in.too_large = true;
      break;
    }
    if (ec) {
      auto refusing = refuse(ec);
      co_await std::move(refusing);
      co_return false;
    }
    if (!in.hold.grow_to(parser.get().body().size())) in.early = body_budget_refusal();
  }
  deadline_->unlimited();
  co_return true;
}

template <typename Stream>
boost::asio::awaitable<std::optional<std::optional<std::string>>> Http1Session<Stream>::read_raw_authorization() {
  namespace asio = boost::asio;
  for (;;) {
    const auto data = buffer_.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    if (const auto end = head_end(bytes)) {
      co_return std::optional<std::string>(raw_field_value(bytes.substr(0, *end), "authorization"));
    }
    if (bytes.size() >= kHeaderLimit) co_return std::optional<std::string>();
    const std::size_t room = std::min<std::size_t>(kReadPiece, kHeaderLimit - bytes.size());
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), asio::as_tuple(asio::use_awaitable));
    buffer_.commit(n);
    if (ec) co_return std::nullopt;
  }
}

template <typename Stream>
boost::asio::awaitable<void> Http1Session<Stream>::refuse(boost::beast::error_code ec) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  const auto status = refusal_status(ec);
  if (!status) co_return;
  log::debug(kTarget, "request from {} refused: {}", peer_.address().to_string(), ec.message());
  Response refusal{*status, 11};
  set_security_headers(refusal);
  refusal.keep_alive(false);
  refusal.prepare_payload();
  deadline_->wait_at_most(shared_->options.write_limit);
  auto [write_error, n] = co_await bhttp::async_write(stream_, refusal, asio::as_tuple(asio::use_awaitable));
  (void)n;
  deadline_->stop();
  if (write_error) co_return;
  co_await close_stream(stream_, shared_->options.write_limit);
}

template <typename Stream>
boost::asio::awaitable<bool> Http1Session<Stream>::send_whole(Response& response, bool is_head,
                                                              bool keep_alive) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  const bool again = keep_alive && !response.need_eof();
  deadline_->wait_at_most(shared_->options.write_limit);
  if (is_head) {
    bhttp::response_serializer<bhttp::string_body> serializer{response};
    auto [ec, n] = co_await bhttp::async_write_header(stream_, serializer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return false;
  } else {
    auto [ec, n] = co_await bhttp::async_write(stream_, response, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return false;
  }
  if (!again) {
    deadline_->stop();
    co_await close_stream(stream_, shared_->options.write_limit);
    co_return false;
  }
  co_return true;
}

template <typename Stream>
boost::asio::awaitable<bool> Http1Session<Stream>::ChunkWriter::write(std::string_view piece) {
  namespace asio = boost::asio;
  if (failed) co_return false;
  // An empty chunk would read as the end of the body.
  if (piece.empty()) co_return true;
  session_.deadline_->wait_at_most(session_.shared_->options.write_limit);
  auto [ec, n] = co_await asio::async_write(session_.stream_,
                                            boost::beast::http::make_chunk(asio::const_buffer(piece.data(), piece.size())),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  session_.deadline_->unlimited();
  if (ec) failed = true;
  co_return !failed;
}

template <typename Stream>
boost::asio::awaitable<bool> Http1Session<Stream>::send_streamed(Response& response, BodyProducer producer,
                                                                 bool is_head) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  bhttp::response<bhttp::empty_body> head;
  head.base() = response.base();
  head.erase(bhttp::field::content_length);
  head.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> serializer{head};
  deadline_->wait_at_most(shared_->options.write_limit);
  auto [head_error, head_bytes] =
      co_await bhttp::async_write_header(stream_, serializer, asio::as_tuple(asio::use_awaitable));
  (void)head_bytes;
  deadline_->unlimited();
  if (head_error) co_return false;
  if (is_head) co_return true;

  ChunkWriter writer(*this);
  try {
    auto producing = producer(writer);
    co_await std::move(producing);
  } catch (const std::exception& e) {
    log::error(kTarget, "HTTP body producer failed: {}", e.what());
    writer.failed = true;
  } catch (...) {
    log::error(kTarget, "HTTP body producer failed");
    writer.failed = true;
  }
  if (writer.failed) co_return false;
  deadline_->wait_at_most(shared_->options.write_limit);
  auto [last_error, last_bytes] =
      co_await asio::async_write(stream_, bhttp::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
  (void)last_bytes;
  co_return !last_error;
}

template <typename Stream>
boost::asio::awaitable<void> Http1Session<Stream>::hand_over(RequestMessage upgrade_request, Reply reply) {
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

// Where each part is compiled, per stream kind: the run loop with the session's start in
// session_http1_<kind>.cpp, the reading of a request in session_http1_read_<kind>.cpp, the
// whole answers and the refusals in session_http1_reply_<kind>.cpp, the streamed answers in
// session_http1_stream_<kind>.cpp, the WebSocket hand-over in session_http1_upgrade_<kind>.cpp,
// the WebSocket stream in websocket_stream_<kind>.cpp.
extern template class WebSocketStream<PlainStream>;
extern template boost::asio::awaitable<void> Http1Session<PlainStream>::run();
extern template boost::asio::awaitable<bool> Http1Session<PlainStream>::read_request(Http1Incoming&);
extern template boost::asio::awaitable<std::optional<std::optional<std::string>>>
    Http1Session<PlainStream>::read_raw_authorization();
extern template boost::asio::awaitable<void> Http1Session<PlainStream>::refuse(boost::beast::error_code);
extern template boost::asio::awaitable<bool> Http1Session<PlainStream>::send_whole(Response&, bool, bool);
extern template boost::asio::awaitable<bool> Http1Session<PlainStream>::ChunkWriter::write(std::string_view);
extern template boost::asio::awaitable<bool> Http1Session<PlainStream>::send_streamed(Response&, BodyProducer, bool);
extern template boost::asio::awaitable<void> Http1Session<PlainStream>::hand_over(RequestMessage, Reply);

extern template class WebSocketStream<TlsStream>;
extern template boost::asio::awaitable<void> Http1Session<TlsStream>::run();
extern template boost::asio::awaitable<bool> Http1Session<TlsStream>::read_request(Http1Incoming&);
extern template boost::asio::awaitable<std::optional<std::optional<std::string>>>
    Http1Session<TlsStream>::read_raw_authorization();
extern template boost::asio::awaitable<void> Http1Session<TlsStream>::refuse(boost::beast::error_code);
extern template boost::asio::awaitable<bool> Http1Session<TlsStream>::send_whole(Response&, bool, bool);
extern template boost::asio::awaitable<bool> Http1Session<TlsStream>::ChunkWriter::write(std::string_view);
extern template boost::asio::awaitable<bool> Http1Session<TlsStream>::send_streamed(Response&, BodyProducer, bool);
extern template boost::asio::awaitable<void> Http1Session<TlsStream>::hand_over(RequestMessage, Reply);

}  // namespace kivo::http::detail
