/*
 * Carries one device WebSocket to the mesh hub on loopback and back. A session connects to the
 * hub, upgrades, sends an identity frame, and only then starts two relay loops that run until one
 * of them ends. Text frames pass through pure filters on the way: stamping towards the hub, a
 * patient view towards the device. Pings and pongs take a side path through one ControlRelay per
 * leg, which each loop lets run empty before it writes. Both loops, both relays and the hub stream
 * use the device's executor, so their shared state needs no lock. Teardown happens in one place,
 * however the session ended.
 */
#include "http/api/mesh_proxy.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "http/websocket_limits.hpp"
#include "json/json_parse.hpp"
#include "mesh/ws_listener.hpp"
#include "json/json_value.hpp"
#include "json/json_write.hpp"
#include "platform/log.hpp"
#include "storage/service_token.hpp"

namespace kivo::http::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using records::JoinClaims;
using Control = WebSocket::Control;

constexpr std::string_view kTarget = "app_lib::mesh_proxy";
// Control frames waiting for their turn on one leg; a peer that floods pings loses the rest.
constexpr std::size_t kMaxPendingControls = 16;

// Read once per session in run_session, so a change reaches only sessions that start connecting
// afterwards. Atomic because ScopedMeshHubPort may write it while sessions are reading.
std::atomic<std::uint16_t> hub_port{kMeshHubPort};

using HubStream = websocket::stream<FrameLimitStream<beast::tcp_stream>>;

// Used in both directions: stamp_mesh_identity puts the caller's identity on these types, and
// patient_view_of_hub_frame lets them through. A type added here changes both.
bool is_call_type(std::string_view type) {
  return type == "call_request" || type == "call_accept" || type == "call_reject" || type == "call_end";
}
bool is_webrtc_type(std::string_view type) {
  return type == "webrtc_offer" || type == "webrtc_answer" || type == "webrtc_ice";
}
// Types that a patient receives only after the owner in their "task" member has been compared with
// the bound patient.
bool is_task_event(std::string_view type) {
  return type == "new_task_notify" || type == "task_update" || type == "task_complete";
}

// The parsed frame when it is a JSON object with a string "type".
struct TypedFrame {
  json::Value value;
  std::string type;
};
// Text that is no JSON, JSON that is no object, and a "type" that is missing or no string all give
// nullopt. The callers differ in what they make of that: towards the hub the text passes as it is,
// towards a patient it is dropped.
std::optional<TypedFrame> typed_frame(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  const json::Object* object = parsed->as_object();
  if (!object) return std::nullopt;
  const json::Value* type = object->find("type");
  const std::string* name = type ? type->as_string() : nullptr;
  if (!name) return std::nullopt;
  // Copied before the move below, because name points into the parsed value that is about to be
  // moved from.
  std::string kept = *name;
  return TypedFrame{std::move(*parsed), std::move(kept)};
}

// Has the shape that stamp_mesh_identity gives a device's own "set_name". For the name Ana and the
// role nurse it is {"name":"Ana","role":"nurse","type":"set_name"}.
std::string identity_frame(const JoinClaims& claims) {
  return json::write_compact(
      json::Value(json::Object::from_members({{"name", claims.name}, {"role", claims.role}, {"type", "set_name"}})));
}

// Control frames bound for one leg, sent one at a time in their order of arrival: a
// WebSocket has room for one ping or pong in flight beside its one write. They arrive only
// while the leg's relay loop is reading, so the loop waits for them to be out before it writes
// the message that followed them, and each direction keeps its order.
class ControlRelay : public std::enable_shared_from_this<ControlRelay> {
 public:
  using Send = std::function<asio::awaitable<void>(Control, std::string)>;
  ControlRelay(asio::any_io_executor strand, Send send)
      : strand_(strand), send_(std::move(send)), idle_(std::move(strand)) {}

  // On the strand, from the control-frame observer.
  void push(Control kind, std::string_view payload) {
    // Close frames are left to the relay loops, which see them as a read error. The frame being
    // sent has already left the queue, so with one in flight 16 more can wait and the next is
    // dropped.
    if (stopped_ || kind == Control::close || pending_.size() >= kMaxPendingControls) return;
    // The payload is copied, since the view is only good for the length of the observer's call.
    pending_.emplace_back(kind, std::string(payload));
    if (sending_) return;
    // Raised before the drain starts, so a further push only queues. Two drains at once would put
    // two control frames in flight.
    sending_ = true;
    asio::co_spawn(strand_, drain(shared_from_this()), asio::detached);
  }

