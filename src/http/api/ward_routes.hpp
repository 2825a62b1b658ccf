// The site-layout routes, all protected: the ward list, one ward's layout (by the `id` query
// of WardConfigParams, "ward-1" without one), saving and deleting a ward, and the site map the
// front end draws. Ward bodies go through the ward record's reader; the site map is any JSON
// value, stored and returned unread. The handlers read no claims and add no rule of their own:
// who may change the layout is the field-session check's.
//
// Asking for a ward that does not exist answers a fresh layout for that id without storing
// it. There is no DELETE /api/ward/config: that path names the layout route, not a ward, and
// is answered 405.
//
// The operations run directly on the request's task, as the stock routes do.
#pragma once

#include "http/router.hpp"

namespace kivo::http::api {

void add_ward_routes(RouteGroup& protected_group);

}  // namespace kivo::http::api
