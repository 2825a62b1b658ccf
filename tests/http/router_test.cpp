// The router over real HTTP/1.1 on a free loopback port: which route a raw path reaches, 405
// and Allow, HEAD, layers (the 405 answer included), groups shown to one audience only
// (header-block admission included), handlers that take no input, the
// front-end folder and its refusal to serve anything outside it, the security headers on every
// kind of answer, the one origin that gets cross-origin answers, and the search for the
// front-end folder. The pure matching and path functions have table tests of their own at the
// end.
#include "http/router.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "http/route_match.hpp"
#include "http/server.hpp"
#include "http/websocket.hpp"
#include "http_test_env.hpp"
#include "platform/log.hpp"

namespace kivo::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using namespace kivo::http::testing;
using kivo::testing::put;
using kivo::testing::ScopedEnv;
using kivo::testing::TempFolder;

using Answer = bhttp::response<bhttp::string_body>;

// Compared with each answer's header byte for byte, so the string must match the router's own
// policy text in every space and semicolon. The literals join without a separator, which is why
// each piece but the last ends in a space. Changing the text also means changing the length
// checked in PolicyIsTheFixedText.
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; media-src 'self' data: blob:; connect-src 'self' data: blob: ws: wss:; "
    "worker-src 'self' blob:; frame-src 'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

// "<name>", then " <param>=<raw value>" for each parameter and " ?<query>" when there is one.
asio::awaitable<Reply> echo_answer(std::string name, RouteRequest& request) {
  // The coroutine takes name by value, so its frame owns the text however long it is suspended.
  // The request is held by reference only and has to outlive the awaited call.
  Reply reply;
  reply.response.result(bhttp::status::ok);
  std::string body = name;
  // Values are printed as the router captured them, with no decoding here. A body such as
  // "attachment id=P%2F1 filename=a%20b.png" therefore shows which pattern won, the order of its
  // parameters and that the escapes came through untouched.
  for (const auto& [key, value] : request.params) body += fmt::format(" {}={}", key, value);
  if (!request.query.empty()) body += " ?" + request.query;
  reply.response.body() = std::move(body);
  co_return reply;
}

// Builds a handler that answers with its own name, so a test can tell from the body which route
// was reached. The lambda is no coroutine itself: it hands a copy of the captured name to
// echo_answer, and the running coroutine never refers back to the lambda.
RouteHandler echo(std::string name) {
  return [name](RouteRequest& request) { return echo_answer(name, request); };
}

// Everything a handler could read from the request.
asio::awaitable<Reply> inspect_answer(RouteRequest& request) {
  // Puts every readable part of the request into one line, so that a single string comparison also
  // catches a part that should have been withheld. A header that is absent reads as an empty
  // string, and missing claims print as "-".
  Reply reply;
  reply.response.result(bhttp::status::ok);
  const auto& message = request.request.message;
  const auto auth = message[bhttp::field::authorization];
  reply.response.body() =
      fmt::format("target={} query={} body={} auth={} pass={} claims={} large={}", std::string(message.target()),
                  request.query, message.body(), std::string(auth), std::string(message["X-Pass"]),
                  request.claims ? request.claims->name : "-", request.request.body_too_large);
  co_return reply;
}

