/*
 * Builds one handler out of route groups and answers requests through it. build_handler fills a
 * Table and then shares it as const between two callbacks. admit sees only the header block and
 * yields a gate's refusal or a body limit; dispatch takes the whole request and answers it as a
 * preflight, a route, a front-end file or a bare status. Answers from both go through finish,
 * which adds the common headers. The two must keep the same preflight rule and matching, or a
 * request could be admitted as one route and served as another.
 */
#include "http/router.hpp"

#include <array>
#include <cassert>
#include <cstdint>
#include <exception>
#include <memory>
#include <system_error>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/route_match.hpp"
#include "http/static_files.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process_info.hpp"

namespace kivo::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "app_lib::http";

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; media-src 'self' data: blob:; connect-src 'self' data: blob: ws: wss:; "
    "worker-src 'self' blob:; frame-src 'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";
// The pieces above join into one header value, so each but the last needs its "; " separator.
// Changing the text means changing this number too, which makes a slip in either fail to compile.
static_assert(kContentSecurityPolicy.size() == 322);

constexpr std::size_t kVerbs = 4;

// The enum's value is the index into Endpoint::methods, so Verb must stay within 0 to kVerbs - 1
// and in the order allow_text lists its names.
std::size_t verb_slot(Verb verb) { return static_cast<std::size_t>(verb); }

// The slot of a request's method; HEAD is served by the GET registration. -1: none of ours.
int method_slot(bhttp::verb method) {
  switch (method) {
    case bhttp::verb::get:
    case bhttp::verb::head:
      return static_cast<int>(verb_slot(Verb::get));
    case bhttp::verb::post:
      return static_cast<int>(verb_slot(Verb::post));
    case bhttp::verb::put:
      return static_cast<int>(verb_slot(Verb::put));
    case bhttp::verb::delete_:
      return static_cast<int>(verb_slot(Verb::del));
    default:
      return -1;
  }
}

// One verb on one pattern. An empty handler means the verb is not registered there.
struct Method {
  RouteHandler handler;            // with the input rule and the group's layers applied
  std::vector<std::string> names;  // of the pattern's parameters, as this registration wrote them
  std::size_t body_limit = kNoInputBodyLimit;
};

// The verbs of one pattern shape. The group that registers the shape first owns it, and its
// layers, gates and audience apply to each verb.
struct Endpoint {
  std::array<Method, kVerbs> methods;
  RouteHandler refuse;  // the 405 answer, through the group's layers
  std::size_t group = 0;
};

// Read-only once build_handler has returned, so requests share it without a lock. Endpoint::group
// indexes both gates and audiences, which hold one entry per group, in the order the groups were
// given.
struct Table {
  RouteMatcher matcher;
  std::vector<Endpoint> endpoints;  // by pattern id
  std::vector<std::vector<RouteGate>> gates;  // by group
  std::vector<RouteAudience> audiences;       // by group; none: everyone
  // The patterns of the groups that exist for everyone, and their ids in `matcher`.
  RouteMatcher open_matcher;
  std::vector<std::uint32_t> open_endpoints;
  std::optional<StaticFiles> files;
  std::optional<std::string> cors_origin;
};

// Lets a plain lambda that already has its answer return the awaitable a RouteHandler must give.
// The reply is taken by value so that the coroutine's frame owns it.
asio::awaitable<Reply> ready(Reply reply) { co_return reply; }

Reply status_only(bhttp::status status) {
  Reply reply;
  reply.response.result(status);
  return reply;
}

Reply method_not_allowed(std::string_view allow) {
  Reply reply = status_only(bhttp::status::method_not_allowed);
  reply.response.set(bhttp::field::allow, allow);
  return reply;
}

// The handlers below are plain lambdas that return the inner coroutine: their captures live
// in the table, which outlives every request, and no coroutine frame refers to a copy.
RouteHandler layered(RouteHandler inner, const std::vector<RouteLayer>& layers) {
  // Each turn wraps what the earlier ones built, so the layer added last is outermost and sees the
  // request first: layers A, B around h run as B, A, h.
  for (const RouteLayer& layer : layers) {
    inner = [layer, next = std::move(inner)](RouteRequest& request) { return layer(request, next); };
  }
  return inner;
}

// Runs inside the layers, so the field-session check still reads the Authorization header
// and its claims are dropped only after it has admitted the request.
RouteHandler without_input(RouteHandler handler, bool keep_if_none_match) {
  return [handler = std::move(handler), keep_if_none_match](RouteRequest& request) {
    RequestMessage& message = request.request.message;
    // Copied out as a string because the assignment below replaces the message that holds the
    // field.
    std::string if_none_match;
    if (keep_if_none_match) {
      if (auto found = message.find(boost::beast::http::field::if_none_match); found != message.end()) {
        if_none_match = std::string(found->value());
      }
    }
    // The new message keeps only method, path and version; the other headers, the query in the
    // target and the body are gone. route.params is left alone, so path parameters still reach the
    // handler.
    message = RequestMessage(message.method(), request.path, message.version());
    if (!if_none_match.empty()) message.set(boost::beast::http::field::if_none_match, if_none_match);
    request.request.body_too_large = false;
    request.query.clear();
    request.claims.reset();
    return handler(request);
  };
}

