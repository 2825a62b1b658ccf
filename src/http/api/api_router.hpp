// kivo-triage's route table: what both listeners serve. Each listener calls build_router
// once when it starts; the handler it returns is immutable and shared by all connections.
//
// Three groups: the protected one, every route of which (and the 405 answer of its paths)
// passes the field-session check first; the attachment upload, which exists only for the
// desktop window's own session (is_desktop_window_session) and has a larger body limit of its
// own; and the public one (health, session exchange, setup).
// Requests matching no route fall through to the front-end folder found by
// locate_frontend_dir, or to an empty 404 without one. The server layer adds the security
// headers to every answer; kDesktopOrigin gets cross-origin answers (RouterOptions).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace kivo::http::api {

// The origin of the desktop window's pages; the only origin the routes answer across origins
// (preflights before the session check, Access-Control-Allow-Origin on answers).
inline constexpr std::string_view kDesktopOrigin = "kivo://localhost";

// The largest body a protected route reads: a JSON record, a form, a picture.
inline constexpr std::size_t kRequestBodyLimit = 26'214'400;
// The one larger body, a patient attachment's own bytes (a wound video), read by the desktop
// window's upload route alone. Four of them at once fill the process's body budget; a fifth
// waits its turn with the budget's 503.
inline constexpr std::size_t kAttachmentBodyLimit = 67'108'864;
static_assert(kAttachmentBodyLimit >= kRequestBodyLimit);

// What the loopback listener serving the window needs: a body limit that lets its largest
// route's body through; every route keeps its own, given on its header block, within it.
http::ServerOptions router_server_options();

// The routes a family adds to the protected group.
using RouteFamily = std::function<void(RouteGroup& protected_group)>;

http::Handler build_router();
// The table with one more family in the protected group: for tools (the HTTP benchmark's
// JSON route), never for the program.
http::Handler build_router(const RouteFamily& extra_protected);

}  // namespace kivo::http::api
