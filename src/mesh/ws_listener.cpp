#include "mesh/ws_listener.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <openssl/crypto.h>

#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "mesh/broadcast.hpp"
#include "mesh/client_registry.hpp"
#include "mesh/hub_connections.hpp"
#include "mesh/join_token.hpp"
#include "mesh/mesh_time.hpp"
#include "mesh/sync_message.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "storage/service_token.hpp"

namespace kivo::mesh {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr std::string_view kTarget = "app_lib::mesh::ws_listener";
constexpr std::chrono::seconds kIdlePing{30};
constexpr std::array<std::string_view, 3> kOwnOrigins = {"kivo://localhost", "http://127.0.0.1:7778",
                                                         "http://localhost:7778"};

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::int64_t now_seconds() { return unix_seconds(platform::now()); }

// The value under `key` when it is a JSON string, else the fallback.
std::string text_or(const json::Object& object, std::string_view key, std::string_view fallback) {
  const json::Value* value = object.find(key);
  const std::string* text = value ? value->as_string() : nullptr;
  return text ? *text : std::string(fallback);
}

json::Value copy_or_null(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value ? *value : json::Value();
}

bool is_call_type(std::string_view type) {
  return type == "call_request" || type == "call_accept" || type == "call_reject" || type == "call_end";
}
bool is_webrtc_type(std::string_view type) {
  return type == "webrtc_offer" || type == "webrtc_answer" || type == "webrtc_ice";
}

// Built outside the coroutines: GCC 12 miscompiles braced lists inside a co_await operand.
std::string pong_text() {
  return json::write_compact(json::Value(json::Object::from_members({{"timestamp", now_seconds()}, {"type", "pong"}})));
}
std::string ping_text() { return json::write_compact(json::Value(json::Object::from_members({{"type", "ping"}}))); }

// The snapshot looks at every patient file and reads and decrypts those that changed since the
// last one: that runs here, never on an I/O thread.
asio::thread_pool& disk_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(2);  // never joined: lives as long as the process
  return *pool;
}
asio::awaitable<SyncFrame> build_sync_frame() { co_return build_mesh_sync_message(); }

// One admitted connection: its id, its sink and the idle clock, all on the connection's strand.
struct Connection {
  std::string id;
  SinkPtr sink;
  std::shared_ptr<MeshHubConnections> table;
  std::chrono::steady_clock::time_point last_frame = std::chrono::steady_clock::now();
  bool ended = false;
};

// Sends the hub's "ping" after kIdlePing without any frame from the device; a ping that
// cannot be sent ends the connection (closing the socket fails the pending receive).
asio::awaitable<void> idle_pinger(std::shared_ptr<Connection> c, std::shared_ptr<asio::steady_timer> timer) {
  while (!c->ended) {
    timer->expires_at(c->last_frame + kIdlePing);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (c->ended) break;
    if (std::chrono::steady_clock::now() < c->last_frame + kIdlePing) continue;  // a frame came meanwhile
    touch_mesh_client(c->id);
    c->last_frame = std::chrono::steady_clock::now();
    std::string ping = ping_text();
    if (!co_await c->sink->send_text(std::move(ping))) {
      beast::error_code ignored;
      beast::get_lowest_layer(c->sink->stream()).socket().close(ignored);
      break;
    }
  }
}