// Reads the handlers as they stand, so it gives the full list only after every route is in. GET
// and DELETE registered give "GET,HEAD,DELETE".
std::string allow_text(const Endpoint& endpoint) {
  static constexpr std::array<std::string_view, kVerbs> kNames = {"GET,HEAD", "POST", "PUT", "DELETE"};
  std::string allow;
  for (std::size_t slot = 0; slot < kVerbs; ++slot) {
    if (!endpoint.methods[slot].handler) continue;
    if (!allow.empty()) allow.push_back(',');
    allow.append(kNames[slot]);
  }
  return allow;
}

// A view into the message, valid while that field stays in place. An absent header and an empty
// one both come back empty.
std::string_view header_value(const RequestMessage& message, std::string_view name) {
  const auto found = message.find(boost::beast::string_view(name.data(), name.size()));
  if (found == message.end()) return {};
  return std::string_view(found->value().data(), found->value().size());
}

// An OPTIONS request without Access-Control-Request-Method is no preflight: it goes on to the
// routes, where method_slot has no slot for it and a matched pattern answers 405.
bool is_preflight(const RequestMessage& message) {
  return message.method() == bhttp::verb::options &&
         message.find("Access-Control-Request-Method") != message.end();
}

// Answered before any route, so the session check never sees a preflight (browsers send it
// without the Authorization header it asks about). Access-Control-Allow-Origin comes with
// every answer to the origin, this one too.
Reply preflight_answer(const RequestMessage& message) {
  Reply reply = status_only(bhttp::status::no_content);
  Response& response = reply.response;
  response.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE");
  response.set("Access-Control-Allow-Headers", "Authorization, Content-Type");
  // The window asks again at most every ten minutes instead of before every request.
  response.set("Access-Control-Max-Age", "600");
  if (boost::beast::iequals(header_value(message, "Access-Control-Request-Private-Network"), "true")) {
    response.set("Access-Control-Allow-Private-Network", "true");
  }
  return reply;
}

// Extends a Vary a handler has set instead of replacing it: "Accept-Encoding" becomes
// "Accept-Encoding, Origin".
void add_vary_origin(Response& response) {
  const auto found = response.find(bhttp::field::vary);
  if (found == response.end()) {
    response.set(bhttp::field::vary, "Origin");
  } else if (found->value().find("Origin") == boost::beast::string_view::npos) {
    response.set(bhttp::field::vary, std::string(found->value()) + ", Origin");
  }
}

// The endpoint a request reaches: a group that does not exist for this caller is passed over
// as if it had never been added.
std::uint32_t match_endpoint(const Table& table, const RequestMessage& message, std::string_view path,
                             std::vector<std::string_view>& captures) {
  const std::uint32_t id = table.matcher.match(path, captures);
  if (id == RouteMatcher::kNone) return id;
  // The group is known only after a match, so the audience is asked here and not while walking the
  // tree.
  const RouteAudience& audience = table.audiences[table.endpoints[id].group];
  if (!audience || audience(message)) return id;
  // The second match runs over patterns of groups without an audience. If a restricted group has
  // "/a/b" and an open one "/a/{x}", an excluded caller of "/a/b" reaches the second with "b"
  // captured; the captures of the first match must not remain.
  captures.clear();
  const std::uint32_t open = table.open_matcher.match(path, captures);
  // open_matcher counts its own ids, so the result is translated back into an index of
  // `endpoints`.
  return open == RouteMatcher::kNone ? open : table.open_endpoints[open];
}

// What every answer of the table carries, refusals of a gate too.
void finish(const Table& table, Response& response, bool allowed_origin) {
  set_security_headers(response);
  // Vary is added even when the origin did not match, since the answer differs by Origin and a
  // cache must not reuse one for another.
  if (table.cors_origin) {
    add_vary_origin(response);
    if (allowed_origin) response.set("Access-Control-Allow-Origin", *table.cors_origin);
  }
}

