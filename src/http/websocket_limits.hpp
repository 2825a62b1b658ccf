// The limits of every WebSocket the listeners accept (and of the mesh proxy's own leg to the
// hub), so that no peer can make the program hold more than one bounded message per socket:
//
//  - a message, all its frames together, up to 64 MiB; a single frame up to 16 MiB. A frame
//    header that announces more fails the read at once, before its payload is read, and the
//    connection is dropped;
//  - the socket is read in chunks of up to 128 KiB straight into the message buffer (the
//    first chunk of a message is 4 KiB), and written through a 128 KiB buffer;
//  - frames from a client must be masked: Beast's server role fails the connection otherwise;
//  - what is queued for sending is not limited here: each socket has at most one write in
//    flight, and its callers wait for it.
//
// No subprotocol and no compression are negotiated, so the bytes after the handshake are
// plain frames and the frame guard below can read their headers as they pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace kivo::http {

inline constexpr std::size_t kWebSocketMessageLimit = 67'108'864;  // 64 MiB
inline constexpr std::size_t kWebSocketFrameLimit = 16'777'216;    // 16 MiB
inline constexpr std::size_t kWebSocketReadChunk = 131'072;        // 128 KiB
inline constexpr std::size_t kWebSocketWriteBuffer = 131'072;      // 128 KiB

// Follows the frame headers in the bytes read from a WebSocket peer and says when one
// announces a payload over the frame limit. Pure; one per connection direction.
class FrameHeaderWatch {
 public:
  explicit FrameHeaderWatch(std::uint64_t limit = kWebSocketFrameLimit) : limit_(limit) {}

  // Feeds the next bytes read; false once a frame over the limit (or a length with its top bit
  // set, which RFC 6455 forbids) has been seen, and for every call after that.
  bool feed(const std::uint8_t* data, std::size_t size) {
    while (size > 0 && !over_) {
      if (payload_left_ > 0) {
        const std::size_t skip = payload_left_ < size ? static_cast<std::size_t>(payload_left_) : size;
        payload_left_ -= skip;
        data += skip;
        size -= skip;
        continue;
      }
      header_[have_++] = *data++;
      --size;
      if (have_ < 2) continue;
      const std::size_t length_bytes = (header_[1] & 0x7f) == 126 ? 2 : (header_[1] & 0x7f) == 127 ? 8 : 0;
      const std::size_t mask_bytes = (header_[1] & 0x80) != 0 ? 4 : 0;
      if (have_ < 2 + length_bytes + mask_bytes) continue;
      std::uint64_t length = header_[1] & 0x7f;
      if (length_bytes > 0) {
        length = 0;
        for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | header_[2 + i];
      }
      have_ = 0;
      if (length > limit_ || (length >> 63) != 0) {
        over_ = true;
        break;
      }
      payload_left_ = length;
    }
    return !over_;
  }

 private:
  std::uint64_t limit_;
  std::uint8_t header_[14] = {};
  std::size_t have_ = 0;
  std::uint64_t payload_left_ = 0;
  bool over_ = false;
};

// A stream layer under websocket::stream that fails a read with
// websocket::error::message_too_big as soon as the peer announces a frame over the limit.
// Writes pass through untouched. Lives inside the websocket stream; never moved while an
// operation is pending.
template <class Next>
class FrameLimitStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit FrameLimitStream(Args&&... args) : next_(std::forward<Args>(args)...) {}
  FrameLimitStream(const FrameLimitStream&) = delete;
  FrameLimitStream& operator=(const FrameLimitStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{this, buffers}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    enum class Step { start, read, refuse };
    FrameLimitStream* stream;
    MutableBuffers buffers;
    Step step = Step::start;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::start:
          if (!stream->within_limit_) {
            // A stream already over the limit stays failed; completed later, never inline.
            step = Step::refuse;
            boost::asio::post(stream->get_executor(), std::move(self));
            return;
          }
          step = Step::read;
          stream->next_.async_read_some(buffers, std::move(self));
          return;
        case Step::refuse:
          self.complete(boost::beast::websocket::error::message_too_big, 0);
          return;
        case Step::read:
          if (!ec && !stream->inspect(buffers, n)) {
            ec = boost::beast::websocket::error::message_too_big;
            n = 0;
          }
          self.complete(ec, n);
          return;
      }
    }
  };

  template <class MutableBuffers>
  bool inspect(const MutableBuffers& buffers, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers) && n > 0;
         ++it) {
      const boost::asio::mutable_buffer piece = *it;
      const std::size_t take = piece.size() < n ? piece.size() : n;
      if (!watch_.feed(static_cast<const std::uint8_t*>(piece.data()), take)) within_limit_ = false;
      n -= take;
    }
    return within_limit_;
  }

  Next next_;
  FrameHeaderWatch watch_;
  bool within_limit_ = true;
};

template <class Next>
void teardown(boost::beast::role_type role, FrameLimitStream<Next>& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameLimitStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// The message and write-buffer limits on a websocket::stream (the frame limit is its layer's).
template <class WsStream>
void apply_websocket_limits(WsStream& ws) {
  ws.read_message_max(kWebSocketMessageLimit);
  ws.write_buffer_bytes(kWebSocketWriteBuffer);
}

// Reads one whole message into `buffer` (appending): a first chunk of 4 KiB, which holds
// most messages whole, then chunks of up to kWebSocketReadChunk straight from the socket.
template <class WsStream>
boost::asio::awaitable<boost::beast::error_code> read_websocket_message(WsStream& ws, boost::beast::flat_buffer& buffer) {
  std::size_t chunk = 4096;
  do {
    auto [ec, n] = co_await ws.async_read_some(buffer.prepare(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    if (ec) co_return ec;
    chunk = kWebSocketReadChunk;
  } while (!ws.is_message_done());
  co_return boost::beast::error_code{};
}

// After a message has been taken out: a buffer grown by a large one is let go, so an idle
// socket keeps a few KiB at most.
inline void release_large_buffer(boost::beast::flat_buffer& buffer) {
  buffer.clear();
  if (buffer.capacity() > 16 * 1024) buffer = boost::beast::flat_buffer();
}

}  // namespace kivo::http
