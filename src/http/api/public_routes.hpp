// The public routes that carry patient information out without a field session.
//
// GET /api/public/patients?name= : the family lookup board. The peer address of the
// connection is charged one unit of its budget (public_lookup_budget.hpp) once the query has
// been read; an admitted request answers the opted-in matches with `Cache-Control: no-store`,
// a refused one 429 {"error":"Too many family lookup requests"} with `Retry-After: 60` and
// `Cache-Control: no-store`. A request without a peer address is 500 before anything is read.
// The loopback listener's clients all share 127.0.0.1's budget. The lookup itself runs on the blocking
// pool, from the patient index.
//
// GET /api/public/qr: {"qr_image","url"} of the lookup page; takes no input, cannot fail.
//
// GET /api/public/handoff/{id}/export?handoff=&lang= {"html"} and .../ccda {"ccda"}: a
// patient's own discharge link. The credential must be good for exactly this patient now,
// else 401 with the verifier's text as plain text (no WWW-Authenticate); any failure of the
// export is 404 with its text as plain text; success carries `Cache-Control: private,
// no-store`. Nothing here changes stored data or logs a credential.
#pragma once

#include "http/router.hpp"

namespace kivo::http::api {

void add_public_routes(RouteGroup& public_group);

}  // namespace kivo::http::api