// A blocking HTTP/1.1 client on one connection; targets go out exactly as given.
class Client {
 public:
  // Connects in the constructor and keeps that one connection for all later sends. A table that
  // runs through one Client therefore also checks that the server keeps the connection usable
  // after 404, 405 and 500 answers.
  explicit Client(std::uint16_t port) : stream_(io_) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_.expires_after(std::chrono::seconds(10));
  }

  // Writes one request and blocks until its answer is complete. Extra headers are applied after
  // Host and with set, so a caller may replace Host, and a name given twice in different case
  // keeps one value.
  Answer send(bhttp::verb method, std::string_view target, std::string body = {},
              const std::map<std::string, std::string>& headers = {}) {
    // The 11 is Beast's way of writing HTTP/1.1, where a connection stays open by default; the
    // reuse of one Client over many cases depends on that.
    bhttp::request<bhttp::string_body> request{method, target, 11};
    request.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = std::move(body);
    // Derives Content-Length from the body, so it has to come after the body is moved in. Without
    // it the server could not tell where a POST body ends.
    request.prepare_payload();
    bhttp::write(stream_, request);
    // A parser is used instead of reading straight into a message because the body limit and the
    // HEAD rule below can only be set on a parser, and both must be set before the read.
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // An answer to HEAD announces the length of a body that never follows. Without skip the read
    // would wait for those bytes, for example the 14 announced for "/health".
    parser.skip(method == bhttp::verb::head);
    // The buffer is a member since a read may take in more bytes than one answer holds; what is
    // left over belongs to the next answer on this connection.
    bhttp::read(stream_, buffer_, parser);
    return parser.release();
  }
  Answer get(std::string_view target) { return send(bhttp::verb::get, target); }

 private:
  // Declared before the stream, which is built on it and has to be destroyed first.
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// Runs a real server for each test. A test fills its route groups, calls start once, and then
// connects to port_, which is 0 until start has chosen a port.
class RouterTest : public ::testing::Test {
 protected:
  // Picks a free port, binds it, then runs serve with the built handler on the runtime's executor.
  // The listener is bound before this returns, so a Client may connect at once. The ASSERT leaves
  // only this helper when binding fails; the calling test goes on.
  void start(std::vector<RouteGroup> groups, RouterOptions options = {}, ServerOptions server = {}) {
    port_ = free_loopback_port();
    auto acceptor = bind_listener(runtime_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error().message();
    // The future of the serving task is kept in the fixture, beside the runtime that runs it, for
    // as long as the test lasts.
    served_ = runtime_.start(serve(std::move(*acceptor), build_handler(std::move(groups), std::move(options)), server));
  }
  // Shorthand for tests with one group. The vector is filled with push_back because a braced list
  // would copy the group, while this moves it.
  void start(RouteGroup group, RouterOptions options = {}, ServerOptions server = {}) {
    std::vector<RouteGroup> groups;
    groups.push_back(std::move(group));
    start(std::move(groups), std::move(options), server);
  }

  TestRuntime runtime_;
  std::uint16_t port_ = 0;
  std::future<void> served_;
};

// Shared check that the router's fixed headers are present with exactly these values, whatever
// route, layer or fallback made the answer.
void expect_security_headers(const Answer& answer) {
  EXPECT_EQ(answer["Content-Security-Policy"], kCsp);
  EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(answer["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(answer["Permissions-Policy"], "camera=(self), microphone=(self), geolocation=()");
  // Looking a field up by name gives its first occurrence only, so a second policy header would
  // slip past the comparison above. The count catches it; the route own_headers deliberately sends
  // two.
  EXPECT_EQ(answer.count("Content-Security-Policy"), 1u);
}

// Pins the length of the text the other tests compare with, so that an accidental edit of the
// constant is noticed even when the router's text is edited in the same way.
TEST(SecurityHeaders, PolicyIsTheFixedText) { EXPECT_EQ(kCsp.size(), 322u); }

// Checks the choice between overlapping patterns. Routes are registered in mixed order, "{id}"
// before "activity" and "config" before "{id}", so a matcher that took the first registered match
// would fail some rows.
TEST_F(RouterTest, RawPathReachesTheMostLiteralPattern) {
  RouteGroup group;
  group.add(Verb::get, "/api/patients", echo("list"));
  group.add(Verb::get, "/api/patients/{id}", echo("patient"));
  group.add(Verb::get, "/api/patients/{id}/attachments/{filename}", echo("attachment"));
  group.add(Verb::get, "/api/inventory/{id}", echo("item"));
  group.add(Verb::del, "/api/inventory/{id}", echo("delete item"));
  group.add(Verb::get, "/api/inventory/activity", echo("activity"));
  group.add(Verb::del, "/api/inventory/activity", echo("clear activity"));
  group.add(Verb::get, "/api/inventory/locations", echo("locations"));
  group.add(Verb::get, "/api/inventory/locations/{id}", echo("location"));
  group.add(Verb::get, "/api/ward/config", echo("ward config"));
  group.add(Verb::del, "/api/ward/{id}", echo("delete ward"));
  group.add(Verb::get, "/api/patient/tasks", echo("patient tasks"));
  group.add(Verb::get, "/ws/{client_id}", echo("socket"));
  // Literal first, but a parameter when the literal leads nowhere.
  group.add(Verb::get, "/x/b/c", echo("literal c"));
  // For "/x/b/d" the literal "b" is tried first, but below it only "c" exists. The matcher has to
  // step back and take "b" as {p}, which gives "param d p=b"; "/x/b/c" stays with the literal
  // route.
  group.add(Verb::get, "/x/{p}/d", echo("param d"));
  start(std::move(group));

  // The expected body is what echo produces: the route's name, then its raw parameters and query.
  // A 404 row expects an empty body because this server has no front-end folder.
  struct Case {
    bhttp::verb method;
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {bhttp::verb::get, "/api/patients", 200, "list"},
      {bhttp::verb::get, "/api/patients?sort=name&join=abc", 200, "list ?sort=name&join=abc"},
      {bhttp::verb::get, "/api/patients/P-1", 200, "patient id=P-1"},
      {bhttp::verb::get, "/api/patients/P%2F1/attachments/a%20b.png", 200,
       "attachment id=P%2F1 filename=a%20b.png"},
      {bhttp::verb::get, "/api/inventory/activity", 200, "activity"},
      {bhttp::verb::delete_, "/api/inventory/activity", 200, "clear activity"},
      {bhttp::verb::get, "/api/inventory/locations", 200, "locations"},
      {bhttp::verb::get, "/api/inventory/locations/L1", 200, "location id=L1"},
      {bhttp::verb::get, "/api/inventory/I-9", 200, "item id=I-9"},
      {bhttp::verb::delete_, "/api/inventory/I-9", 200, "delete item id=I-9"},
      {bhttp::verb::get, "/api/ward/config", 200, "ward config"},
      {bhttp::verb::delete_, "/api/ward/W1", 200, "delete ward id=W1"},
      {bhttp::verb::get, "/ws/dev-1", 200, "socket client_id=dev-1"},
      {bhttp::verb::get, "/x/b/c", 200, "literal c"},
      {bhttp::verb::get, "/x/b/d", 200, "param d p=b"},
      {bhttp::verb::get, "/x/q/d", 200, "param d p=q"},
      // The segment is taken as it came: "%2e%2e" and ".." are ids like any other.
      {bhttp::verb::get, "/api/patients/%2e%2e", 200, "patient id=%2e%2e"},
      {bhttp::verb::get, "/api/patients/..", 200, "patient id=.."},
      // No dot-segment removal, no decoding, no folding of slashes or case.
      {bhttp::verb::get, "/api/patient/tasks/../../patients/X", 404, ""},
      {bhttp::verb::get, "/api/./patients", 404, ""},
      {bhttp::verb::get, "/api//patients", 404, ""},
      {bhttp::verb::get, "/api/patients%2FP-1", 404, ""},
      {bhttp::verb::get, "/API/patients", 404, ""},
      // A trailing slash is another path; a parameter takes one non-empty segment.
      {bhttp::verb::get, "/api/patients/", 404, ""},
      {bhttp::verb::get, "/api/inventory/", 404, ""},
      {bhttp::verb::get, "/api/inventory//", 404, ""},
      {bhttp::verb::get, "/api/patients/P-1/attachments/", 404, ""},
      {bhttp::verb::get, "/api/patients/P-1/extra", 404, ""},
      {bhttp::verb::get, "/x/b", 404, ""},
      {bhttp::verb::get, "/", 404, ""},
  };
  // All rows share one connection, so an answer with a wrong length would also upset the rows
  // after it.
  Client client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(bhttp::to_string(c.method)) + " " + c.target);
    const Answer answer = client.send(c.method, c.target);
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(answer.body(), c.body);
  }
}

// A path that is known under other methods answers 405 and lists what it does accept. The Allow
// order is fixed and does not follow registration: "/item/{id}" is added as DELETE, PUT, GET and
// still reads "GET,HEAD,PUT,DELETE". HEAD appears exactly where GET is registered.
TEST_F(RouterTest, OtherMethodsOfAPathAre405WithTheRegisteredOnes) {
  RouteGroup group;
  group.add(Verb::get, "/read", echo("read"));
  group.add(Verb::post, "/write", echo("write"));
  group.add(Verb::del, "/item/{id}", echo("delete"));
  group.add(Verb::put, "/item/{id}", echo("put"));
  group.add(Verb::get, "/item/{id}", echo("get"));
  group.add(Verb::get, "/api/ward/config", echo("ward config"));
  group.add(Verb::post, "/api/ward/config", echo("save ward config"));
  group.add(Verb::del, "/api/ward/{id}", echo("delete ward"));
  start(std::move(group));

  // The "/api/ward/config" row differs from the stepping back in the test above: the literal path
  // does carry routes, just none for DELETE, so the search ends there with a 405 instead of
  // falling through to "/api/ward/{id}".
  struct Case {
    bhttp::verb method;
    const char* target;
    const char* allow;
  };
  const Case cases[] = {
      {bhttp::verb::post, "/read", "GET,HEAD"},
      {bhttp::verb::get, "/write", "POST"},
      {bhttp::verb::head, "/write", "POST"},
      {bhttp::verb::patch, "/item/7", "GET,HEAD,PUT,DELETE"},
      {bhttp::verb::options, "/item/7", "GET,HEAD,PUT,DELETE"},
      {bhttp::verb::post, "/item/7?x=1", "GET,HEAD,PUT,DELETE"},
      // The literal path holds the request even though "{id}" would take DELETE.
      {bhttp::verb::delete_, "/api/ward/config", "GET,HEAD,POST"},
  };
  Client client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(bhttp::to_string(c.method)) + " " + c.target);
    const Answer answer = client.send(c.method, c.target);
    EXPECT_EQ(answer.result_int(), 405);
    EXPECT_EQ(answer[bhttp::field::allow], c.allow);
    EXPECT_EQ(answer.body(), "");
    expect_security_headers(answer);
  }
}

// No HEAD route is registered; the GET handler runs and its body is dropped. Content-Length still
// tells the size a GET would have: "health is fine" has 14 characters.
TEST_F(RouterTest, HeadIsAnsweredByTheGetRouteWithoutABody) {
  RouteGroup group;
  group.add(Verb::get, "/health", echo("health is fine"));
  start(std::move(group));
  Client client(port_);
  const Answer head = client.send(bhttp::verb::head, "/health");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::content_length], "14");
  EXPECT_EQ(head.body(), "");
  expect_security_headers(head);
  // Still in step on the same connection.
  EXPECT_EQ(client.get("/health").body(), "health is fine");
}

