#include "http/api/ws_routes.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/answers.hpp"
#include "http/api/call_translate_socket.hpp"
#include "http/api/inference_bridge.hpp"
#include "http/api/live_translate_sockets.hpp"
#include "http/api/mesh_proxy.hpp"
#include "http/api/session_slots.hpp"
#include "http/readers.hpp"
#include "mesh/join_token.hpp"
#include "records/query_records.hpp"
#include "records/query_string.hpp"

namespace kivo::http::api {
namespace {

namespace bhttp = boost::beast::http;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of the first field of that name; none when absent.
std::optional<std::string_view> first_field(const RequestMessage& message, bhttp::field name) {
  const auto it = message.find(name);
  if (it == message.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (equals_ignoring_case(trimmed(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

Reply refuse(int status, std::string_view text) { return plain_text_response(status, text); }

// Sockets one session may hold open on one route at once. Every mesh socket costs the hub a
// decryption of every patient file for its snapshot, and a phone needs one (a second while an
// old one is still half open after a change of network).
constexpr std::size_t kMeshSocketsPerSession = 3;
constexpr std::size_t kModelSocketsPerSession = 4;
constexpr std::string_view kTooManySockets = "Too many sockets open for this session";

SessionSlots& mesh_socket_slots() {
  static auto* slots = new SessionSlots(kMeshSocketsPerSession);  // never destroyed: sockets may end after exit begins
  return *slots;
}
// One table for the four model routes: the route's path is part of the key.
SessionSlots& model_socket_slots() {
  static auto* slots = new SessionSlots(kModelSocketsPerSession);  // as above
  return *slots;
}

// The socket's work, with the session's slot held until it ends.
boost::asio::awaitable<void> holding([[maybe_unused]] SessionSlots::Ticket slot, boost::asio::awaitable<void> socket) {
  co_await std::move(socket);
}

boost::asio::awaitable<Reply> http_mesh_ws_proxy(RouteRequest& request) {
  if (auto refused = check_websocket_upgrade(request.request)) co_return std::move(*refused);
  auto client_id = path_param(request, "client_id");
  if (!client_id) co_return std::move(client_id.error());
  auto params = read_query<records::SocketJoinParams>(request);
  if (!params) co_return std::move(params.error());
  if (!mesh::is_valid_client_id(*client_id)) co_return refuse(400, "Invalid mesh client id");
  if (!params->join) co_return refuse(401, "Missing mesh join token");
  auto claims = mesh::verify_bound_session_credential(*params->join, *client_id);
  if (!claims) co_return refuse(401, claims.error());
  SessionSlots::Ticket slot = mesh_socket_slots().claim(session_key(*claims));
  if (!slot) co_return refuse(429, kTooManySockets);

  Reply reply;
  reply.upgrade = [client_id = std::move(*client_id), claims = std::move(*claims), session = std::move(*params->join),
                   slot = std::move(slot)](std::shared_ptr<WebSocket> socket) {
    return holding(slot, proxy_mesh_websocket(std::move(socket), client_id, claims, session));
  };
  co_return reply;
}

// The field session of the query's `session`, else its `join`: its claims, or the refusal;
// also refused when the session holds its whole share of this route's sockets. On success
// `slot` holds one until it is released.
Result<records::JoinClaims, Reply> field_session_of(const RouteRequest& request, SessionSlots::Ticket& slot) {
  const auto params = records::read_query_map(request.query);
  auto credential = params.find("session");
  if (credential == params.end()) credential = params.find("join");
  if (credential == params.end()) return tl::unexpected(json_error_with_message(401, "Field session credential is required"));
  auto claims = mesh::verify_session_credential(credential->second);
  if (!claims) return tl::unexpected(json_error_response(401, std::move(claims.error())));
  slot = model_socket_slots().claim(request.path + "\n" + session_key(*claims));
  if (!slot) return tl::unexpected(json_error_response(429, std::string(kTooManySockets)));
  return std::move(*claims);
}

// The same check for the sockets that do not learn who connected.
std::optional<Reply> refuse_without_field_session(const RouteRequest& request, SessionSlots::Ticket& slot) {
  auto claims = field_session_of(request, slot);
  if (!claims) return std::move(claims.error());
  return std::nullopt;
}

// Any field session may use the language model; the generation counts as the device's own,
// for its stop request.
boost::asio::awaitable<Reply> http_inference_ws(RouteRequest& request) {
  if (auto refused = check_websocket_upgrade(request.request)) co_return std::move(*refused);
  SessionSlots::Ticket slot;
  auto claims = field_session_of(request, slot);
  if (!claims) co_return std::move(claims.error());

  Reply reply;
  reply.upgrade = [owner = claims->client_id.value_or(""), slot = std::move(slot)](std::shared_ptr<WebSocket> socket) {
    return holding(slot, inference_socket_bridge(std::move(socket), owner));
  };
  co_return reply;
}

// The translation sockets: the same field-session check before the upgrade, so a device off
// the mesh cannot spend the models.
template <boost::asio::awaitable<void> (*Socket)(std::shared_ptr<WebSocket>)>
boost::asio::awaitable<Reply> http_translation_ws(RouteRequest& request) {
  if (auto refused = check_websocket_upgrade(request.request)) co_return std::move(*refused);
  SessionSlots::Ticket slot;
  if (auto refused = refuse_without_field_session(request, slot)) co_return std::move(*refused);

  Reply reply;
  reply.upgrade = [slot = std::move(slot)](std::shared_ptr<WebSocket> socket) {
    return holding(slot, Socket(std::move(socket)));
  };
  co_return reply;
}

}  // namespace

std::optional<Reply> check_websocket_upgrade(const Request& request) {
  const RequestMessage& message = request.message;
  const bool http2 = message.version() >= 20;
  if (!http2) {
    if (message.method() != bhttp::verb::get) return refuse(405, "Request method must be `GET`");
    const auto connection = first_field(message, bhttp::field::connection);
    if (!connection || !has_token(*connection, "upgrade")) {
      return refuse(400, "Connection header did not include 'upgrade'");
    }
    const auto upgrade = first_field(message, bhttp::field::upgrade);
    if (!upgrade || !equals_ignoring_case(trimmed(*upgrade), "websocket")) {
      return refuse(400, "`Upgrade` header did not include 'websocket'");
    }
  } else {
    if (message.method() != bhttp::verb::connect) return refuse(405, "Request method must be `CONNECT`");
    return refuse(400, "`:protocol` pseudo-header did not include 'websocket'");
  }
  const auto version = first_field(message, bhttp::field::sec_websocket_version);
  if (!version || trimmed(*version) != "13") return refuse(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (!first_field(message, bhttp::field::sec_websocket_key)) return refuse(400, "`Sec-WebSocket-Key` header missing");
  if (message.version() != 11) {
    return refuse(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

void add_ws_routes(RouteGroup& public_group) {
  public_group.add(Verb::get, "/ws/{client_id}", http_mesh_ws_proxy);
  public_group.add(Verb::get, "/inference/ws", http_inference_ws);
  public_group.add(Verb::get, "/translate-live/input", http_translation_ws<&live_translation_input_socket>);
  public_group.add(Verb::get, "/translate-live/output", http_translation_ws<&live_translation_output_socket>);
  public_group.add(Verb::get, "/call-translate/ws", http_translation_ws<&call_translation_socket>);
}

}  // namespace kivo::http::api