asio::awaitable<void> dispatch(Connection& c, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) co_return;  // not JSON: dropped, though it counted as a sign of life
  const json::Object* message = parsed->as_object();
  const std::string type = message ? text_or(*message, "type", "") : std::string();

  if (type == "ping") {
    std::string pong = pong_text();
    (void)co_await c.sink->send_text(std::move(pong));
  } else if (type == "set_name") {
    const std::string name = text_or(*message, "name", "Volunteer");
    const std::string role = text_or(*message, "role", "responder");
    register_mesh_client(c.id, name, role);
    log::info(kTarget, "Mesh WS: {} set name='{}' role='{}'", c.id, name, role);
    json::Value joined(json::Object::from_members(
        {{"client_id", c.id}, {"clients", c.table->size()}, {"name", name}, {"type", "client_joined"}}));
    co_await broadcast_to_mesh_clients(c.id, c.table, std::move(joined));
  } else if (is_call_type(type)) {
    std::string target_id = text_or(*message, "target_id", "");
    std::string target_name = text_or(*message, "target_name", "");
    json::Value call(json::Object::from_members({{"call_id", copy_or_null(*message, "call_id")},
                                                 {"call_type", text_or(*message, "call_type", "voice")},
                                                 {"caller_name", text_or(*message, "caller_name", "Unknown")},
                                                 {"caller_role", text_or(*message, "caller_role", "responder")},
                                                 {"source_id", c.id},
                                                 {"target_id", target_id},
                                                 {"target_name", target_name},
                                                 {"timestamp", now_seconds()},
                                                 {"type", type}}));
    co_await send_to_mesh_client(c.table, std::move(target_id), std::move(target_name), std::move(call));
  } else if (is_webrtc_type(type)) {
    std::string target_id = text_or(*message, "target_id", "");
    std::string target_name = text_or(*message, "target_name", "");
    json::Object relayed = *message;
    relayed.set("timestamp", now_seconds());
    relayed.set("source_id", c.id);
    co_await send_to_mesh_client(c.table, std::move(target_id), std::move(target_name), json::Value(std::move(relayed)));
  } else if (type == "patient_created" || type == "patient_updated") {
    json::Value change(json::Object::from_members(
        {{"patient", copy_or_null(*message, "patient")}, {"source", c.id}, {"type", type}}));
    co_await broadcast_to_mesh_clients(c.id, c.table, std::move(change));
  } else {
    log::debug(kTarget, "Mesh WS: unknown message type '{}' from {}", type, c.id);
  }
}

asio::awaitable<void> refuse_upgrade(beast::tcp_stream& stream, const http::request<http::string_body>& request,
                                     http::status status, std::string_view text) {
  http::response<http::string_body> refusal(status, request.version());
  refusal.set(http::field::content_type, "text/plain");
  refusal.keep_alive(false);
  refusal.body() = std::string(text);
  refusal.prepare_payload();
  beast::error_code ignored;
  co_await http::async_write(stream, refusal, asio::redirect_error(asio::use_awaitable, ignored));
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Who may open a hub connection. Every local account can reach 127.0.0.1, and the hub hands a
// new connection every patient record: only kivo-triage's own parts get in, the device proxy
// with the per-launch service token (the device's session was checked at the proxy) and the
// desktop window's page with the window's own field session for the id it connects under.
bool is_own_part(const http::request<http::string_body>& request, const std::optional<std::string>& id,
                 std::string_view session) {
  if (auto it = request.find(http::field::authorization); it != request.end()) {
    auto token = storage::sidecar_token();
    if (token && same_text(std::string_view(it->value().data(), it->value().size()), "Bearer " + *token)) return true;
  }
  return id && !session.empty() && is_desktop_session(session, *id);
}

}  // namespace

std::optional<std::string> connection_id_from_target(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view candidate = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (candidate.empty() || candidate.size() > 128) return std::nullopt;
  for (char c : candidate) {
    if (!is_id_char(c)) return std::nullopt;
  }
  return std::string(candidate);
}

std::string fallback_connection_id(std::string_view peer) {
  std::string id = "ws-";
  for (char c : peer) id.push_back(c == '.' || c == ':' ? '-' : c);
  return id;
}

std::string session_from_target(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("session=")) return std::string(pair.substr(8));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

bool is_allowed_origin(std::optional<std::string_view> origin) {
  if (!origin) return true;
  for (std::string_view own : kOwnOrigins) {
    if (*origin == own) return true;
  }
  return false;
}

