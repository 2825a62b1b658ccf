// One hub connection from upgrade to clean-up: naming it, admitting it into the registry and
// the socket table, the "sync" snapshot, the messages a device may send, the 30-second idle
// "ping", and the clean-up with its "client_left".
//
// Runs on the connection's own strand (the executor of the accepted stream). Only the local
// device proxy and the desktop window's front end connect; an upgrade whose Origin header is
// present and is none of the system's own origins is refused with 403. Then the upgrade needs
// a credential only kivo-triage's own parts hold, else 401 "Mesh hub credential required":
// "Authorization: Bearer <service token>" (the proxy), or a `session` query parameter that is
// the desktop window's field session holding the connection's id (the window's page). An id
// that is connected already is taken over only by a connection with the same `session`, or
// with the session that holds the id now; otherwise 409.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "platform/result.hpp"

namespace kivo::mesh {

class MeshHubConnections;

// The id the request path names: trailing "/" removed, the text after the last "/", when it
// is 1 to 128 ASCII letters, digits, "-", "." or "_"; nothing otherwise. The query is ignored.
std::optional<std::string> connection_id_from_target(std::string_view target);

// The value of the first `session` query parameter, as it stands (a credential needs no
// escaping); empty when there is none.
std::string session_from_target(std::string_view target);

// "ws-" + the peer address text with "." and ":" turned into "-".
std::string fallback_connection_id(std::string_view peer);

// Absent, or one of "kivo://localhost", "http://127.0.0.1:7778", "http://localhost:7778".
bool is_allowed_origin(std::optional<std::string_view> origin);

// The largest message a device may send: what a patient record or a call's offer needs. A
// patient change is copied to every other connection, so without it one device's 16 MiB frame
// became that many times 16 MiB on the conductor. A larger message ends its connection (the
// hub closes it with "message too big").
inline constexpr std::size_t kMaxDeviceMessageBytes = 1u << 20;

// Success once the connection has ended and is cleaned up; the only error is a failed
// upgrade, "WS handshake failed: " + why (nothing is registered then).
boost::asio::awaitable<Status> handle_mesh_ws_connection(boost::beast::tcp_stream stream, std::string peer,
                                                         std::shared_ptr<MeshHubConnections> table);

}  // namespace kivo::mesh