  // Until every control frame pushed so far has been sent (or has failed).
  asio::awaitable<void> wait_idle() {
    // The flag is tested again after each wake-up, as a new push may have started another drain
    // before this coroutine resumed.
    while (sending_) {
      // The timer never expires by itself; it serves as a signal that drain gives by cancelling
      // it.
      idle_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }

  // Empties the queue but does not interrupt a send in flight. The drain notices the flag when
  // that send returns, and later pushes are ignored.
  void stop() {
    stopped_ = true;
    pending_.clear();
  }

 private:
  // Static with an owning pointer as parameter, so the coroutine frame keeps the relay alive even
  // when the session has let go of it.
  static asio::awaitable<void> drain(std::shared_ptr<ControlRelay> self) {
    while (!self->stopped_ && !self->pending_.empty()) {
      // Moved out and popped before the wait, because stop() may clear the queue while the frame
      // is being sent.
      auto [kind, payload] = std::move(self->pending_.front());
      self->pending_.pop_front();
      auto sending = self->send_(kind, std::move(payload));
      co_await std::move(sending);
    }
    // No wait lies between finding the queue empty and lowering the flag, so on the strand no push
    // can slip in between and be left unsent.
    self->sending_ = false;
    self->idle_.cancel();
  }

  asio::any_io_executor strand_;
  Send send_;
  asio::steady_timer idle_;
  std::deque<std::pair<Control, std::string>> pending_;
  // True from the push that starts a drain until that drain has ended; wait_idle waits on it.
  bool sending_ = false;
  bool stopped_ = false;
};

// The stream is taken by value, so the detached drain that awaits this keeps it alive. The result
// is ignored: a lost control frame does not end the session, a broken connection shows in the
// read.
asio::awaitable<void> send_control_to_hub(std::shared_ptr<HubStream> hub, Control kind, std::string payload) {
  websocket::ping_data data;
  // A WebSocket control payload holds at most 125 bytes, and the cut keeps assign from throwing on
  // a longer one.
  data.assign(payload.data(), std::min(payload.size(), data.max_size()));
  if (kind == Control::ping) {
    auto [ec] = co_await hub->async_ping(data, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  } else {
    auto [ec] = co_await hub->async_pong(data, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

asio::awaitable<void> send_control_to_device(std::shared_ptr<WebSocket> device, Control kind, std::string payload) {
  if (kind == Control::ping) {
    auto sent = co_await device->ping(std::move(payload));
    (void)sent;
  } else {
    auto sent = co_await device->pong(std::move(payload));
    (void)sent;
  }
}

// State of one proxied device. The relay loops take it by reference, which holds because
// run_session keeps its shared pointer until both have ended. The two control relays stay null
// until the hub has accepted the identity frame, so drop tests them.
struct Session {
  std::shared_ptr<WebSocket> device;
  std::shared_ptr<HubStream> hub;
  std::string client_id;
  std::string session;
  JoinClaims claims;
  bool patient = false;
  std::shared_ptr<ControlRelay> to_hub;
  std::shared_ptr<ControlRelay> to_device;
};

// Device to hub (pump_mesh_proxy_frames, one direction).
asio::awaitable<void> relay_device_to_hub(Session& s) {
  for (;;) {
    auto message = co_await s.device->read();
    if (!message) {
      // Only an orderly close is passed on, after the control frames that came before it. After
      // any other read error the loop just returns and drop cuts the connection.
      if (message.error() == websocket::error::closed) {
        co_await s.to_hub->wait_idle();
        auto [ec] = co_await s.hub->async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
        (void)ec;
      }
      co_return;
    }
    std::string data;
    if (message->binary) {
      data = std::move(message->data);
    } else {
      // Judged on the text as the device sent it, before stamping. A refused frame is skipped and
      // the session goes on.
      if (s.patient && !patient_may_send_to_hub(message->data)) continue;
      data = stamp_mesh_identity(message->data, s.claims);
    }
    co_await s.to_hub->wait_idle();
    // The stream keeps its text or binary setting between writes, so it is set for each message.
    s.hub->binary(message->binary);
    // The result is not looked at: a failed write costs this message, and the next read tells
    // whether the session is over.
    auto [ec, n] = co_await s.hub->async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
  }
}

// Hub to device (pump_mesh_proxy_frames, the other direction).
asio::awaitable<void> relay_hub_to_device(Session& s) {
  beast::flat_buffer buffer;
  // Without a patient id this is empty, and patient_view_of_hub_frame then passes no task events.
  const std::string patient_id = s.claims.patient_id.value_or("");
  for (;;) {
    const beast::error_code ec = co_await read_websocket_message(*s.hub, buffer);
    if (ec) {
      if (ec == websocket::error::closed) {
        co_await s.to_device->wait_idle();
        auto closed = co_await s.device->close(websocket::close_reason());
        (void)closed;
      }
      co_return;
    }
    const bool binary = s.hub->got_binary();
    // Copied out before the buffer is released, as the same buffer takes the next message.
    std::string data = beast::buffers_to_string(buffer.data());
    release_large_buffer(buffer);
    if (s.patient) {
      // A binary frame has no "type" to judge it by, so a patient does not get it.
      if (binary) continue;
      auto view = patient_view_of_hub_frame(data, patient_id);
      if (!view) continue;
      data = std::move(*view);
    }
    co_await s.to_device->wait_idle();
    auto written = co_await s.device->write(std::move(data), binary);
    (void)written;
  }
}

asio::awaitable<void> run_session(std::shared_ptr<Session> s) {
  using namespace asio::experimental::awaitable_operators;
  // Loaded once, so that the endpoint and the Host header name the same port even if the setting
  // changes during the connect.
  const std::uint16_t port = hub_port.load();

  beast::tcp_stream& tcp_leg = s->hub->next_layer().next_layer();
  auto [connect_error] = co_await tcp_leg.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                        asio::as_tuple(asio::use_awaitable));
  beast::error_code ec = connect_error;
  if (!ec) {
    // The limits and the header decorator have to be in place before the handshake, which sends
    // the upgrade request built with them.
    apply_websocket_limits(*s->hub);
    // The hub lets in only kivo-triage's own parts; the proxy is one by the service token.
    const std::string authorization = "Bearer " + storage::sidecar_token().value_or(std::string());
    s->hub->set_option(websocket::stream_base::decorator([authorization](websocket::request_type& upgrade) {
      upgrade.set(beast::http::field::authorization, authorization);
    }));
    const std::string host = fmt::format("127.0.0.1:{}", port);
    // Client id tab-1 with credential abc.def gives /ws/tab-1?session=abc.def.
    const std::string path = "/ws/" + s->client_id + "?session=" + s->session;
    auto [handshake_error] = co_await s->hub->async_handshake(host, path, asio::as_tuple(asio::use_awaitable));
    ec = handshake_error;
  }
  // Reached with either the connect error or the handshake error, so both share one log line.
  // Cleanup is left to the caller's drop.
  if (ec) {
    log::warn(kTarget, "WS Proxy: failed to connect to backend: {}", ec.message());
    co_return;
  }

  const std::string identity = identity_frame(s->claims);
  s->hub->text(true);
  // Awaited before any relay loop starts, so no device frame can reach the hub ahead of the
  // identity.
  auto [bind_error, bound] = co_await s->hub->async_write(asio::buffer(identity), asio::as_tuple(asio::use_awaitable));
  (void)bound;
  if (bind_error) {
    log::warn(kTarget, "WS Proxy: failed to bind signed identity for {}", s->client_id);
    co_return;
  }

  const asio::any_io_executor strand = s->device->executor();
  // The lambda is no coroutine itself: it hands a copy of the stream pointer to one, whose frame
  // then owns it. The relay must not depend on the lambda's captures during a send.
  s->to_hub = std::make_shared<ControlRelay>(strand, [hub = s->hub](Control kind, std::string payload) {
    return send_control_to_hub(hub, kind, std::move(payload));
  });
  s->to_device = std::make_shared<ControlRelay>(strand, [device = s->device](Control kind, std::string payload) {
    return send_control_to_device(device, kind, std::move(payload));
  });
  // Both observers hold their relay weakly. With owning pointers the device would own to_hub, that
  // the hub stream, that to_device, and that the device again, and none would be freed.
  s->device->observe_control(
      [relay = std::weak_ptr<ControlRelay>(s->to_hub)](Control kind, std::string_view payload) {
        if (auto live = relay.lock()) live->push(kind, payload);
      });
  s->hub->control_callback([relay = std::weak_ptr<ControlRelay>(s->to_device)](websocket::frame_type kind,
                                                                               beast::string_view payload) {
    auto live = relay.lock();
    if (!live || kind == websocket::frame_type::close) return;
    live->push(kind == websocket::frame_type::ping ? Control::ping : Control::pong,
               std::string_view(payload.data(), payload.size()));
  });

  // Whichever direction ends first ends the session; the other is cancelled where it waits.
  co_await (relay_device_to_hub(*s) || relay_hub_to_device(*s));
}

// Drops both connections, no close frame: the hub then sees the device go, as for any
// connection that ends.
void drop(Session& s) {
  // The relays stop first, so nothing queued is started on a connection that is being torn down.
  // Then the observers go, and shutting the socket ends a hub operation still waiting.
  if (s.to_hub) s.to_hub->stop();
  if (s.to_device) s.to_device->stop();
  s.device->observe_control({});
  s.hub->control_callback();
  // Shutdown fails when the connect never succeeded, which is no concern here.
  beast::error_code ignored;
  beast::get_lowest_layer(*s.hub).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(*s.hub).close();
}

}  // namespace

std::string stamp_mesh_identity(std::string_view text, const JoinClaims& claims) {
  auto frame = typed_frame(text);
  if (!frame) return std::string(text);
  std::array<std::string_view, 2> members;
  if (frame->type == "set_name") {
    members = {"name", "role"};
  } else if (is_call_type(frame->type)) {
    members = {"caller_name", "caller_role"};
  } else {
    return std::string(text);
  }
  // Never null, since typed_frame returns objects only.
  json::Object& object = *frame->value.as_object();
  // The claims replace what the device wrote. A "call_request" with "caller_name" Bob from a
  // session named Ana goes on with "caller_name" Ana.
  object.set(std::string(members[0]), json::Value(claims.name));
  object.set(std::string(members[1]), json::Value(claims.role));
  return json::write_compact(frame->value);
}

// An allow list: a type not named here is dropped, so a new hub message stays hidden from patients
// until it is added.
std::optional<std::string> patient_view_of_hub_frame(std::string_view text, std::string_view patient_id) {
  auto frame = typed_frame(text);
  if (!frame) return std::nullopt;
  const std::string& type = frame->type;
  if (type == "sync") {
    // The other members of the frame are kept as they came.
    frame->value.as_object()->set("patients", json::Value(json::Array{}));
    return json::write_compact(frame->value);
  }
  if (type == "ping" || type == "pong" || is_call_type(type) || is_webrtc_type(type)) return std::string(text);
  if (is_task_event(type) && !patient_id.empty()) {
    const json::Value* task = frame->value.as_object()->find("task");
    const json::Object* fields = task ? task->as_object() : nullptr;
    const json::Value* owner = fields ? fields->find("patient_id") : nullptr;
    const std::string* owner_id = owner ? owner->as_string() : nullptr;
    // For a device bound to p1, a "task_update" whose task has "patient_id" p2 falls through to
    // the drop, as does one without a task object or with an owner that is no string.
    if (owner_id && *owner_id == patient_id) return std::string(text);
  }
  return std::nullopt;
}

// A deny list, unlike the hub's direction: text without a readable type passes.
bool patient_may_send_to_hub(std::string_view text) {
  auto frame = typed_frame(text);
  return !frame || (frame->type != "patient_created" && frame->type != "patient_updated");
}

asio::awaitable<void> proxy_mesh_websocket(std::shared_ptr<WebSocket> device, std::string client_id,
                                           JoinClaims claims, std::string session_credential) {
  auto session = std::make_shared<Session>();
  session->session = std::move(session_credential);
  // Made from the device's executor, before the device is moved away below, so that both legs run
  // on the same strand.
  session->hub = std::make_shared<HubStream>(device->executor());
  session->device = std::move(device);
  // The hub drops a device whose message is over its limit; the proxy refuses it at the frame
  // header, before holding its payload.
  session->device->set_message_limit(mesh::kMaxDeviceMessageBytes);
  session->client_id = std::move(client_id);
  // Taken from the claims before they are moved on the next line.
  session->patient = claims.role == "patient";
  session->claims = std::move(claims);
  try {
    co_await run_session(session);
  } catch (const std::exception&) {
    // A cancelled wait of the abandoned direction; the session is over either way.
  }
  // Outside the try block, so it runs after a normal end, a failed connect and an exception alike.
  drop(*session);
}

// Exchange sets the new port and yields the old one in one step. Nested scopes must end in reverse
// order for 7779 to come back.
ScopedMeshHubPort::ScopedMeshHubPort(std::uint16_t port) : previous_(hub_port.exchange(port)) {}
ScopedMeshHubPort::~ScopedMeshHubPort() { hub_port.store(previous_); }

}  // namespace kivo::http::api
