// The WebSocket upgrade routes of the public group, and the upgrade check each of them runs
// before anything else.
//
// check_websocket_upgrade refuses, in this order and in plain text ("text/plain;
// charset=utf-8"), a request that cannot become a WebSocket:
//   HTTP/1.x: a method other than GET, 405 "Request method must be `GET`"; a first Connection
//     header without the token "upgrade", 400 "Connection header did not include 'upgrade'";
//     a first Upgrade header other than "websocket", 400 "`Upgrade` header did not include
//     'websocket'";
//   HTTP/2: a method other than CONNECT, 405 "Request method must be `CONNECT`"; no
//     ":protocol" of "websocket" (the server layer offers no extended CONNECT, so none ever
//     comes), 400 "`:protocol` pseudo-header did not include 'websocket'";
//   then either: Sec-WebSocket-Version other than "13", 400 "`Sec-WebSocket-Version` header did
//     not include '13'"; no Sec-WebSocket-Key, 400 "`Sec-WebSocket-Key` header missing"; a
//     connection that cannot switch protocols (HTTP/1.0, HTTP/2), 426 "WebSocket request
//     couldn't be upgraded since no upgrade state was present".
// Header names and the tokens "upgrade" and "websocket" compare ignoring ASCII case.
//
// GET /ws/{client_id} (http_mesh_ws_proxy): the upgrade check; the client id decoded from the
// path (400 from the path decoder) and `join` from the query (400 from the query decoder when
// given twice); 400 "Invalid mesh client id" unless the id is 1 to 128 ASCII letters, digits,
// "-", "_" or "."; 401 "Missing mesh join token" without `join`; 401 with the verifier's text
// unless `join` is a field session credential bound to that id. Then the upgrade, and
// proxy_mesh_websocket runs on the socket with the id and the verified claims. The refusals
// are plain text; nothing is logged; the handler never waits for the proxy.
//
// GET /inference/ws (http_inference_ws): the upgrade check; the credential from the query's
// `session`, else its `join` (of a name given twice the last value); 401
// {"error":"Field session credential is required"} with neither; 401 {"error": the verifier's
// text} unless it is a field session credential. Then the upgrade, and inference_socket_bridge
// runs on the socket alone: the claims are dropped here, and whether the models are ready is
// the bridge's to answer on the socket.
//
// GET /translate-live/input, GET /translate-live/output and GET /call-translate/ws: the upgrade
// check and the same field-session check and refusals as /inference/ws, then the upgrade, and
// live_translation_input_socket, live_translation_output_socket or call_translation_socket
// runs on the socket alone.
#pragma once

#include <optional>

#include "http/message.hpp"
#include "http/router.hpp"

namespace kivo::http::api {

// The refusal of a request that cannot become a WebSocket; none for one that can. Pure.
std::optional<Reply> check_websocket_upgrade(const Request& request);

void add_ws_routes(RouteGroup& public_group);

}  // namespace kivo::http::api