// Layer "gate" admits a request only with "X-Pass: yes" (else 401 "gate"), and marks what it
// let through; layer "outer" is wrapped after it, so it runs first.
asio::awaitable<Reply> gate(RouteRequest& request, const RouteHandler& next) {
  // A refusal returns without awaiting next, so the handler never runs and "X-Layers" is not
  // touched here.
  if (request.request.message["X-Pass"] != "yes") {
    Reply refused;
    refused.response.result(bhttp::status::unauthorized);
    refused.response.body() = "gate";
    co_return refused;
  }
  // Claims have to be set before next runs, since the handler reads them from the request.
  // inspect_answer prints this name, which shows whether they reached it.
  records::JoinClaims claims;
  claims.name = "Gate";
  request.claims = std::move(claims);
  Reply reply = co_await next(request);
  // Appended on the way back, after the inner part has answered. The header thus lists layers from
  // the inside out: this one writes "gate", then outer makes it "gate,outer".
  reply.response.set("X-Layers", std::string(reply.response["X-Layers"]) + "gate");
  co_return reply;
}

// Adds its mark to whatever answer comes back, a refusal included. When gate refuses there is no
// mark yet, so the header becomes ",outer" with a leading comma.
asio::awaitable<Reply> outer(RouteRequest& request, const RouteHandler& next) {
  Reply reply = co_await next(request);
  reply.response.set("X-Layers", std::string(reply.response["X-Layers"]) + ",outer");
  co_return reply;
}

// Each row tells from "X-Layers" which layers an answer passed. ",outer" means that gate refused
// inside outer, "gate,outer" that the request went all the way in, and an empty value that no
// layer was met.
TEST_F(RouterTest, LayersWrapTheirGroupsRoutesAndTheir405Answers) {
  RouteGroup guarded;
  guarded.wrap(gate);  // before the route: applies all the same
  guarded.add(Verb::get, "/guarded/{id}", echo("guarded"));
  guarded.wrap(outer);
  RouteGroup open;
  open.add(Verb::get, "/open/{id}", echo("open"));
  std::vector<RouteGroup> groups;
  groups.push_back(std::move(guarded));
  groups.push_back(std::move(open));
  start(std::move(groups));

  struct Case {
    bhttp::verb method;
    const char* target;
    bool pass;
    int status;
    const char* body;
    const char* layers;
  };
  const Case cases[] = {
      {bhttp::verb::get, "/guarded/1", false, 401, "gate", ",outer"},
      {bhttp::verb::get, "/guarded/1", true, 200, "guarded id=1", "gate,outer"},
      // The 405 answer of a guarded path passes the gate first.
      {bhttp::verb::patch, "/guarded/1", false, 401, "gate", ",outer"},
      {bhttp::verb::patch, "/guarded/1", true, 405, "", "gate,outer"},
      // Paths of other groups, and paths matching nothing, never meet the layers.
      {bhttp::verb::get, "/open/1", false, 200, "open id=1", ""},
      {bhttp::verb::patch, "/open/1", false, 405, "", ""},
      {bhttp::verb::get, "/guarded", false, 404, "", ""},
      {bhttp::verb::get, "/guarded/1/more", false, 404, "", ""},
  };
  // The connection is shared by refused and admitted requests, so being let through in one row
  // must not carry over to the next.
  Client client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(bhttp::to_string(c.method)) + " " + c.target + (c.pass ? " pass" : ""));
    std::map<std::string, std::string> headers;
    if (c.pass) headers["X-Pass"] = "yes";
    const Answer answer = client.send(c.method, c.target, {}, headers);
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(answer.body(), c.body);
    EXPECT_EQ(answer["X-Layers"], c.layers);
    expect_security_headers(answer);
  }
}

// Group "window" exists only for requests with "X-Window: yes"; its own gate and layer refuse
// everything without "X-Pass: yes", so a stranger that met them would see 401 "gate".
std::vector<RouteGroup> window_and_open_groups() {
  // Two groups whose patterns overlap on purpose: "/items/1/files" fits both, as the literal
  // "files" in the first and as {part} in the second. Whether the first group is visible decides
  // which of them answers.
  RouteGroup window;
  window.add(Verb::post, "/items/{id}/files", echo("window"));
  window.add(Verb::post, "/lone", echo("lone"));
  window.wrap(gate);
  // Unlike the layer added by wrap, this gate sees just the header block and decides on admission
  // through the handler's admitter. An empty optional lets the request go on; a reply refuses it.
  window.gate([](const RequestMessage& head, std::string_view) -> std::optional<Reply> {
    if (head["X-Pass"] == "yes") return std::nullopt;
    Reply refused;
    refused.response.result(bhttp::status::unauthorized);
    refused.response.body() = "gate";
    return refused;
  });
  // The two groups have limits far apart, 1 MiB here and 100 bytes below, so the admission test
  // can read from the limit alone which group a header block was matched to.
  window.limit_body(1024 * 1024);
  // The audience is decided from the headers alone, so the same answer can be given at admission,
  // before there is a body, and again at routing.
  window.show_only_to([](const RequestMessage& head) { return head["X-Window"] == "yes"; });
  RouteGroup open;
  open.add(Verb::get, "/items/{id}/{part}", echo("open"));
  open.limit_body(100);
  std::vector<RouteGroup> groups;
  groups.push_back(std::move(window));
  groups.push_back(std::move(open));
  return groups;
}

// Every row sends the same path shapes with and without "X-Window". For a stranger the result must
// be what it would be had the group never been registered, including the Allow list and the
// fallback to the front-end folder.
TEST_F(RouterTest, AGroupShownOnlyToItsAudienceIsAbsentForEveryoneElse) {
  TempFolder tmp;
  put(tmp.path() / "index.html", "index");
  start(window_and_open_groups(), RouterOptions{.frontend_dir = tmp.path(), .cors_origin = std::nullopt});
  // GET on "/lone" by a stranger expects 404 with the index page, which is the folder's answer to
  // an unknown path. A 405 with "POST" there would reveal that the hidden route exists.
  struct Case {
    bhttp::verb method;
    const char* target;
    bool window;
    int status;
    const char* body;
    const char* allow;
  };
  const Case cases[] = {
      {bhttp::verb::post, "/items/1/files", true, 200, "window id=1", ""},
      {bhttp::verb::post, "/lone?x=1", true, 200, "lone ?x=1", ""},
      // The group's 405 answers are its audience's alone, behind its gate.
      {bhttp::verb::get, "/items/1/files", true, 405, "", "POST"},
      // Anyone else reaches what the path would reach without the group: another group's
      // pattern, or the front-end folder and its 405; never the group's gate or handler.
      {bhttp::verb::post, "/items/1/files", false, 405, "", "GET,HEAD"},
      {bhttp::verb::get, "/items/1/files", false, 200, "open id=1 part=files", ""},
      {bhttp::verb::post, "/lone", false, 405, "", "GET,HEAD"},
      {bhttp::verb::put, "/lone", false, 405, "", "GET,HEAD"},
      {bhttp::verb::get, "/lone", false, 404, "index", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(bhttp::to_string(c.method)) + " " + c.target + (c.window ? " window" : ""));
    // Every request carries the pass, so the gate never explains a result: a stranger is kept out
    // by the audience rule alone.
    std::map<std::string, std::string> headers = {{"X-Pass", "yes"}};
    if (c.window) headers["X-Window"] = "yes";
    Client client(port_);
    const Answer answer = client.send(c.method, c.target, {}, headers);
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(answer.body(), c.body);
    EXPECT_EQ(answer[bhttp::field::allow], c.allow);
    expect_security_headers(answer);
  }
  // Without a front-end folder a stranger's request is the empty 404 of a path without a route.
  const Handler bare = build_handler(window_and_open_groups(), {});
  // This part calls the handler directly, without a server or a socket, since the fixture's server
  // was started with a front-end folder.
  Request stranger;
  stranger.message = RequestMessage(bhttp::verb::post, "/lone", 11);
  stranger.message.set("X-Pass", "yes");
  asio::io_context io;
  // The coroutine does nothing until the context runs. run returns once no work is left, so the
  // future is ready by the time get is called; calling get first would block for good.
  std::future<Reply> answered = asio::co_spawn(io, bare(std::move(stranger)), asio::use_future);
  io.run();
  const Reply reply = answered.get();
  EXPECT_EQ(reply.response.result_int(), 404);
  EXPECT_EQ(reply.response.body(), "");
}

