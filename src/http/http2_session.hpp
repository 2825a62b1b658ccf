// One HTTP/2 connection through libnghttp2: the frames are read and written here, each
// request runs as a task of its own on the connection's handler executor (see
// place_connection) and its answer is posted back to the connection's executor, where every
// call into the nghttp2 session happens. Extended
// CONNECT is not offered, so WebSockets stay on HTTP/1.1. Internal to the server layer.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/session_common.hpp"

namespace kivo::http::detail {

// Connection-specific fields that HTTP/2 forbids in an answer.
bool is_connection_field(std::string_view lower_name);

// Bytes read in run go through feed into nghttp2, whose callbacks gather each request in streams_.
// dispatch sends a finished request to pool_, and answer brings the reply back, submits it and
// wakes the writer through kick. There is no lock: streams_, session_ and the flags are touched
// only on executor_, so code running on pool_ has to post back first. The tasks hold the session
// through shared_from_this, so it must be owned by a shared_ptr before run is called.
template <typename Stream>
class Http2Session : public std::enable_shared_from_this<Http2Session<Stream>> {
 public:
  // executor_ is taken from the member stream_, as the parameter has been moved from by then; this
  // relies on stream_ being declared before executor_.
  Http2Session(Stream stream, boost::beast::flat_buffer buffer, boost::asio::ip::tcp::endpoint peer,
               boost::asio::any_io_executor pool, std::shared_ptr<const Shared> shared)
      : stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        peer_(std::move(peer)),
        pool_(std::move(pool)),
        shared_(std::move(shared)),
        executor_(stream_.get_executor()) {}

  ~Http2Session() {
    mark_all_gone();
    if (session_) nghttp2_session_del(session_);
  }
  // nghttp2 keeps `this` as its user data and session_ is an owning raw pointer, so a copy would
  // share both and delete the session twice.
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  boost::asio::awaitable<void> run() {
    namespace asio = boost::asio;
    auto self = this->shared_from_this();
    if (!start()) co_return;
    // The stream's own timeout is switched off; from here on the watchdog alone enforces the idle,
    // write and body limits.
    boost::beast::get_lowest_layer(stream_).expires_never();
    // Bytes read before this session was made belong to the start of the connection, so they are
    // fed before anything is read from the stream.
    const auto first = buffer_.data();
    const bool fed = feed(static_cast<const std::uint8_t*>(first.data()), first.size());
    buffer_.consume(buffer_.size());
    // Started even when the first feed failed, because the closing frames written below still need
    // the write limit.
    asio::co_spawn(executor_, watchdog(self), asio::detached);
    if (fed) {
      kick();
      std::array<std::uint8_t, 16384> chunk{};
      while (!closed_ && nghttp2_session_want_read(session_)) {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        last_progress_ = std::chrono::steady_clock::now();
        if (!feed(chunk.data(), n)) break;
        // Feeding can queue frames of nghttp2's own, such as acknowledgements and window updates,
        // which leave only when a writer runs.
        kick();
      }
    }
    // What nghttp2 still has to say (a GOAWAY, the last answers) goes out before the close; no
    // client is left to wait for the answers still at work.
    reading_done_ = true;
    mark_all_gone();
    kick();
    // A writer at work does the closing itself: it finds reading_done_ set once its queue is
    // empty. Closing here would cut off what it is still sending.
    if (!writing_) shut();
  }

 private:
  // Made when a request's header block begins and erased when nghttp2 closes the stream. A request
  // is either refused or dispatched, not both, and the entry outlives the handler's work because
  // the answer's body is sent from it.
  struct StreamState {
    RequestMessage message;
    bool too_large = false;
    std::size_t header_bytes = 0;  // of the header list, as HTTP/2 counts them
    std::size_t body_limit = 0;    // once admitted
    std::optional<std::size_t> declared;  // the body's Content-Length
    bool admitted = false;
    bool overflowed = false;  // its header list passed the cap: reset, never answered
    bool refused = false;     // answered from its header block; the body is dropped
    bool dispatched = false;  // the whole request went to the handler
    BodyHold hold;
    std::shared_ptr<StreamPresence> presence;  // once dispatched
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // nghttp2 pulls the answer piece by piece after it was submitted, so the bytes must stay here
    // until the stream closes; `sent` counts those already handed out and stays within the body's
    // size.
    std::string body;  // of the answer
    std::size_t sent = 0;
  };

