/*
 * Puts one group of routes behind the token check, so a request reaches the router only through
 * that check.
 */
#include "bin/service/service_router.hpp"

#include <utility>
#include <vector>

namespace kivo::service {

http::ServerOptions service_server_options() {
  http::ServerOptions options;
  options.body_limit = kServiceBodyLimit;
  // Keeps the received bytes of the header for first_authorization, which prefers them to the
  // trimmed value.
  options.raw_authorization = true;
  return options;
}

http::Handler build_service_handler(http::RouteGroup routes, std::shared_ptr<SidecarTokenCache> tokens) {
  std::vector<http::RouteGroup> groups;
  groups.push_back(std::move(routes));
  http::Handler router = http::build_handler(std::move(groups), http::RouterOptions{});
  return sidecar_auth_middleware(std::move(router), std::move(tokens));
}

}  // namespace kivo::service