// Mirrors dispatch on the header block: the same preflight rule and match, the group's gates
// in place of its layers, and the limit of the route that would read the body.
Admission admit(const Table& table, const RequestMessage& message) {
  // These defaults, no refusal and the small limit, stand for a preflight, an unmatched path and a
  // verb without a handler; dispatch then gives the actual answer.
  Admission admission{std::nullopt, kNoInputBodyLimit};
  const bool allowed_origin = table.cors_origin && header_value(message, "Origin") == *table.cors_origin;
  if (allowed_origin && is_preflight(message)) return admission;
  const auto target = message.target();
  const std::string_view path = split_target(std::string_view(target.data(), target.size())).path;
  std::vector<std::string_view> captures;
  const std::uint32_t id = match_endpoint(table, message, path.empty() ? std::string_view("/") : path, captures);
  if (id == RouteMatcher::kNone) return admission;
  const Endpoint& endpoint = table.endpoints[id];
  // Gates run in the order they were added and the first refusal ends the search. Such an answer
  // does not come from dispatch, so finish is called on it here.
  for (const RouteGate& gate : table.gates[endpoint.group]) {
    std::optional<Reply> refusal = gate(message, path);
    if (!refusal) continue;
    finish(table, refusal->response, allowed_origin);
    admission.refusal = std::move(refusal);
    return admission;
  }
  const int slot = method_slot(message.method());
  if (slot >= 0 && endpoint.methods[static_cast<std::size_t>(slot)].handler) {
    admission.body_limit = endpoint.methods[static_cast<std::size_t>(slot)].body_limit;
  }
  return admission;
}

// Both parameters are taken by value because the coroutine outlives the call that starts it: its
// frame keeps the table alive and owns the request until the reply is made.
asio::awaitable<Reply> dispatch(std::shared_ptr<const Table> table, Request request) {
  RouteRequest route;
  {
    const auto target = request.message.target();
    const TargetParts parts = split_target(std::string_view(target.data(), target.size()));
    // Path and query are copied while `request` still holds the target these views point into; the
    // move below would invalidate them.
    route.path.assign(parts.path);
    route.query.assign(parts.query);
  }
  route.request = std::move(request);
  const bhttp::verb method = route.request.message.method();
  const bool allowed_origin =
      table->cors_origin && header_value(route.request.message, "Origin") == *table->cors_origin;

  Reply reply;
  if (allowed_origin && is_preflight(route.request.message)) {
    reply = preflight_answer(route.request.message);
  } else {
    try {
      // The captures are views into route.path, which stays unchanged in this frame while they are
      // used.
      std::vector<std::string_view> captures;
      const std::uint32_t id = match_endpoint(*table, route.request.message, route.path, captures);
      if (id != RouteMatcher::kNone) {
        const Endpoint& endpoint = table->endpoints[id];
        const int slot = method_slot(method);
        // A method without a slot, such as PATCH, and a slot without a handler both end in the
        // endpoint's 405.
        const Method* chosen = slot >= 0 ? &endpoint.methods[static_cast<std::size_t>(slot)] : nullptr;
        if (chosen && chosen->handler) {
          route.params.reserve(captures.size());
          // Names come from the chosen verb, since GET "/a/{id}" and PUT "/a/{key}" share an
          // endpoint. Patterns of one shape have equally many parameters, so names and captures
          // pair up by index.
          for (std::size_t i = 0; i < captures.size(); ++i) route.params.emplace_back(chosen->names[i], captures[i]);
          reply = co_await chosen->handler(route);
        } else {
          reply = co_await endpoint.refuse(route);
        }
      } else if (!table->files) {
        reply = status_only(bhttp::status::not_found);
      } else if (method == bhttp::verb::get || method == bhttp::verb::head) {
        // Files are tried only when no pattern matched, so a route takes precedence over a file of
        // the same path.
        reply = table->files->serve(route.path);
      } else {
        reply = method_not_allowed("GET,HEAD");
      }
    } catch (const std::exception& e) {
      // The reason goes to the log only; the client gets a bare 500.
      log::error(kTarget, "HTTP handler failed: {}", e.what());
      reply = status_only(bhttp::status::internal_server_error);
    }
  }
  // Outside the try block, so the 500 carries the common headers as well.
  finish(*table, reply.response, allowed_origin);
  co_return reply;
}

// A status that cannot be read counts as no index, and so does a folder named index.html.
bool holds_index(const fs::path& folder) {
  auto status = platform::file_status(folder / "index.html");
  return status && status->is_regular;
}

}  // namespace

// Only records the route; the pattern and any clash with another route are examined in
// build_handler.
void RouteGroup::add(Verb verb, std::string_view pattern, RouteHandler handler, Input input) {
  routes_.push_back(Route{verb, std::string(pattern), std::move(handler), input});
}

void RouteGroup::wrap(RouteLayer layer) { layers_.push_back(std::move(layer)); }

void RouteGroup::gate(RouteGate gate) { gates_.push_back(std::move(gate)); }

