// GET /api/distribution/status (protected; the role table refuses patients): the model packs'
// status object of the desktop command distribution_status, always 200. The metadata lookups
// run on the blocking pool.
#pragma once

#include "http/router.hpp"

namespace kivo::http::api {

void add_distribution_routes(RouteGroup& protected_group);

}  // namespace kivo::http::api
