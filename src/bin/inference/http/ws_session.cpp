/*
 * Runs one generation per WebSocket connection. The upgrade request is checked header by header
 * before the socket exists; the session then waits for a single request frame, submits it as a
 * stream job and forwards the job's events as JSON frames. Each frame goes through
 * send_frame_within, whose time limit keeps a stalled client from holding the job. Whatever ends
 * the session, the socket is dropped, and once a job has been admitted its receiver is closed
 * first.
 */
#include "bin/inference/http/ws_session.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "bin/inference/admission.hpp"
#include "bin/inference/http/event_documents.hpp"
#include "bin/inference/http/request_records.hpp"
#include "http/answers.hpp"
#include "http/websocket_first_message.hpp"
#include "json/json_value.hpp"
#include "json/json_write.hpp"
#include "platform/clock.hpp"

namespace kivo::inference {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kRequestIdLimit = 80;

// Changes ASCII letters only and ignores the locale: 'A' is 65, and 65 + 32 is 97, 'a'.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The view points into the message and is valid only as long as that field is.
std::optional<std::string_view> first_field(const http::RequestMessage& message, bhttp::field name) {
  const auto it = message.find(name);
  if (it == message.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Only `text` is lowered, so `word` must be given in lower case. It matches anywhere, as in
// "keep-alive, Upgrade".
bool contains_ignoring_case(std::string_view text, std::string_view word) {
  std::string lowered(text);
  for (char& c : lowered) c = lower(c);
  return lowered.find(word) != std::string::npos;
}

http::Reply refuse(int status, std::string_view text) { return http::plain_text_response(status, text); }

// The id is left out while none has been settled, as for a missing or unreadable request frame.
std::string error_frame(std::string_view error, std::optional<std::string_view> request_id = std::nullopt) {
  json::Object object;
  object.set("error", json::Value(error));
  if (request_id) object.set("request_id", json::Value(*request_id));
  return json::write_compact(json::Value(std::move(object)));
}

std::string unix_millis_text() {
  const auto since_epoch = platform::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is shown as 0 so that a generated id
  // keeps to digits after its prefix.
  return std::to_string(ms < 0 ? 0 : ms);
}

// The first message within `limit`, as text; a binary first message counts as none.
asio::awaitable<std::optional<std::string>> first_message(std::shared_ptr<http::WebSocket> socket,
                                                          std::chrono::milliseconds limit) {
  auto message = co_await http::first_message_within(std::move(socket), limit);
  if (!message || message->binary) co_return std::nullopt;
  co_return std::move(message->data);
}

// Puts the refusal's status and its standard reason into one text: 429 gives "Inference
// unavailable: 429 Too Many Requests".
std::string admission_error(unsigned status) {
  const auto code = static_cast<bhttp::status>(status);
  const auto reason = bhttp::obsolete_reason(code);
  return fmt::format("Inference unavailable: {} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace

// The first check that fails decides the answer, and nullopt means the upgrade may go ahead. The
// order therefore matters: a request with several faults is answered for the earliest one.
std::optional<http::Reply> check_inference_ws_upgrade(const http::RequestMessage& message) {
  // Beast stores the version as major times ten plus minor, so HTTP/1.1 is 11 and HTTP/2 is 20.
  // From HTTP/2 on a WebSocket is opened with CONNECT, without the Connection, Upgrade and key
  // headers tested in the other branch.
  if (message.version() >= 20) {
    if (message.method() != bhttp::verb::connect) return refuse(405, "Request method must be `CONNECT`");
  } else {
    if (message.method() != bhttp::verb::get) return refuse(405, "Request method must be `GET`");
    const auto connection = first_field(message, bhttp::field::connection);
    if (!connection || !contains_ignoring_case(*connection, "upgrade")) {
      return refuse(400, "Connection header did not include 'upgrade'");
    }
    const auto upgrade = first_field(message, bhttp::field::upgrade);
    if (!upgrade || !equals_ignoring_case(*upgrade, "websocket")) {
      return refuse(400, "`Upgrade` header did not include 'websocket'");
    }
    if (!first_field(message, bhttp::field::sec_websocket_key)) return refuse(400, "`Sec-WebSocket-Key` header missing");
  }
  const auto version = first_field(message, bhttp::field::sec_websocket_version);
  if (!version || *version != "13") return refuse(400, "`Sec-WebSocket-Version` header did not include '13'");
  // What the server layer will hand over: HTTP/1.1 with the upgrade tokens proper.
  if (!boost::beast::websocket::is_upgrade(message)) {
    // Catches what the looser tests let through. "Connection: not-upgrade" contains the word but
    // is a different token, HTTP/1.0 is too old, and a CONNECT request is not a GET.
    return refuse(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

std::string choose_socket_request_id(std::string_view requested) {
  // An id is kept whole or replaced whole, never trimmed: 80 allowed characters pass, while 81, an
  // empty id or one with a space gives "ws_" and the current milliseconds.
  const bool keep = !requested.empty() && requested.size() <= kRequestIdLimit &&
                    std::all_of(requested.begin(), requested.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-';
                    });
  if (keep) return std::string(requested);
  return "ws_" + unix_millis_text();
}

asio::awaitable<bool> send_frame_within(std::shared_ptr<http::WebSocket> socket, std::string frame,
                                        std::chrono::milliseconds limit) {
  // A client that stopped reading would hold the send (and the generation behind it) for
  // ever: past the limit the connection is dropped, which fails the pending write.
  auto watchdog = std::make_shared<asio::steady_timer>(socket->executor(), limit);
  // Shared with the watchdog coroutine, which is detached and may still be finishing after this
  // function has returned.
  auto expired = std::make_shared<bool>(false);
  asio::co_spawn(
      socket->executor(),
      [watchdog, expired, socket]() -> asio::awaitable<void> {
        // as_tuple delivers the cancellation as an error code instead of an exception. A set code
        // means the write ended first, so the connection is left alone.
        auto [ec] = co_await watchdog->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        *expired = true;
        socket->drop();
      },
      asio::detached);
  auto written = co_await socket->write(std::move(frame), false);
  // Ends the watchdog early after a timely write. Without it the timer would run on to its limit
  // and drop a connection that is still in use.
  watchdog->cancel();
  // The flag is tested as well because a write may report success although the limit has passed
  // and the socket was dropped; such a connection cannot take another frame.
  co_return written.has_value() && !*expired;
}

asio::awaitable<void> ws_session(std::shared_ptr<http::WebSocket> socket, InferenceServiceState& state,
                                 std::chrono::milliseconds first_frame_limit, std::chrono::milliseconds send_limit) {
  std::optional<std::string> text = co_await first_message(socket, first_frame_limit);
  if (!text) {
    (void)co_await send_frame_within(socket, error_frame("Inference request frame required"), send_limit);
    // The outcome of the error frame is ignored, since the connection is dropped either way.
    socket->drop();
    co_return;
  }
  // From here on nothing is read: the idle limit, which counts from the last read, would cut
  // a long generation off however steadily its frames go out. A client that has gone is
  // found by the sends.
  socket->set_idle_limit(std::nullopt);
  // Parsed only after the first frame has arrived in time, and before anything is submitted, so a
  // bad frame costs the worker nothing.
  auto frame = parse_socket_request(*text);
  if (!frame) {
    (void)co_await send_frame_within(socket, error_frame("Invalid inference request: " + frame.error()), send_limit);
    socket->drop();
    co_return;
  }
  // Settled before the job is submitted, so that the job, a refusal and the event frames all carry
  // the same id.
  const std::string request_id = choose_socket_request_id(frame->request_id);
  auto admitted = submit_stream_job(state, std::move(frame->request), request_id);
  if (!admitted) {
    (void)co_await send_frame_within(socket, error_frame(admission_error(admitted.error()), request_id), send_limit);
    socket->drop();
    co_return;
  }
  for (;;) {
    std::optional<StreamEvent> event = co_await admitted->events.next();
    // The channel closed without a Done or Error event; the client then sees the connection end
    // with no final frame.
    if (!event) break;
    const bool sent = co_await send_frame_within(socket, event_document(*event, request_id, admitted->model), send_limit);
    if (!sent) {
      // Names this job's own generation, so the stop cannot hit a later job that has begun in the
      // meantime. Asking for it here ends the run without waiting for the worker's next send to
      // fail.
      state.stop_generation(admitted->generation);
      break;
    }
    // Tested after the send, so the final event itself still reaches the client.
    if (is_final_event(*event)) break;
  }
  // Tells the worker's side that nothing more will be taken, also when the loop ended on a failed
  // send.
  admitted->events.close();
  socket->drop();
}

}  // namespace kivo::inference