asio::awaitable<Status> handle_mesh_ws_connection(beast::tcp_stream stream, std::string peer,
                                                  std::shared_ptr<MeshHubConnections> table) {
  // The upgrade request is read first so the path (the id) and the Origin can be seen.
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  beast::error_code ec;
  co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("WS handshake failed: " + ec.message());
  std::optional<std::string_view> origin;
  if (auto it = request.find(http::field::origin); it != request.end()) origin = it->value();
  if (!is_allowed_origin(origin)) {
    const std::string refused(*origin);
    co_await refuse_upgrade(stream, request, http::status::forbidden, "Forbidden origin");
    co_return fail("WS handshake failed: origin not allowed: " + refused);
  }
  const std::string_view target(request.target().data(), request.target().size());
  const std::optional<std::string> candidate = connection_id_from_target(target);
  std::string session = session_from_target(target);
  if (!is_own_part(request, candidate, session)) {
    co_await refuse_upgrade(stream, request, http::status::unauthorized, "Mesh hub credential required");
    co_return fail("WS handshake failed: no hub credential");
  }
  // A connection under an id that is connected already takes its place only for the same
  // session, or for the session that holds the id now (the device renewed): never for another
  // device's, which would then hear the calls and offers aimed at the first.
  if (candidate) {
    const SinkPtr existing = table->find(*candidate);
    if (existing && !same_text(existing->session(), session) && !holds_client_id(session, *candidate)) {
      co_await refuse_upgrade(stream, request, http::status::conflict, "Mesh client id is connected from another session");
      co_return fail("WS handshake failed: " + *candidate + " is connected from another session");
    }
  }

  MeshWsStream ws(std::move(stream));
  co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("WS handshake failed: " + ec.message());

  auto c = std::make_shared<Connection>();
  c->id = candidate ? *candidate : fallback_connection_id(peer);
  c->sink = std::make_shared<MeshClientSink>(std::move(ws));
  c->sink->set_session(std::move(session));
  c->table = table;
  MeshWsStream& socket = c->sink->stream();
  socket.read_message_max(kMaxDeviceMessageBytes);
  // Pings and pongs restart the idle clock without counting as a refresh of the registry.
  socket.control_callback([weak = std::weak_ptr<Connection>(c)](websocket::frame_type, beast::string_view) {
    if (auto conn = weak.lock()) conn->last_frame = std::chrono::steady_clock::now();
  });

  log::info(kTarget, "Mesh WS: client connected: {} ({})", c->id, peer);
  register_mesh_client(c->id, "Volunteer", "responder");
  table->insert(c->id, c->sink);
  SyncFrame sync = co_await asio::co_spawn(disk_pool(), build_sync_frame(), asio::use_awaitable);
  (void)co_await c->sink->send_text(std::move(sync.parts));

  auto idle_timer = std::make_shared<asio::steady_timer>(c->sink->executor());
  asio::co_spawn(c->sink->executor(), idle_pinger(c, idle_timer), asio::detached);

  beast::flat_buffer frame;
  for (;;) {
    frame.clear();
    co_await socket.async_read(frame, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      const bool ended_cleanly = ec == websocket::error::closed || ec == asio::error::eof;
      if (!ended_cleanly) log::debug(kTarget, "Mesh WS: receive error from {}: {}", c->id, ec.message());
      break;
    }
    c->last_frame = std::chrono::steady_clock::now();
    if (!socket.got_text()) continue;
    touch_mesh_client(c->id);
    co_await dispatch(*c, beast::buffers_to_string(frame.data()));
  }

  c->ended = true;
  idle_timer->cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(socket).socket().close(ignored);
  socket.control_callback();
  // A newer connection under the same id (a phone that reconnected while this one was half
  // open) owns the id now: its table entry, its registry entry and its presence stay.
  if (table->remove_own(c->id, c->sink.get()) != MeshHubConnections::Removal::taken_over) {
    remove_mesh_client(c->id);
    json::Value left(json::Object::from_members({{"client_id", c->id}, {"clients", table->size()}, {"type", "client_left"}}));
    co_await broadcast_to_mesh_clients(std::nullopt, table, std::move(left));
  }
  log::info(kTarget, "Mesh WS: client disconnected: {}", c->id);
  co_return Status{};
}

}  // namespace kivo::mesh
