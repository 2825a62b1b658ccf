// POST /api/session: a device trades its one-use join credential (Authorization "Bearer "
// and the credential) and its own client id ({"client_id": ...}) for a field session bound
// to that client id. The body is read first, so a body the reader refuses is answered with
// the reader's plain-text refusal (415, 400, 413, 422) whatever the header holds. Every
// refusal after that is 401 {"error": ...} with WWW-Authenticate `Bearer realm="KIVO mesh
// join"`; a refused credential is not consumed. Success: 200 {access_token, client_id,
// expires_at, name, patient_id, role, token_type "Bearer"}. Nothing is logged.
#pragma once

#include "http/router.hpp"

namespace kivo::http::api {

void add_session_routes(RouteGroup& public_group);

}  // namespace kivo::http::api
