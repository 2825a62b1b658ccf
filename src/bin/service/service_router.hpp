// The one handler a model service's listener serves: its route table (the router's 404 for a
// path without a route, 405 for a known path with another method) behind the service-token
// check, which runs first for every request, routed or not. And the server options every
// model service listens with.
#pragma once

#include <cstddef>
#include <memory>

#include "bin/service/sidecar_auth.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace kivo::service {

// 50 MiB: an image for the vision path fits, base64 and all.
inline constexpr std::size_t kServiceBodyLimit = 52'428'800;

// HTTP/1.1 (and HTTP/2) with the service body limit; the server layer's other limits.
http::ServerOptions service_server_options();

// The routes in the order given, then the token check around all of them. No front-end
// folder: a path without a route is an empty 404.
http::Handler build_service_handler(http::RouteGroup routes, std::shared_ptr<SidecarTokenCache> tokens);

}  // namespace kivo::service
