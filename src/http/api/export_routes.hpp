// The clinicians' exports, all protected: GET /api/patients/{id}/pdf {"pdf_base64"} (standard
// base64 with padding), GET /api/patients/{id}/export?lang= {"html"}, GET
// /api/patients/{id}/ccda {"ccda"} and GET /api/reports/shift {"html"}, the report always in
// English (no query is read). An export's error text is answered {"error": text} with the
// status status_for_error gives it. The exports run on the blocking pool (blocking_work.hpp)
// while the request's task waits, so a listener's workers never wait on disk or translation.
// Nothing is stored or logged; any thread.
#pragma once

#include "http/router.hpp"

namespace kivo::http::api {

void add_export_routes(RouteGroup& protected_group);

}  // namespace kivo::http::api