// Works in passes whose order matters: routes first, then the 405 handlers, which need each
// endpoint's complete verbs, and last the gates and audiences, which are moved out of the groups.
// Mistakes in registration trip an assertion; with assertions compiled out the offending route is
// skipped and the first registration stands.
Handler build_handler(std::vector<RouteGroup> groups, RouterOptions options) {
  auto table = std::make_shared<Table>();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    RouteGroup& group = groups[g];
    for (RouteGroup::Route& route : group.routes_) {
      std::vector<std::string> names;
      const std::uint32_t known = table->matcher.size();
      const std::uint32_t id = table->matcher.insert(route.pattern, &names);
      assert(id != RouteMatcher::kNone && "malformed route pattern");
      if (id == RouteMatcher::kNone) continue;
      // Ids count up from 0, so an id equal to the size before the insert is a new shape and gets
      // a new endpoint at that index. A smaller id belongs to a shape seen before, such as a
      // second verb on the same pattern.
      if (id == known) {
        table->endpoints.emplace_back();
        table->endpoints[id].group = g;
        if (!group.audience_) {
          const std::uint32_t open = table->open_matcher.insert(route.pattern);
          if (open == table->open_endpoints.size()) table->open_endpoints.push_back(id);
        }
      }
      Endpoint& endpoint = table->endpoints[id];
      assert(endpoint.group == g && "route pattern registered in two groups");
      // An endpoint has a single group index, so a route of another group would otherwise fall
      // under the first group's gates.
      if (endpoint.group != g) continue;
      Method& method = endpoint.methods[verb_slot(route.verb)];
      assert(!method.handler && "method registered twice on one pattern");
      if (method.handler) continue;
      // Input is stripped inside the layers, so they still see the full request; wrapping the
      // other way round would hide its headers from them.
      RouteHandler inner =
          route.input == Input::read ? std::move(route.handler)
                                     : without_input(std::move(route.handler), route.input == Input::conditional);
      method.handler = layered(std::move(inner), group.layers_);
      method.names = std::move(names);
      method.body_limit = route.input == Input::none ? kNoInputBodyLimit : group.body_limit_;
    }
  }
  for (Endpoint& endpoint : table->endpoints) {
    RouteHandler refuse = [allow = allow_text(endpoint)](RouteRequest&) { return ready(method_not_allowed(allow)); };
    // The 405 passes through the layers too, so a layer that refuses a request does so before the
    // allowed verbs are told.
    endpoint.refuse = layered(std::move(refuse), groups[endpoint.group].layers_);
  }
  for (RouteGroup& group : groups) {
    // One push per group, even when it has no gates or audience, keeps the positions equal to
    // Endpoint::group.
    table->gates.push_back(std::move(group.gates_));
    table->audiences.push_back(std::move(group.audience_));
  }
  if (options.frontend_dir) table->files.emplace(*options.frontend_dir);
  table->cors_origin = std::move(options.cors_origin);
  std::shared_ptr<const Table> done = std::move(table);
  // Each callback holds its own reference to the table, so it lives as long as either of them.
  return Handler([done](Request request) { return dispatch(done, std::move(request)); },
                 [done](const RequestMessage& head) { return admit(*done, head); });
}

// The order of the candidates is their precedence: the first folder with an index.html wins.
std::optional<fs::path> find_frontend_dir(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    if (holds_index(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> locate_frontend_dir() {
  std::vector<fs::path> candidates;
  const platform::EnvVar named = platform::read_env("KIVO_FRONTEND_DIR");
  if (named.present && named.valid_utf8) {
    const fs::path folder(named.value);
    // Checked here as well as in find_frontend_dir so that a wrong setting is logged by name; the
    // search then goes on with the usual places.
    if (holds_index(folder)) {
      candidates.push_back(folder);
    } else {
      log::warn(kTarget, "HTTP server: KIVO_FRONTEND_DIR does not contain index.html: {}", folder.string());
    }
  }
  if (auto program = platform::current_exe_path(); program && program->has_parent_path()) {
    const fs::path beside = program->parent_path();
    candidates.push_back(beside / "resources");
    candidates.push_back(beside / "dist");
  }
  std::error_code ec;
  // The error_code overload does not throw: when the working directory cannot be read, its three
  // candidates are left out.
  if (const fs::path cwd = fs::current_path(ec); !ec) {
    candidates.push_back(cwd / "../dist");
    candidates.push_back(cwd / "dist");
    candidates.push_back(cwd / "viewer/dist");
  }
  auto found = find_frontend_dir(candidates);
  if (!found) log::warn(kTarget, "HTTP server: frontend dist/resources directory not found");
  return found;
}

// set replaces a field of the same name, so these values win over any a handler has put there.
void set_security_headers(Response& response) {
  response.set("Content-Security-Policy", kContentSecurityPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Permissions-Policy", "camera=(self), microphone=(self), geolocation=()");
}

}  // namespace kivo::http