// Calls the admitter with header blocks alone. Admission happens before the body is read, so a
// group that is hidden at routing but still applied its gate or limit here would give itself away.
TEST(RouteAudience, TheHeaderBlockOfAStrangerMeetsNeitherTheGroupsGateNorItsBodyLimit) {
  const Handler handler = build_handler(window_and_open_groups(), {});
  // The limit 64 * 1024 is expected wherever no visible route takes the request, the group's own
  // 405 included; 1 MiB and 100 mean that the first or the second group was matched. The 0 in the
  // refused row is a filler and is not compared.
  struct Case {
    const char* what;
    bhttp::verb method;
    const char* target;
    std::map<std::string, std::string> headers;
    std::optional<int> refusal;
    std::size_t body_limit;
  };
  const Case cases[] = {
      {"the audience, let through", bhttp::verb::post, "/items/1/files", {{"X-Window", "yes"}, {"X-Pass", "yes"}},
       std::nullopt, 1024 * 1024},
      {"the audience, refused by the gate", bhttp::verb::post, "/items/1/files", {{"X-Window", "yes"}}, 401, 0},
      {"a stranger the gate would refuse", bhttp::verb::post, "/items/1/files", {}, std::nullopt, 64 * 1024},
      {"a stranger the gate would pass", bhttp::verb::post, "/lone", {{"X-Pass", "yes"}}, std::nullopt, 64 * 1024},
      {"a stranger on the other group's pattern", bhttp::verb::get, "/items/1/files", {}, std::nullopt, 100},
      {"the audience on its own 405", bhttp::verb::get, "/items/1/files", {{"X-Window", "yes"}, {"X-Pass", "yes"}},
       std::nullopt, 64 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestMessage head(c.method, c.target, 11);
    for (const auto& [name, value] : c.headers) head.set(name, value);
    const Admission admission = handler.admitter()(head);
    // Turns an optional reply into an optional status, so that "no refusal" and "refused with 401"
    // can be compared in one step.
    EXPECT_EQ(admission.refusal ? std::optional<int>(admission.refusal->response.result_int()) : std::nullopt,
              c.refusal);
    // A refused request has no body to read, so its limit is left out of the comparison.
    if (!c.refusal) {
      EXPECT_EQ(admission.body_limit, c.body_limit);
    }
  }
}

// Runs the same handler under both input modes. The gate runs for both and needs "X-Pass", so what
// Input::none hides is hidden from the handler only, after the layers have seen the full request.
TEST_F(RouterTest, HandlersWithoutInputSeeNoQueryBodyHeadersOrClaims) {
  RouteGroup group;
  group.wrap(gate);
  group.add(Verb::post, "/none", inspect_answer, Input::none);
  group.add(Verb::post, "/read", inspect_answer, Input::read);
  ServerOptions server;
  // Small enough for one body on either side: the first is 7 bytes and fits, the second is 40 and
  // does not. The group sets no limit of its own, so this one holds.
  server.body_limit = 16;
  start(std::move(group), {}, server);

  // Rows come in pairs, one per mode. With Input::none even the target loses its query,
  // "/none?join=abc" becoming "/none", and the claims set by gate show as "-".
  struct Case {
    const char* target;
    std::string body;
    const char* seen;
  };
  const std::string fits = "{\"a\":1}";
  const std::string too_long(40, 'x');
  const Case cases[] = {
      {"/none?join=abc", fits, "target=/none query= body= auth= pass= claims=- large=false"},
      {"/read?join=abc", fits,
       "target=/read?join=abc query=join=abc body={\"a\":1} auth=Bearer secret pass=yes claims=Gate large=false"},
      // Over the limit: the handler without input answers as usual, nothing tells it.
      {"/none", too_long, "target=/none query= body= auth= pass= claims=- large=false"},
      {"/read", too_long, "target=/read query= body= auth=Bearer secret pass=yes claims=Gate large=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.body.size()));
    Client client(port_);  // an over-long body ends its connection
    const Answer answer = client.send(bhttp::verb::post, c.target, c.body,
                                      {{"X-Pass", "yes"}, {"Authorization", "Bearer secret"}});
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_EQ(answer.body(), c.seen);
  }
}

// A front-end folder beside a folder it must never reveal, with links in and out.
class StaticRouterTest : public RouterTest {
 protected:
  // Builds the tree before any server starts. The files outside hold kSecret, so a body that shows
  // it proves a way out of the folder.
  void SetUp() override {
    front_ = tmp_.path() / "front";
    put(front_ / "index.html", kIndex);
    put(front_ / "sub" / "index.html", "<p>sub</p>");
    put(front_ / "a b.txt", "spaced");
    put(front_ / "deep" / "more" / "file.txt", "deep file");
    // A folder that exists but has no index.html; a request for it must fall back like an unknown
    // path and not list anything.
    fs::create_directories(front_ / "empty");
    put(tmp_.path() / "outside" / "secret.txt", kSecret);
    // The name begins with "front", the served folder's own name. A check that compared path text
    // by prefix would take "front-old/secret.txt" for a file inside "front".
    put(tmp_.path() / "front-old" / "secret.txt", kSecret);
    fs::create_symlink(tmp_.path() / "outside" / "secret.txt", front_ / "link-out");
    // A relative link is resolved from the folder that holds it, so "../outside" from front_ leads
    // to the folder beside it. This one links a directory, the ones around it link files.
    fs::create_symlink("../outside", front_ / "dir-out");
    fs::create_symlink("../front-old/secret.txt", front_ / "sibling-out");
    // The counterpart to the links out: a link whose target stays inside the folder has to keep
    // working.
    fs::create_symlink("deep/more/file.txt", front_ / "link-in");
  }

  // Registers one API route next to the folder, so that the tests can also see a route win over
  // the folder's fallback.
  void start_static() {
    RouteGroup group;
    group.add(Verb::get, "/api/health", echo("health"));
    start(std::move(group), RouterOptions{.frontend_dir = front_});
  }

  static constexpr std::string_view kIndex = "<!doctype html><title>KIVO</title>";
  static constexpr std::string_view kSecret = "SECRET outside the folder";
  TempFolder tmp_;
  fs::path front_;
};

// Covers the fallback for paths without a route: a file, a folder's index.html, or else the front
// page with status 404. Methods other than GET and HEAD get 405, even for paths that name no file.
TEST_F(StaticRouterTest, FilesAndFoldersAreServedAndEverythingElseIsTheIndexWith404) {
  start_static();
  // "/link-in" has no extension, yet its type is that of text. The type therefore follows the file
  // the link leads to, "file.txt"; an extensionless file such as "README" is served as
  // "application/octet-stream".
  struct Case {
    bhttp::verb method;
    const char* target;
    int status;
    std::string body;
    const char* type;  // nullptr: no Content-Type
  };
  const std::string index(kIndex);
  const Case cases[] = {
      {bhttp::verb::get, "/", 200, index, "text/html; charset=utf-8"},
      {bhttp::verb::get, "/index.html", 200, index, "text/html; charset=utf-8"},
      {bhttp::verb::get, "/?lang=fr", 200, index, "text/html; charset=utf-8"},
      {bhttp::verb::get, "/sub", 200, "<p>sub</p>", "text/html; charset=utf-8"},
      {bhttp::verb::get, "/sub/", 200, "<p>sub</p>", "text/html; charset=utf-8"},
      {bhttp::verb::get, "/a%20b.txt", 200, "spaced", "text/plain; charset=utf-8"},
      {bhttp::verb::get, "/deep/more/file.txt", 200, "deep file", "text/plain; charset=utf-8"},
      {bhttp::verb::get, "/link-in", 200, "deep file", "text/plain; charset=utf-8"},
      {bhttp::verb::get, "/patient", 404, index, "text/html; charset=utf-8"},
      {bhttp::verb::get, "/api/unknown", 404, index, "text/html; charset=utf-8"},
      {bhttp::verb::get, "/empty", 404, index, "text/html; charset=utf-8"},
      {bhttp::verb::get, "/deep/more", 404, index, "text/html; charset=utf-8"},
      // Routes still come first.
      {bhttp::verb::get, "/api/health", 200, "health", nullptr},
      {bhttp::verb::post, "/index.html", 405, "", nullptr},
      {bhttp::verb::put, "/patient", 405, "", nullptr},
      {bhttp::verb::delete_, "/", 405, "", nullptr},
  };
  Client client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(bhttp::to_string(c.method)) + " " + c.target);
    const Answer answer = client.send(c.method, c.target);
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(answer.body(), c.body);
    if (c.type) {
      EXPECT_EQ(answer[bhttp::field::content_type], c.type);
    } else {
      EXPECT_EQ(answer.count(bhttp::field::content_type), 0u);
    }
    EXPECT_EQ(answer[bhttp::field::allow], c.status == 405 ? "GET,HEAD" : "");
    expect_security_headers(answer);
  }

  // HEAD on an unknown path has to report the 404 and the length of the front page, without the
  // page itself.
  const Answer head = client.send(bhttp::verb::head, "/patient");
  EXPECT_EQ(head.result_int(), 404);
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(kIndex.size()));
  EXPECT_EQ(head.body(), "");
}

