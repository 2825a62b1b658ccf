// The translation routes of the protected group, the same steps as the desktop commands
// translate_text, translate_batch and translate_status on bodies read as free JSON values:
//   POST /api/translate        `text` (a string, else ""), `source` and `target` (strings, else
//                              "en"): {"source","target","translated"};
//   POST /api/translate/batch  the string items of the array `texts` (no array: none; other
//                              items skipped), `source` and `target` as above:
//                              {"source","target","translations"};
//   GET  /api/translate/status {"ready": bool}, never starting or probing the service.
// A body that is JSON but not an object gives every default. Failures answer {"error": text}
// with the status its words give (status_for_error). The translation runs on the blocking pool.
#pragma once

#include "http/router.hpp"

namespace kivo::http::api {

void add_translate_routes(RouteGroup& protected_group);

}  // namespace kivo::http::api
