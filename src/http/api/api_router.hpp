// kivo-triage's route table: what both listeners serve. Each listener calls build_router
// once when it starts; the handler it returns is immutable and shared by all connections.
//
// Two groups: the protected one, every route of which (and the 405 answer of its paths)
// passes the field-session check first, and the public one (health, session exchange,
// setup). Requests matching no route fall through to the front-end folder found by
// locate_frontend_dir, or to an empty 404 without one. The server layer adds the security
// headers to every answer; kDesktopOrigin gets cross-origin answers (RouterOptions).
#pragma once

#include <functional>
#include <string_view>

#include "http/message.hpp"
#include "http/router.hpp"

namespace kivo::http::api {

// The origin of the desktop window's pages; the only origin the routes answer across origins
// (preflights before the session check, Access-Control-Allow-Origin on answers).
inline constexpr std::string_view kDesktopOrigin = "kivo://localhost";

// The routes a family adds to the protected group.
using RouteFamily = std::function<void(RouteGroup& protected_group)>;

http::Handler build_router();
// The table with one more family in the protected group: for tools (the HTTP benchmark's
// JSON route), never for the program.
http::Handler build_router(const RouteFamily& extra_protected);

}  // namespace kivo::http::api
