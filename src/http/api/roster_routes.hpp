// The roster routes, all protected: the list of people on site, a device putting its own
// person on it, changing or removing that entry, and showing and setting its picture.
//
// A device owns exactly one entry, the one stored under its session's client id: PUT, DELETE
// and the picture upload refuse any other path id with a plain-text 403, whatever the role (a
// doctor's phone too). The id, name and role an entry is stored with always come from the
// verified session, never from the body. The desktop window's commands reach the same
// operations without these rules.
//
// Bodies are read as RosterMember through its reader (422 for one that is not a member, a
// missing `name` included); the upload through the multipart reader, whose refusals answer
// 400 in plain text. A picture is served as image/webp and not to be cached; any failure to
// fetch one answers a bare 404.
//
// The roster operations run directly on the request's task: one small file each, no network.
#pragma once

#include "http/router.hpp"

namespace kivo::http::api {

void add_roster_routes(RouteGroup& protected_group);

}  // namespace kivo::http::api
