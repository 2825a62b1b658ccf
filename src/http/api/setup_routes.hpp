// The public routes a new device uses while it is being onboarded, before it has any
// credential; all three take no input. GET /api/setup/status answers the setup status value.
// GET /api/setup/cert.mobileconfig and GET /api/setup/cert.pem offer the root certificate as
// downloads (Content-Type, Content-Disposition "attachment; filename=...", Cache-Control
// "no-store", in that order); when the certificate authority cannot be read they answer 503
// with Cache-Control "no-store" and the error text as a bare body, without a Content-Type.
// The setup operations probe a port and read files, so they run on the blocking pool.
#pragma once

#include "http/router.hpp"

namespace kivo::http::api {

void add_setup_routes(RouteGroup& public_group);

}  // namespace kivo::http::api