// Only the last extension counts, and its case does not: "app.js.map" is JSON, "archive.tar.gz" is
// unknown and gets the general binary type, and "SHOUT.PNG" is a PNG.
TEST_F(StaticRouterTest, ContentTypesFollowTheExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"page.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"module.mjs", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"icon.svg", "image/svg+xml"},
      {"image.png", "image/png"},
      {"photo.jpg", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"anim.gif", "image/gif"},
      {"pic.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"font.woff", "font/woff"},
      {"font.woff2", "font/woff2"},
      {"font.ttf", "font/ttf"},
      {"engine.wasm", "application/wasm"},
      {"app.js.map", "application/json"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"site.webmanifest", "application/manifest+json"},
      {"beep.mp3", "audio/mpeg"},
      {"beep.wav", "audio/wav"},
      {"beep.ogg", "audio/ogg"},
      {"SHOUT.PNG", "image/png"},
      {"model.onnx", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  // Each file holds its own name as content, so the body check shows that the right file was sent
  // and not merely one with the right type.
  for (const Case& c : cases) put(front_ / "types" / c.name, c.name);
  start_static();
  Client client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = client.get(std::string("/types/") + c.name);
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_EQ(answer[bhttp::field::content_type], c.type);
    EXPECT_EQ(answer.body(), c.name);
  }
}

// Each target must end as an ordinary unknown path: 404 with the front page. The forms differ in
// where the dots hide: plain, encoded once, joined by an encoded slash or backslash, or behind a
// link on disk.
TEST_F(StaticRouterTest, NothingOutsideTheFolderIsEverServed) {
  start_static();
  // The targets with "%00" check that a name is refused as a whole and not cut at the zero byte;
  // "/index.html%00" would otherwise reach a real file and answer 200.
  const char* attempts[] = {
      "/../outside/secret.txt",
      "/..",
      "/%2e%2e/outside/secret.txt",
      "/%2E%2E/outside/secret.txt",
      "/sub/../../outside/secret.txt",
      "/a/..%2f..%2foutside/secret.txt",
      "/%2e%2e%2foutside%2fsecret.txt",
      "/%00",
      "/index.html%00",
      "/index.html%00.png",
      "/..\\outside\\secret.txt",
      "/..%5coutside%5csecret.txt",
      "/sub\\..\\index.html",
      "/link-out",
      "/dir-out/secret.txt",
      "/dir-out",
      "/sibling-out",
      "/%",
      "/%2",
      "/%zz",
      // An absolute path in the request still names a file under the folder.
      "//etc/passwd",
  };
  Client client(port_);
  for (const char* target : attempts) {
    SCOPED_TRACE(target);
    const Answer answer = client.get(target);
    EXPECT_EQ(answer.result_int(), 404);
    EXPECT_EQ(answer.body(), kIndex);
    expect_security_headers(answer);
  }
}

// The front page is itself a file that could be a link, and it is sent for unknown paths too. With
// its target outside, there is no page to fall back on, so all three targets give an empty 404.
TEST_F(StaticRouterTest, AnIndexLinkedOutOfTheFolderIsNotServedEither) {
  fs::remove(front_ / "index.html");
  fs::create_symlink(tmp_.path() / "outside" / "secret.txt", front_ / "index.html");
  start_static();
  Client client(port_);
  for (const char* target : {"/", "/index.html", "/patient"}) {
    SCOPED_TRACE(target);
    const Answer answer = client.get(target);
    EXPECT_EQ(answer.result_int(), 404);
    EXPECT_EQ(answer.body(), "");
  }
}

// The first request misses and the second, after the file is written, hits. Neither the list of
// files nor an earlier miss may be remembered while the server runs.
TEST_F(StaticRouterTest, FilesAreReadAsTheyAreNow) {
  start_static();
  Client client(port_);
  EXPECT_EQ(client.get("/later.txt").result_int(), 404);
  put(front_ / "later.txt", "now here");
  const Answer answer = client.get("/later.txt");
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), "now here");
}

// Without a folder there is nothing that GET could reach at an unknown path, so POST and PATCH
// also get 404 and no Allow, where a server with a folder answers 405 with "GET,HEAD".
TEST_F(RouterTest, WithoutAFrontEndFolderUnmatchedPathsAreEmpty404s) {
  RouteGroup group;
  group.add(Verb::get, "/api/health", echo("health"));
  start(std::move(group));
  Client client(port_);
  for (const auto method : {bhttp::verb::get, bhttp::verb::head, bhttp::verb::post, bhttp::verb::patch}) {
    SCOPED_TRACE(std::string(bhttp::to_string(method)));
    const Answer answer = client.send(method, "/");
    EXPECT_EQ(answer.result_int(), 404);
    EXPECT_EQ(answer.body(), "");
    EXPECT_EQ(answer[bhttp::field::content_length], "0");
    EXPECT_EQ(answer.count(bhttp::field::allow), 0u);
    expect_security_headers(answer);
  }
}

