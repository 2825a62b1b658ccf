// The way phones and tablets reach the mesh hub, which listens on the loopback interface
// only: for each device socket of GET /ws/{client_id} the proxy opens a connection of its own to
// ws://127.0.0.1:7779/ws/<client id> (no Origin header, which the hub admits), announces the
// verified name and role there before anything else, then relays frames both ways until one
// side ends, and drops both connections without a close frame of its own.
//
//  - Device to hub: text frames through stamp_mesh_identity, binary frames, pings and pongs
//    unchanged; a close frame as a close frame without code and reason.
//  - Hub to device: text, binary, pings and pongs unchanged, a close frame without code and
//    reason; nothing is stamped.
//  - A patient session sees only what it may read over HTTP: from the hub, "sync" with an empty
//    `patients` list, "ping", "pong", the call and WebRTC signalling messages, task events of
//    its own patient, and control frames; it cannot send "patient_created" or
//    "patient_updated". The hub and the other roles are not filtered.
//  - A failed write in either direction loses that message only; a read error or the end of
//    either connection ends the session.
//
// Log lines (target "app_lib::mesh_proxy", warning): "WS Proxy: failed to connect to backend:
// <error>", "WS Proxy: failed to bind signed identity for <client id>". Nothing else is logged.
//
// One session runs as one task on the device connection's strand; its two relay loops are
// interleaved there, each waiting for its write before it reads on. Sessions share nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/websocket.hpp"
#include "records/credential_claims.hpp"

namespace kivo::http::api {

inline constexpr std::uint16_t kMeshHubPort = 7779;

// Runs one proxy session to its end. `client_id` was checked by the route (1 to 128 ASCII
// letters, digits, "-", "_", "."), so it goes into the hub address unescaped; of the claims
// only `name`, `role` and, for a patient, `patient_id` are read. The hub upgrade carries
// "Authorization: Bearer <service token>" and the device's verified session credential as
// `session` (base64url and ".", no escaping needed), by which the hub tells one device's
// reconnection from another device under the same id.
boost::asio::awaitable<void> proxy_mesh_websocket(std::shared_ptr<WebSocket> device, std::string client_id,
                                                  records::JoinClaims claims, std::string session_credential = {});

// The text to forward to the hub for one text frame from the device: a JSON object whose
// string "type" is "set_name" gets "name" and "role" set from the claims, one of "call_request",
// "call_accept", "call_reject", "call_end" gets "caller_name" and "caller_role"; such an object
// is written again compactly with sorted keys. Any other text comes back byte for byte. Pure.
std::string stamp_mesh_identity(std::string_view text, const records::JoinClaims& claims);

// What a patient device bound to `patient_id` receives of one text frame from the hub: the
// frame itself, "sync" rewritten with an empty `patients` list, or none (dropped). Pure.
std::optional<std::string> patient_view_of_hub_frame(std::string_view text, std::string_view patient_id);

// Whether a text frame from a patient device may go on to the hub. Pure.
bool patient_may_send_to_hub(std::string_view text);

// Test seam: while alive, proxy sessions started meanwhile connect to this loopback port in
// place of kMeshHubPort; the earlier port comes back at its end.
class ScopedMeshHubPort {
 public:
  explicit ScopedMeshHubPort(std::uint16_t port);
  ~ScopedMeshHubPort();
  ScopedMeshHubPort(const ScopedMeshHubPort&) = delete;
  ScopedMeshHubPort& operator=(const ScopedMeshHubPort&) = delete;

 private:
  std::uint16_t previous_;
};

}  // namespace kivo::http::api
