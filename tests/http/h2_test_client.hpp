// A blocking HTTP/2 client by prior knowledge over plain TCP, on libnghttp2, for what curl
// cannot send: header blocks that decompress to far more than they weigh, and bodies that
// come a few bytes at a time or never.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace kivo::http::testing {

class H2Client {
 public:
  struct Stream {
    int status = 0;
    std::string body;
    std::optional<std::uint32_t> reset;  // the RST_STREAM code the server sent
    bool closed = false;
    // What the request's body still has to send; `ended`: END_STREAM after it.
    std::string pending;
    bool ended = true;
  };

  explicit H2Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Client::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Client::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Client::on_close);
    // The library would refuse to send a header list that could encode to more than 64 KiB;
    // the tests send such lists on purpose.
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 64u << 20);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Opens a stream. `body` none: the header block ends the request. Otherwise `body` goes out
  // as DATA, and the request ends after it only when `end`; more follows through send_data.
  std::int32_t submit(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers,
                      std::optional<std::string> body = std::nullopt, bool end = true) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", std::move(method)}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", std::move(path)}};
    for (auto& header : headers) fields.push_back(std::move(header));
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &H2Client::read_body;
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr);
    if (id < 0) throw std::runtime_error("nghttp2_submit_request failed");
    Stream& stream = streams[id];
    if (body) {
      stream.pending = std::move(*body);
      stream.ended = end;
    }
    return id;
  }

  // More of an open request's body.
  void send_data(std::int32_t id, std::string bytes, bool end) {
    Stream& stream = streams[id];
    stream.pending += bytes;
    stream.ended = end;
    nghttp2_session_resume_data(session_, id);
  }

  // Cancels an open stream (RST_STREAM, CANCEL), as a client that gave up on it.
  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    flush();
  }

  // Exchanges frames until `done` holds, the connection ends or `limit` passes; `done` then.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (connection_closed || std::chrono::steady_clock::now() >= until) return done();
      flush();
      read_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  bool run_until_closed(std::int32_t id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return run_until([this, id] { return streams[id].closed; }, limit);
  }

  std::map<std::int32_t, Stream> streams;
  std::optional<std::uint32_t> max_header_list_size;  // from the server's SETTINGS
  bool connection_closed = false;

 private:
  static H2Client& of(void* user_data) { return *static_cast<H2Client*>(user_data); }

  void flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      boost::system::error_code ec;
      boost::asio::write(socket_, boost::asio::buffer(data, static_cast<std::size_t>(n)), ec);
      if (ec) {
        connection_closed = true;
        return;
      }
    }
  }

  void read_for(std::chrono::milliseconds step) {
    std::uint8_t chunk[16384];
    boost::system::error_code got;
    std::size_t n = 0;
    bool finished = false;
    socket_.async_read_some(boost::asio::buffer(chunk), [&](const boost::system::error_code& ec, std::size_t size) {
      got = ec;
      n = size;
      finished = true;
    });
    io_.restart();
    io_.run_for(step);
    if (!finished) {
      socket_.cancel();
      io_.restart();
      io_.run();
      if (got == boost::asio::error::operation_aborted) got = {};
    }
    if (n > 0 && nghttp2_session_mem_recv(session_, chunk, n) < 0) connection_closed = true;
    if (got) connection_closed = true;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
                       const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user_data) {
    if (std::string_view(reinterpret_cast<const char*>(name), name_size) == ":status") {
      of(user_data).streams[frame->hd.stream_id].status =
          std::stoi(std::string(reinterpret_cast<const char*>(value), value_size));
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t size,
                     void* user_data) {
    of(user_data).streams[id].body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    H2Client& self = of(user_data);
    if (frame->hd.type == NGHTTP2_RST_STREAM) self.streams[frame->hd.stream_id].reset = frame->rst_stream.error_code;
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      for (std::size_t i = 0; i < frame->settings.niv; ++i) {
        if (frame->settings.iv[i].settings_id == NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE) {
          self.max_header_list_size = frame->settings.iv[i].value;
        }
      }
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) self.connection_closed = true;
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    of(user_data).streams[id].closed = true;
    return 0;
  }
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* out, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    Stream& stream = of(user_data).streams[id];
    if (stream.pending.empty() && !stream.ended) return NGHTTP2_ERR_DEFERRED;
    const std::size_t n = std::min(length, stream.pending.size());
    std::memcpy(out, stream.pending.data(), n);
    stream.pending.erase(0, n);
    if (stream.pending.empty() && stream.ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
};

}  // namespace kivo::http::testing