  bool start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Session::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Session::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Session::on_stream_close);
    // The session copies the callback table, so the table can be deleted at once. `this` comes
    // back as user_data in each callback, where of() turns it into the session again.
    const int made = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) {
      session_ = nullptr;
      return false;
    }
    // The header list size is only advice to the client, which is why on_header counts and
    // enforces the same limit itself. The settings are merely queued here and leave with the first
    // kick.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderLimit)}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  // The callbacks run inside this call, so requests may be admitted, refused or dispatched before
  // it returns. A negative result is a connection error after which nothing more may be fed.
  bool feed(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    return nghttp2_session_mem_recv(session_, data, size) >= 0;
  }

  static Http2Session& of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Trailers also arrive as HEADERS frames but in another category; they must not start a new
    // request.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session& self = of(user_data);
    StreamState& state = self.streams_[frame->hd.stream_id];
    state.message.version(20);
    state.hold = BodyHold(self.shared_->options.body_budget);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
                       const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& streams = of(user_data).streams_;
    const auto it = streams.find(frame->hd.stream_id);
    if (it == streams.end() || it->second.overflowed) return 0;
    // Decompression can turn a few bytes into a long list: what it may make is counted and
    // capped per stream, as HTTP/1.1 caps the header block.
    StreamState& state = it->second;
    // HTTP/2 counts 32 bytes of overhead for each field besides its name and value: ":method" with
    // "GET" adds 7 + 3 + 32 = 42. Many tiny fields therefore reach the limit too.
    state.header_bytes += name_size + value_size + 32;
    if (state.header_bytes > kHeaderLimit) {
      state.overflowed = true;
      state.message = RequestMessage();
      // This result makes nghttp2 reset the one stream and leaves the others running. The entry
      // stays until the stream closes, with `overflowed` turning away its later fields.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    const std::string_view key(reinterpret_cast<const char*>(name), name_size);
    const std::string_view text(reinterpret_cast<const char*>(value), value_size);
    RequestMessage& message = state.message;
    if (key == ":method") {
      message.method_string(text);
    } else if (key == ":path") {
      message.target(text);
    } else if (key == ":authority" || key == "host") {
      // Both names end up in the one Host field, and set replaces an earlier value, so the handler
      // never sees two of them.
      message.set(boost::beast::http::field::host, text);
    } else if (!key.starts_with(':')) {
      // Other pseudo-headers, such as ":scheme", are dropped. insert, unlike set, keeps repeated
      // fields side by side.
      message.insert(key, text);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t size, void* user_data) {
    Http2Session& self = of(user_data);
    const auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    StreamState& state = it->second;
    if (state.too_large || state.refused) return 0;
    std::string& body = state.message.body();
    // A body may reach the limit exactly: with a limit of 1000 and 900 bytes held, a piece of 100
    // fits and one of 101 does not. Past it the stream is not refused; its pieces are dropped and
    // the handler is still called at the end, with too_large set.
    if (body.size() + size > state.body_limit) {
      state.too_large = true;
      // Swapping with an empty string frees the memory, where clear would keep the capacity while
      // the budget's share is given back.
      std::string().swap(body);
      state.hold.release();
      return 0;
    }
    if (!state.hold.grow_to(body.size() + size)) {
      self.refuse(stream_id, state, body_budget_refusal());
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Session& self = of(user_data);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self.admit(frame->hd.stream_id);
    }
    const bool carries_request = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
    // The end of the stream may come on the request's own header block, on the last DATA frame or
    // on trailers. A GET without a body is thus admitted and dispatched by the same frame, in that
    // order.
    if (carries_request && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self.dispatch(frame->hd.stream_id);
    return 0;
  }

  // The route and the credential are checked once the header block is in, before a byte of
  // the body is kept.
  void admit(std::int32_t stream_id) {
    const auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    StreamState& state = it->second;
    if (state.overflowed) return;
    const ServerOptions& options = shared_->options;
    state.admitted = true;
    // The body's clock starts once the header block is complete, so time spent receiving the
    // headers does not count against it.
    state.started = std::chrono::steady_clock::now();
    state.body_limit = options.body_limit;
    if (const Admitter& admit = shared_->handler.admitter()) {
      Admission admission = admit(state.message);
      if (admission.refusal) {
        refuse(stream_id, state, std::move(*admission.refusal));
        return;
      }
      // A route can lower the server's limit but not raise it.
      state.body_limit = std::min(state.body_limit, admission.body_limit);
    }
    const auto length = state.message.find(boost::beast::http::field::content_length);
    if (length != state.message.end()) {
      std::size_t declared = 0;
      const auto text = length->value();
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
      // Only a value that is a number to its last character counts: "12x" leaves the length
      // undeclared, and the body is then measured only as it arrives.
      if (ec == std::errc() && end == text.data() + text.size()) state.declared = declared;
    }
    // A body declared too long takes no share of the budget, since none of it will be kept.
    if (state.declared && *state.declared > state.body_limit) {
      state.too_large = true;
    } else if (state.declared && !state.hold.grow_to(*state.declared)) {
      refuse(stream_id, state, body_budget_refusal());
    }
  }

  // Answers the stream now; what the client still sends on it is dropped.
  void refuse(std::int32_t stream_id, StreamState& state, Reply reply) {
    state.refused = true;
    std::string().swap(state.message.body());
    state.hold.release();
    // Read now, because the stream may be closed and its entry erased before the posted answer
    // runs.
    const bool is_head = state.message.method() == boost::beast::http::verb::head;
    ++in_progress_;
    // Posted: nghttp2 takes no answer to send from inside its own callbacks.
    boost::asio::post(executor_, [self = this->shared_from_this(), stream_id, is_head, reply = std::move(reply)]() mutable {
      self->answer(stream_id, is_head, std::move(reply));
    });
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    auto& streams = of(user_data).streams_;
    const auto it = streams.find(stream_id);
    if (it == streams.end()) return 0;
    // A handler still at work on this stream can learn from its presence that the client is gone;
    // its answer will later find no entry and be dropped.
    if (it->second.presence) it->second.presence->mark_gone();
    streams.erase(it);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* out, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    auto& streams = of(user_data).streams_;
    const auto it = streams.find(stream_id);
    if (it == streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    StreamState& state = it->second;
    // At most `length` bytes go out per call. With 16384 allowed each time, a body of 40000 leaves
    // as 16384, 16384 and 7232, and the last call also sets the end flag. An empty body never gets
    // here, as answer then submits no provider.
    const std::size_t n = std::min(length, state.body.size() - state.sent);
    std::memcpy(out, state.body.data() + state.sent, n);
    state.sent += n;
    if (state.sent == state.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void dispatch(std::int32_t stream_id) {
    namespace asio = boost::asio;
    const auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    StreamState& state = it->second;
    if (state.refused || state.dispatched || state.overflowed) return;
    if (!state.admitted) admit(stream_id);
    // Checked again because the admit above may itself have refused the request, whose answer is
    // then already on its way.
    if (state.refused) return;
    state.dispatched = true;
    state.presence = std::make_shared<StreamPresence>();
    // The message is moved out, so the entry's own is spent from here on; what the answer needs of
    // it, whether it was a HEAD, is read from the request instead.
    Request request{std::move(state.message), peer_, state.too_large, std::nullopt, state.body_limit, state.presence};
    const bool is_head = request.message.method() == boost::beast::http::verb::head;
    ++in_progress_;
    // The body's share of the budget is given back once the handler has answered.
    auto hold = std::make_shared<BodyHold>(std::move(state.hold));
    asio::co_spawn(pool_, whole_answer(shared_, std::move(request), is_head),
                   [self = this->shared_from_this(), stream_id, is_head, hold](std::exception_ptr, Reply reply) {
                     hold->release();
                     // This completion runs on pool_, where nghttp2 may not be called, so the
                     // reply crosses back to the connection's executor before anything of the
                     // session is used.
                     asio::post(self->executor_, [self, stream_id, is_head, reply = std::move(reply)]() mutable {
                       self->answer(stream_id, is_head, std::move(reply));
                     });
                   });
  }

  // A streamed body goes out whole, once its producer has ended: HTTP/2 is spoken only by
  // kivo-triage's HTTPS listener, whose routes answer at once; the model services that stream
  // events are reached over HTTP/1.1, where each piece leaves as it comes.
  static boost::asio::awaitable<Reply> whole_answer(std::shared_ptr<const Shared> shared, Request request,
                                                    bool is_head) {
    // Static, with its own share of the settings and its own request, because it runs on pool_
    // away from the connection's state.
    auto answering = call_handler(*shared, std::move(request));
    Reply reply = co_await std::move(answering);
    // A HEAD answer has no body, so its producer is dropped without being run.
    if (reply.stream && is_head) reply.stream = nullptr;
    if (reply.stream) {
      auto collecting = collect_stream(reply);
      co_await std::move(collecting);
    }
    co_return reply;
  }

  void answer(std::int32_t stream_id, bool is_head, Reply reply) {
    // Counted down before any early return: refuse and dispatch each counted up once, and a count
    // left over would keep the idle limit from ever applying.
    --in_progress_;
    // The time the handler took must not count as silence, or a slow answer could exceed the write
    // limit as soon as its writing begins.
    last_progress_ = std::chrono::steady_clock::now();
    if (closed_) return;
    const auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;  // the client gave up on it
    Response& response = reply.response;
    if (reply.upgrade) {
      response.result(boost::beast::http::status::upgrade_required);
      response.body().clear();
    }
    const unsigned status = response.result_int();
    const bool has_body_length = status >= 200 && status != 204 && status != 304;

    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status));
    for (const auto& field : response) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
      // The length is worked out afresh below from the actual body, so a length set by the handler
      // must not be sent beside it.
      if (is_connection_field(name) || name == "content-length") continue;
      fields.emplace_back(std::move(name), std::string(field.value()));
    }
    // Taken before the body is moved or dropped below, so a HEAD answer still states the length of
    // the body the handler gave.
    if (has_body_length) fields.emplace_back("content-length", std::to_string(response.body().size()));
    std::vector<nghttp2_nv> headers;
    headers.reserve(fields.size());
    for (auto& [name, value] : fields) {
      // These entries point into the strings of `fields`, so they are made only once that vector
      // is complete; adding to it later could move the strings away.
      headers.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                         name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    StreamState& state = it->second;
    state.body = is_head || !has_body_length ? std::string() : std::move(response.body());
    nghttp2_data_provider provider{};
    provider.read_callback = &Http2Session::read_body;
    // Without a provider the header block itself ends the stream, which suits HEAD, 204, 304 and
    // empty bodies.
    const int submitted = nghttp2_submit_response(session_, stream_id, headers.data(), headers.size(),
                                                  state.body.empty() ? nullptr : &provider);
    // An answer nghttp2 will not take resets the stream, so the client is not left waiting for it.
    if (submitted != 0) (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
    kick();
  }

  void kick() {
    if (writing_ || closed_) return;
    // Set before the writer is spawned, so a second kick cannot start another one; two writers
    // would overlap on the stream. Frames queued meanwhile are picked up by the running writer's
    // loop.
    writing_ = true;
    boost::asio::co_spawn(executor_, write_out(this->shared_from_this()), boost::asio::detached);
  }

  static boost::asio::awaitable<void> write_out(std::shared_ptr<Http2Session> self) {
    namespace asio = boost::asio;
    std::string out;
    while (!self->closed_) {
      out.clear();
      for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(self->session_, &data);
        if (n < 0) {
          self->writing_ = false;
          self->shut();
          co_return;
        }
        if (n == 0) break;
        // nghttp2's pointer holds only until its next call, so the bytes are copied. Small frames
        // are gathered into one write this way, which ends with the frame that takes it to 64 KiB
        // or beyond.
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (out.size() >= 64 * 1024) break;
      }
      if (out.empty()) break;
      auto [ec, n] = co_await asio::async_write(self->stream_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        self->writing_ = false;
        self->shut();
        co_return;
      }
      self->last_progress_ = std::chrono::steady_clock::now();
    }
    // Nothing suspends between finding the queue empty and clearing this flag, so a later kick is
    // sure to start a new writer.
    self->writing_ = false;
    const bool finished = !nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_);
    if (self->reading_done_ || finished) self->shut();
  }

  // Drops a connection that has been silent too long while no request of it is in a handler,
  // or whose client stopped taking an answer.
  static boost::asio::awaitable<void> watchdog(std::shared_ptr<Http2Session> self) {
    namespace asio = boost::asio;
    const ServerOptions& options = self->shared_->options;
    // Four looks per idle limit, but at least one a second: a limit of 2 s gives a tick of 500 ms,
    // one of 60 s a tick of 1 s.
    const auto tick = std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), options.idle_limit / 4);
    asio::steady_timer timer(self->executor_);
    while (!self->closed_) {
      timer.expires_after(tick);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      const auto now = std::chrono::steady_clock::now();
      const auto quiet = now - self->last_progress_;
      // While a write is pending only the write limit counts, since each finished write renews
      // last_progress_. Otherwise the idle limit counts, and only with no answer owed, so a
      // long-running handler does not cost the client its connection.
      if (self->writing_ ? quiet > options.write_limit : (self->in_progress_ == 0 && quiet > options.idle_limit)) {
        self->shut();
        continue;
      }
      // A body that comes too slowly loses its stream, however often its bytes trickle in.
      bool reset = false;
      for (auto& [stream_id, state] : self->streams_) {
        if (!state.admitted || state.dispatched || state.refused) continue;
        // The deadline follows the longer of the declared and the received length, so it also
        // works for a body that declared none.
        const std::size_t length = std::max(state.declared.value_or(0), state.message.body().size());
        if (now < body_due(options, state.started, length)) continue;
        // Marked as refused so that late pieces are dropped, an end of stream does not dispatch
        // it, and the next tick does not reset it again.
        state.refused = true;
        std::string().swap(state.message.body());
        state.hold.release();
        // The call stands left of the `||` so that it runs for each late stream, even after one
        // has been reset. It only queues the frame; the entry is erased when the reset is sent,
        // not while this loop walks the map.
        reset = nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL) == 0 || reset;
      }
      if (reset) self->kick();
    }
  }

  void mark_all_gone() {
    for (auto& [stream_id, state] : streams_) {
      if (state.presence) state.presence->mark_gone();
    }
  }

  void shut() {
    if (closed_) return;
    // Set first, so that it runs once and no new writer starts. Closing the socket makes the
    // pending read and write fail, which ends run and write_out and lets go of their hold on the
    // session.
    closed_ = true;
    mark_all_gone();
    boost::system::error_code ec;
    auto& socket = boost::beast::get_lowest_layer(stream_).socket();
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  Stream stream_;
  boost::beast::flat_buffer buffer_;
  boost::asio::ip::tcp::endpoint peer_;
  boost::asio::any_io_executor pool_;  // where the handlers run
  std::shared_ptr<const Shared> shared_;
  boost::asio::any_io_executor executor_;  // the connection's own
  nghttp2_session* session_ = nullptr;
  // Keyed by stream id. Entries of a map stay in place when others are added or erased, so a
  // reference to one holds until its own stream closes.
  std::map<std::int32_t, StreamState> streams_;
  // Answers still owed, whether from a handler or a posted refusal.
  std::size_t in_progress_ = 0;
  bool writing_ = false;
  bool reading_done_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
};

}  // namespace kivo::http::detail
