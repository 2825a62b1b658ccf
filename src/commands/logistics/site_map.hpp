// The site map the front end draws: <data>/_sitemap.json, one plain JSON document that is
// stored and returned without being looked into (its objects come back with sorted keys).
//
// A _sitemap.json that exists but cannot be read or parsed is never replaced nor answered as
// the default document: load_sitemap and save_sitemap fail with "Site map store is
// unavailable: <reason>" (logged), since a front end shown the default would save it over the
// positions and overlays the file holds. save_sitemap holds the file's store
// lock from that check to its write. Any thread.
#pragma once

#include <filesystem>

#include "platform/result.hpp"
#include "json/json_value.hpp"

namespace kivo::commands {

// data_dir() / "_sitemap.json".
std::filesystem::path sitemap_store_path();

// {"pivots": {}, "positions": {}}.
json::Value default_sitemap();

// The stored document, any JSON value (null included); the default when there is no file.
Result<json::Value> load_sitemap();

// Stores the layout as given when it names the stored revision (its member "revision"; 0, or
// absent, for a store without one), with "revision" raised by one when it is an object; replies
// {"revision": <the stored one>, "status": "ok"}. A layout naming another revision was made
// from a stale copy: "Site map conflict: the layout was changed on another device (now
// revision <n>); reload it before saving" (409 over HTTP), nothing written.
Result<json::Value> save_sitemap(const json::Value& layout);

}  // namespace kivo::commands