// Sets the protected headers to values of its own, one of them twice and one in lower case. Header
// names ignore case, so the router has to replace all of these and leave "X-Own" as it is.
asio::awaitable<Reply> own_headers(RouteRequest&) {
  Reply reply;
  reply.response.result(bhttp::status::ok);
  reply.response.set("Content-Security-Policy", "default-src *");
  reply.response.insert("Content-Security-Policy", "script-src *");
  reply.response.set("x-content-type-options", "sniff");
  reply.response.set("Referrer-Policy", "unsafe-url");
  reply.response.set("X-Own", "kept");
  co_return reply;
}

// The co_return after the throw is never reached but makes this a coroutine. Without it the
// exception would leave the call itself, before anything is awaited, and not come out of the
// awaited handler.
asio::awaitable<Reply> throws(RouteRequest&) {
  throw std::runtime_error("route broke");
  co_return Reply{};
}

// Offers an upgrade and sets one header. On a plain GET the test expects 426; after a WebSocket
// handshake the same header must appear on the 101 answer.
asio::awaitable<Reply> upgrades(RouteRequest&) {
  Reply reply;
  reply.response.set("X-Route", "socket");
  // The lambda captures nothing and takes the socket by value, so its coroutine frame keeps the
  // socket alive until the close has finished.
  reply.upgrade = [](std::shared_ptr<WebSocket> socket) -> asio::awaitable<void> {
    auto closed = co_await socket->close(websocket::close_code::normal);
    (void)closed;
  };
  co_return reply;
}

