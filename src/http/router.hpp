// The router every listener serves: route groups merged into one table, matched on the raw
// path, with the front-end folder (or an empty 404) behind it and the four security headers
// on every answer it gives: routes, refusals of the layers, 405, static files, 404, and the
// headers of an upgrade's 101 answer.
//
// Matching: the path as it came, never decoded or cleaned of "." and ".." first (parameters
// are handed over raw too; the path-parameter reader decodes them); literals before
// parameters at one position; a parameter takes exactly one non-empty segment; a trailing
// slash makes another path. A GET
// registration answers HEAD as well (the server layer sends no body on HEAD). A path whose
// pattern lacks the method is answered 405 with `Allow` listing the registered methods,
// "HEAD" after "GET" when GET is registered, through the group's layers, so a protected path
// checks the session before it says 405. A path matching no route: the front-end folder
// for GET and HEAD, 405 with `Allow: GET,HEAD` for other methods; without a folder an empty
// 404 for every method.
//
// The router keeps no state per request and logs no request; any number of requests may be
// served at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "records/credential_claims.hpp"

namespace kivo::http {

enum class Verb { get, post, put, del };

struct RouteRequest {
  Request request;                                          // as received
  std::string path;                                         // raw path of the target, no query; "/" for none
  std::string query;                                        // raw text after the first "?", "" when none
  std::vector<std::pair<std::string, std::string>> params;  // matched {name} segments, raw (not decoded)
  std::optional<records::JoinClaims> claims;                // set by the field-session layer

  // The request readers read the request as received.
  operator const Request&() const { return request; }
};

using RouteHandler = std::function<boost::asio::awaitable<Reply>(RouteRequest&)>;
using RouteLayer = std::function<boost::asio::awaitable<Reply>(RouteRequest&, const RouteHandler& next)>;

// none: a handler that takes nothing from the request. It sees neither the query, the body,
// the headers nor the claims (the method, the path and the peer address stay), so what it
// answers depends on the system's state alone; its body is never refused for its size.
// conditional: as none, but the request's If-None-Match stays, so that a list can answer 304.
enum class Input { read, none, conditional };

// A check of a request's header block alone, run before any byte of its body is read: a reply
// refuses the request there and then. It must give the answer the group's layers would give
// the whole request, which checks again once the body is in.
// It sees the request line and headers (the body is empty) and the raw path.
using RouteGate = std::function<std::optional<Reply>(const RequestMessage& head, std::string_view path)>;

// Whom a group's routes exist for, judged on a request's header block alone (it must not
// block or throw). For anyone else the group's paths are matched again among the groups that
// exist for everyone, so such a request gets exactly the answer it would get without the
// group: its gates, layers, body limit and 405 answers never apply to it.
using RouteAudience = std::function<bool(const RequestMessage& head)>;

// The body limit of what takes no body worth keeping: routes of Input::none, 405 answers,
// static files, preflights.
inline constexpr std::size_t kNoInputBodyLimit = 64 * 1024;

struct RouterOptions {
  // The folder of the static fallback; none: an empty 404 for every path matching no route.
  std::optional<std::filesystem::path> frontend_dir;
  // The one page origin of another origin whose scripts may call these routes (as browsers
  // write it in `Origin`, "scheme://host"). Its preflight (OPTIONS with
  // Access-Control-Request-Method) is answered 204 before any route, layer or session check:
  // methods GET, POST, PUT, DELETE; headers Authorization, Content-Type; and
  // Access-Control-Allow-Private-Network "true" when the preflight asks for it. Every other
  // answer to that origin carries Access-Control-Allow-Origin naming it. With an origin set,
  // every answer carries `Vary: Origin`; requests of any other origin, or of none, get no
  // Access-Control-* header. None: no cross-origin answers at all.
  std::optional<std::string> cors_origin;
};

class RouteGroup {
 public:
  // One method on one pattern ("/api/patients/{id}"); a pattern may carry several methods and
  // a handler several patterns. The same method twice on a pattern is a programming error.
  void add(Verb verb, std::string_view pattern, RouteHandler handler, Input input = Input::read);
  // Wraps every route of the group, added before or after, and the 405 answer its paths give
  // to other methods. Each call adds a layer outside the ones before it.
  void wrap(RouteLayer layer);
  // Runs `gate` as soon as the headers of a request for one of the group's paths are in.
  void gate(RouteGate gate);
  // The largest body a route of the group reads; the listener's own limit when never set.
  void limit_body(std::size_t bytes) { body_limit_ = bytes; }
  // The group exists only for requests `audience` accepts.
  void show_only_to(RouteAudience audience) { audience_ = std::move(audience); }

 private:
  friend Handler build_handler(std::vector<RouteGroup> groups, RouterOptions options);
  struct Route {
    Verb verb;
    std::string pattern;
    RouteHandler handler;
    Input input;
  };
  std::vector<Route> routes_;
  std::vector<RouteLayer> layers_;
  std::vector<RouteGate> gates_;
  RouteAudience audience_;  // none: everyone
  std::size_t body_limit_ = SIZE_MAX;
};

// The groups merged into one immutable table, with the admitter (Handler::admitter) that
// matches a request's path on its header block, runs its group's gates and gives its route's
// body limit. A pattern (parameter names aside) in two groups
// is a programming error: in a debug build it asserts, otherwise the first group keeps it.
Handler build_handler(std::vector<RouteGroup> groups, RouterOptions options);

// The first folder whose "index.html" is a regular file (links followed), or none.
std::optional<std::filesystem::path> find_frontend_dir(const std::vector<std::filesystem::path>& candidates);

// The front-end folder of this start: KIVO_FRONTEND_DIR when it holds index.html (else a
// warning and on), then "resources" and "dist" beside the program file, then "../dist",
// "dist" and "viewer/dist" under the working directory; a warning when none holds index.html.
std::optional<std::filesystem::path> locate_frontend_dir();

// Sets the four security headers, replacing any value of the same names.
void set_security_headers(Response& response);

}  // namespace kivo::http