// Gathers answers made in different places: a handler, a layer's refusal, a thrown exception, an
// upgrade that was not asked for, a file, the fallback page, and 405 from a route and from the
// folder.
TEST_F(RouterTest, EveryKindOfAnswerCarriesTheSecurityHeaders) {
  TempFolder tmp;
  put(tmp.path() / "index.html", "index");
  RouteGroup guarded;
  guarded.wrap(gate);
  guarded.add(Verb::get, "/guarded", echo("guarded"));
  RouteGroup open;
  open.add(Verb::get, "/own", own_headers);
  open.add(Verb::get, "/throws", throws);
  open.add(Verb::get, "/socket", upgrades);
  std::vector<RouteGroup> groups;
  groups.push_back(std::move(guarded));
  groups.push_back(std::move(open));
  start(std::move(groups), RouterOptions{.frontend_dir = tmp.path()});

  struct Case {
    bhttp::verb method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {bhttp::verb::get, "/own", 200},           {bhttp::verb::get, "/guarded", 401},
      {bhttp::verb::post, "/guarded", 401},      {bhttp::verb::get, "/throws", 500},
      {bhttp::verb::get, "/socket", 426},        {bhttp::verb::get, "/", 200},
      {bhttp::verb::get, "/nothing", 404},       {bhttp::verb::post, "/nothing", 405},
      {bhttp::verb::post, "/own", 405},
  };
  Client client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(bhttp::to_string(c.method)) + " " + c.target);
    const Answer answer = client.send(c.method, c.target);
    EXPECT_EQ(answer.result_int(), c.status);
    expect_security_headers(answer);
  }
  // The protected headers are overwritten for this route, as the loop has shown; a header outside
  // that set must survive.
  const Answer own = client.get("/own");
  EXPECT_EQ(own["X-Own"], "kept");

  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  // The handshake is given a place to store the server's answer, because the 101 headers are what
  // this part checks and the simpler call would discard them.
  websocket::response_type upgraded;
  ws.handshake(upgraded, "127.0.0.1", "/socket");
  EXPECT_EQ(upgraded.result_int(), 101);
  EXPECT_EQ(upgraded["X-Route"], "socket");
  EXPECT_EQ(upgraded["Content-Security-Policy"], kCsp);
  EXPECT_EQ(upgraded["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(upgraded["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(upgraded["Permissions-Policy"], "camera=(self), microphone=(self), geolocation=()");
}

// Brings a Vary value of its own, so that the cross-origin test can tell adding to the header from
// replacing it.
asio::awaitable<Reply> varies(RouteRequest&) {
  Reply reply;
  reply.response.result(bhttp::status::ok);
  reply.response.set(bhttp::field::vary, "Accept-Encoding");
  co_return reply;
}

// Every Access-Control-* header of an answer, by name.
std::map<std::string, std::string> cors_headers(const Answer& answer) {
  // Comparing the whole map, not single names, makes an unexpected extra Access-Control header
  // fail the test too. The prefix test is case sensitive, so a header written in other case would
  // not be collected.
  std::map<std::string, std::string> found;
  for (const auto& field : answer) {
    const std::string name(field.name_string());
    if (name.starts_with("Access-Control-")) found[name] = std::string(field.value());
  }
  return found;
}

// With one origin configured, an exact match of Origin earns the cross-origin headers, and a
// preflight from it is answered with 204 before any layer. Other origins get the ordinary answer
// without those headers; they are not refused for their origin.
TEST_F(RouterTest, TheOneOriginGetsCrossOriginAnswersAndItsPreflightMeetsNoLayer) {
  TempFolder tmp;
  put(tmp.path() / "index.html", "index");
  RouteGroup guarded;
  guarded.wrap(gate);
  guarded.add(Verb::get, "/guarded", echo("guarded"));
  guarded.add(Verb::post, "/guarded", echo("posted"));
  RouteGroup open;
  open.add(Verb::get, "/varies", varies);
  std::vector<RouteGroup> groups;
  groups.push_back(std::move(guarded));
  groups.push_back(std::move(open));
  start(std::move(groups), RouterOptions{.frontend_dir = tmp.path(), .cors_origin = "kivo://localhost"});

  using Headers = std::map<std::string, std::string>;
  const Headers preflight = {{"Access-Control-Allow-Origin", "kivo://localhost"},
                             {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE"},
                             {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                             {"Access-Control-Max-Age", "600"}};
  // The private network permission is sent only when the preflight asked for it, so this set is
  // the normal one plus a single header.
  Headers private_network = preflight;
  private_network["Access-Control-Allow-Private-Network"] = "true";
  const Headers allowed = {{"Access-Control-Allow-Origin", "kivo://localhost"}};
  const Headers none;
  // A complete preflight: OPTIONS with the right Origin and a requested method. The variants below
  // each change one thing, so a differing result can be traced to it.
  const Headers ask = {{"Origin", "kivo://localhost"}, {"Access-Control-Request-Method", "GET"},
                       {"Access-Control-Request-Headers", "authorization"}};
  Headers ask_private = ask;
  ask_private["Access-Control-Request-Private-Network"] = "true";
  Headers ask_elsewhere = ask;
  ask_elsewhere["Origin"] = "http://x.test";
  Headers ask_unnamed = ask;
  ask_unnamed.erase("Origin");

  // OPTIONS requests that do not count as a preflight go to the route, where "/guarded" has no
  // OPTIONS handler; its 405 lies behind the gate, hence 401 "gate". The origins near the end
  // differ by a port, by case or by a final slash, and none of them matches.
  struct Case {
    const char* what;
    bhttp::verb method;
    const char* target;
    Headers sent;
    int status;
    const char* body;
    Headers expected;
  };
  const Case cases[] = {
      {"preflight of a guarded path", bhttp::verb::options, "/guarded", ask, 204, "", preflight},
      {"preflight asking for the private network", bhttp::verb::options, "/guarded", ask_private, 204, "",
       private_network},
      {"preflight of a path with no route", bhttp::verb::options, "/nowhere", ask, 204, "", preflight},
      {"preflight from another origin", bhttp::verb::options, "/guarded", ask_elsewhere, 401, "gate", none},
      {"preflight from no origin", bhttp::verb::options, "/guarded", ask_unnamed, 401, "gate", none},
      {"OPTIONS that is no preflight", bhttp::verb::options, "/guarded", {{"Origin", "kivo://localhost"}}, 401, "gate",
       allowed},
      {"refused by the session layer", bhttp::verb::get, "/guarded", {{"Origin", "kivo://localhost"}}, 401, "gate",
       allowed},
      {"admitted", bhttp::verb::post, "/guarded", {{"Origin", "kivo://localhost"}, {"X-Pass", "yes"}}, 200, "posted",
       allowed},
      {"admitted, another origin", bhttp::verb::get, "/guarded", {{"Origin", "http://x.test"}, {"X-Pass", "yes"}}, 200,
       "guarded", none},
      {"static file", bhttp::verb::get, "/", {{"Origin", "kivo://localhost"}}, 200, "index", allowed},
      {"no origin", bhttp::verb::get, "/", {}, 200, "index", none},
      {"origin with a port", bhttp::verb::get, "/", {{"Origin", "kivo://localhost:80"}}, 200, "index", none},
      {"origin in capitals", bhttp::verb::get, "/", {{"Origin", "KIVO://LOCALHOST"}}, 200, "index", none},
      {"origin with a path", bhttp::verb::get, "/", {{"Origin", "kivo://localhost/"}}, 200, "index", none},
      {"origin null", bhttp::verb::get, "/", {{"Origin", "null"}}, 200, "index", none},
  };
  Client client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = client.send(c.method, c.target, {}, c.sent);
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(answer.body(), c.body);
    EXPECT_EQ(cors_headers(answer), c.expected);
    // Expected even when no Origin was sent: the answer could have differed with another Origin,
    // and a shared cache must know that.
    EXPECT_EQ(answer["Vary"], "Origin");
    // Only the two admitted requests to "/guarded" carry the layer's mark. For the 204 rows the
    // empty value shows that the preflight did not pass the gate and come back.
    EXPECT_EQ(answer["X-Layers"], c.status == 200 && std::string_view(c.target) == "/guarded" ? "gate" : "");
    expect_security_headers(answer);
  }
  EXPECT_EQ(client.send(bhttp::verb::get, "/varies", {}, {{"Origin", "kivo://localhost"}})["Vary"],
            "Accept-Encoding, Origin")
      << "a route's own Vary is kept";
}

// The same preflight as above, with no origin configured, is just an OPTIONS request and stops at
// the gate with 401. Vary is absent as well, since no answer depends on Origin here.
TEST_F(RouterTest, WithoutAnOriginNoAnswerIsCrossOrigin) {
  RouteGroup guarded;
  guarded.wrap(gate);
  guarded.add(Verb::get, "/guarded", echo("guarded"));
  start(std::move(guarded));
  Client client(port_);
  const Answer preflight = client.send(bhttp::verb::options, "/guarded", {},
                                       {{"Origin", "kivo://localhost"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(preflight.result_int(), 401);
  EXPECT_EQ(cors_headers(preflight), (std::map<std::string, std::string>{}));
  EXPECT_EQ(preflight.count("Vary"), 0u);
  const Answer admitted = client.send(bhttp::verb::get, "/guarded", {}, {{"Origin", "kivo://localhost"}, {"X-Pass", "yes"}});
  EXPECT_EQ(admitted.result_int(), 200);
  EXPECT_EQ(cors_headers(admitted), (std::map<std::string, std::string>{}));
}

// Both planted values contain "SECRET", so one search covers the query and the Authorization
// header. The three targets take different ways: a handler that throws, one that answers, and a
// path without a route.
TEST_F(RouterTest, NoLogLineCarriesTheQueryOrTheAuthorization) {
  RouteGroup group;
  group.add(Verb::get, "/throws", throws);
  group.add(Verb::get, "/fine", echo("fine"));
  start(std::move(group));
  // Started before the first request, so that what the server logs while answering is collected.
  log::Capture capture;
  Client client(port_);
  for (const char* target : {"/throws?join=QUERYSECRET", "/fine?session=QUERYSECRET", "/none?handoff=QUERYSECRET"}) {
    (void)client.send(bhttp::verb::get, target, {}, {{"Authorization", "Bearer AUTHSECRET"}});
  }
  // Proves that the capture does see the server's lines; with nothing captured, the loop below
  // would pass without checking anything. The logged text is the exception's own message.
  EXPECT_TRUE(capture.contains(log::Level::error, "HTTP handler failed: route broke"));
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;
  }
}

// The folder search, run in a working directory of the test's own.
class FrontendSearchTest : public ::testing::Test {
 protected:
  // The working directory belongs to the whole process, so the old one is saved here and put back
  // in TearDown. The test folder lies two levels down so that "../dist" still falls inside the
  // temporary folder, at "run/dist".
  void SetUp() override {
    std::error_code ec;
    previous_ = fs::current_path(ec);
    fs::create_directories(tmp_.path() / "run" / "here");
    fs::current_path(tmp_.path() / "run" / "here");
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time tmp_ goes away.
  void TearDown() override {
    std::error_code ec;
    fs::current_path(previous_, ec);
  }

  const fs::path& root() const { return tmp_.path(); }
  fs::path cwd() const { return tmp_.path() / "run" / "here"; }

  TempFolder tmp_;
  fs::path previous_;
  // Starts each test with the variable unset, so a value from the surrounding environment cannot
  // steer the search.
  ScopedEnv env_{{{"KIVO_FRONTEND_DIR", std::nullopt}}};
};

// A candidate counts when its index.html is a regular file, reached directly or through a link; a
// folder of that name does not count. The first match in list order is returned as it was given.
TEST_F(FrontendSearchTest, FindTakesTheFirstFolderWithARegularIndex) {
  fs::create_directories(root() / "no-index");
  fs::create_directories(root() / "index-is-a-folder" / "index.html");
  put(root() / "real" / "index.html", "x");
  fs::create_directories(root() / "linked");
  // This link leads out of its folder and the search still accepts the folder. Serving is
  // stricter: a router started on such a folder does not send that index, as
  // AnIndexLinkedOutOfTheFolderIsNotServedEither shows.
  fs::create_symlink(root() / "real" / "index.html", root() / "linked" / "index.html");
  put(root() / "second" / "index.html", "y");

  EXPECT_EQ(find_frontend_dir({}), std::nullopt);
  EXPECT_EQ(find_frontend_dir({root() / "missing", root() / "no-index", root() / "index-is-a-folder"}), std::nullopt);
  EXPECT_EQ(find_frontend_dir({root() / "no-index", root() / "real", root() / "second"}), root() / "real");
  EXPECT_EQ(find_frontend_dir({root() / "linked", root() / "real"}), root() / "linked");
}

// A bad KIVO_FRONTEND_DIR is reported but does not end the search: "dist" under the working
// directory is still found. Exactly one line is expected, so the success afterwards must stay
// silent.
TEST_F(FrontendSearchTest, NamedFolderWithoutIndexWarnsAndTheSearchGoesOn) {
  fs::create_directories(root() / "named");
  put(cwd() / "dist" / "index.html", "dist");
  env_.set("KIVO_FRONTEND_DIR", (root() / "named").string());
  log::Capture capture;
  EXPECT_EQ(locate_frontend_dir(), cwd() / "dist");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::warn);
  EXPECT_EQ(lines[0].target, "app_lib::http");
  EXPECT_EQ(lines[0].message, "HTTP server: KIVO_FRONTEND_DIR does not contain index.html: " + (root() / "named").string());
}

// Establishes the order: the named folder, "../dist", "dist", "viewer/dist". Each of the first
// rows removes the winner of the row before, which lets the next candidate come up.
TEST_F(FrontendSearchTest, SearchOrderUnderTheWorkingDirectory) {
  struct Case {
    std::vector<std::string> folders;  // under the working directory, each given an index.html
    std::string named;                 // KIVO_FRONTEND_DIR under the working directory, "" unset
    std::string expected;
  };
  // The row with a named folder has to stay last. The variable is set only when a row names a
  // folder and is not cleared between rows, so a row placed after it would still see the old
  // value.
  const Case cases[] = {
      {{"../dist", "dist", "viewer/dist"}, "", "../dist"},
      {{"dist", "viewer/dist"}, "", "dist"},
      {{"viewer/dist"}, "", "viewer/dist"},
      {{"front", "../dist"}, "front", "front"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::error_code ec;
    // Clears what the earlier rows made, or a leftover "../dist" would win every later row. A
    // folder that does not exist is no error here.
    for (const char* made : {"../dist", "dist", "viewer", "front"}) fs::remove_all(cwd() / made, ec);
    for (const std::string& folder : c.folders) put(cwd() / folder / "index.html", folder);
    if (!c.named.empty()) env_.set("KIVO_FRONTEND_DIR", (cwd() / c.named).string());
    log::Capture capture;
    // Paths compare piece by piece without being normalised, so the result for "../dist" has to
    // keep its ".." and not be shortened.
    EXPECT_EQ(locate_frontend_dir(), cwd() / c.expected);
    EXPECT_TRUE(capture.lines().empty());
  }
}

// The folder with the unreadable name really exists and has an index.html, so only the encoding of
// the variable can rule it out. The single line expected is the final "not found" warning, with
// none about the variable.
TEST_F(FrontendSearchTest, NoFolderAnywhereWarnsOnce) {
  env_.set("KIVO_FRONTEND_DIR", "\xff\xfe");  // not UTF-8: passed over without a word
  put(cwd() / "\xff\xfe" / "index.html", "never taken");
  log::Capture capture;
  EXPECT_EQ(locate_frontend_dir(), std::nullopt);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::warn);
  EXPECT_EQ(lines[0].target, "app_lib::http");
  EXPECT_EQ(lines[0].message, "HTTP server: frontend dist/resources directory not found");
}

// The first "?" divides the target, and later ones belong to the query: "/a?b?c" gives "/a" and
// "b?c". An empty path becomes "/", while "#" has no special meaning and "*" stays as it is.
TEST(SplitTarget, PathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", ""},   {"/a/b?", "/a/b", ""},      {"/a?x=1&y=2", "/a", "x=1&y=2"},
      {"/a?b?c", "/a", "b?c"}, {"?x=1", "/", "x=1"},       {"", "/", ""},
      {"/a#frag", "/a#frag", ""}, {"*", "*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const TargetParts parts = split_target(c.target);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.query, c.query);
  }
}

// Ids are handed out from 0 in order of insertion, one for each shape, where parameter names do
// not count. A refused pattern returns kNone and uses up no id, so the size is still 0 after the
// loop.
TEST(RouteMatcher, MalformedPatternsAreRefusedAndShapesShareAnId) {
  RouteMatcher matcher;
  for (const char* bad : {"", "api", "/a/{", "/a/}", "/a/{}", "/a/x{id}", "/a/{id}x", "/a/{i{d}", "/a/{i}d}"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(matcher.insert(bad), RouteMatcher::kNone);
  }
  EXPECT_EQ(matcher.size(), 0u);
  std::vector<std::string> names;
  EXPECT_EQ(matcher.insert("/a/{id}/b/{filename}", &names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "filename"}));
  // Same shape as the pattern before, so it gets the same id 0. The names are those of this call
  // and replace the earlier content of the vector; they are not appended to it.
  EXPECT_EQ(matcher.insert("/a/{x}/b/{y}", &names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(matcher.insert("/"), 1u);
  // "/a/" and "/a" are separate shapes with ids 2 and 3, in line with the router treating a
  // trailing slash as another path.
  EXPECT_EQ(matcher.insert("/a/"), 2u);
  EXPECT_EQ(matcher.insert("/a"), 3u);

  std::vector<std::string_view> captures;
  EXPECT_EQ(matcher.match("/", captures), 1u);
  EXPECT_EQ(matcher.match("/a/", captures), 2u);
  EXPECT_EQ(matcher.match("/a", captures), 3u);
  EXPECT_EQ(matcher.match("/a/1/b/f.png", captures), 0u);
  EXPECT_EQ(captures, (std::vector<std::string_view>{"1", "f.png"}));
  // The empty segment between the slashes cannot fill {id}, so nothing matches. The two captures
  // left by the match before must be gone, or a caller could read stale values.
  EXPECT_EQ(matcher.match("/a//b/f.png", captures), RouteMatcher::kNone);
  EXPECT_TRUE(captures.empty());
  EXPECT_EQ(matcher.match("a", captures), RouteMatcher::kNone);
  EXPECT_EQ(matcher.match("", captures), RouteMatcher::kNone);
}

// Table for the textual half of keeping requests in the folder; links on disk are not visible at
// this level and are covered by the server tests above.
TEST(StaticRelativePath, DecodesAndRefusesWhatCouldLeaveTheFolder) {
  struct Case {
    const char* raw;
    // An empty string and no value mean different things: "/" gives "", the folder itself, while a
    // refused path gives nothing.
    std::optional<std::string> relative;
  };
  // Escapes are decoded before the path is split, so "c%2Fd.txt" becomes two segments and
  // "/a%2F..%2Fb" is refused for the ".." it uncovers. Empty and "." segments are dropped,
  // "//a///b/" giving "a/b". Dots within a longer name, as in "a..b", are ordinary characters.
  const Case cases[] = {
      {"/", ""},
      {"/index.html", "index.html"},
      {"/a%20b/c%2Fd.txt", "a b/c/d.txt"},
      {"//a///b/", "a/b"},
      {"/./a/./b", "a/b"},
      {"/a..b/..c/d..", "a..b/..c/d.."},
      {"/%41%62", "Ab"},
      {"/..", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/a/%2e%2e/b", std::nullopt},
      {"/a%2F..%2Fb", std::nullopt},
      {"/%00", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a%5cb", std::nullopt},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%g0", std::nullopt},
      {"", std::nullopt},
      {"a/b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(static_relative_path(c.raw), c.relative);
  }
}

}  // namespace
}  // namespace kivo::http
