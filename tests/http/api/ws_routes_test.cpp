// The WebSocket upgrade routes through the program's route table: the upgrade check with its
// texts on HTTP/1.x and HTTP/2, the checks of /ws/{client_id} in their order, the upgrade
// answer itself, and the limits every accepted socket has (frame, message, masking), with a
// stand-in hub behind the proxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api_test_env.hpp"
#include "http/api/api_router.hpp"
#include "http/api/mesh_proxy.hpp"
#include "http/api/ws_routes.hpp"
#include "http/websocket_limits.hpp"
#include "mesh/join_token.hpp"
#include "socket_test_env.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using sock::Device;
using sock::FakeHub;
using sock::Frame;

constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";  // RFC 6455's sample key
// The header is compared whole, so the order of the directives and the space ending each piece
// matter.
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; media-src 'self' data: blob:; connect-src 'self' data: blob: ws: wss:; "
    "worker-src 'self' blob:; frame-src 'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

// The defaults form a complete upgrade, so a case names only what it changes. An empty optional
// leaves the header out altogether, which is not the same as sending it empty.
struct Fields {
  std::optional<std::string> connection = "Upgrade";
  std::optional<std::string> upgrade = "websocket";
  std::optional<std::string> version = "13";
  std::optional<std::string> key = std::string(kKey);
};

// Beast writes the version as ten times the major number plus the minor: 11 is HTTP/1.1, 10 is
// HTTP/1.0 and 20 is HTTP/2.
Request request_of(boost::beast::http::verb method, unsigned version, const Fields& fields) {
  Request request;
  request.message.method(method);
  request.message.version(version);
  request.message.target("/ws/dev-1");
  if (fields.connection) request.message.set("Connection", *fields.connection);
  if (fields.upgrade) request.message.set("Upgrade", *fields.upgrade);
  if (fields.version) request.message.set("Sec-WebSocket-Version", *fields.version);
  if (fields.key) request.message.set("Sec-WebSocket-Key", *fields.key);
  return request;
}

// The check is called directly on built requests, so versions and header mixes can be tried
// without a server or a client that would have to send them.
TEST(WebSocketUpgradeCheck, RefusesWhatCannotBecomeAWebSocketInTheOrderOfItsRows) {
  using boost::beast::http::verb;
  const std::string connection = "Connection header did not include 'upgrade'";
  const std::string upgrade = "`Upgrade` header did not include 'websocket'";
  const std::string version = "`Sec-WebSocket-Version` header did not include '13'";
  const std::string key = "`Sec-WebSocket-Key` header missing";
  struct Case {
    const char* what;
    verb method;
    unsigned http;
    Fields fields;
    int status;  // 0: upgraded
    std::string body;
  };
  // Rows with two faults fix the order: method, Connection, Upgrade, version, key. Connection is
  // searched as a list of tokens, so "keep-alive, UPGRADE" passes and "upgrade-now" does not,
  // while Upgrade must be the one word in any case, so "websocket, h2c" fails. HTTP/1.0 gets its
  // 426 only once the headers have passed.
  const Case cases[] = {
      {"a complete upgrade", verb::get, 11, {}, 0, ""},
      {"tokens in any case, among others", verb::get, 11, {.connection = "keep-alive, UPGRADE", .upgrade = "WebSocket"}, 0, ""},
      {"HEAD", verb::head, 11, {}, 405, "Request method must be `GET`"},
      {"POST", verb::post, 11, {}, 405, "Request method must be `GET`"},
      {"the method before the headers", verb::post, 11, {.connection = std::nullopt}, 405, "Request method must be `GET`"},
      {"a plain GET", verb::get, 11, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 400, connection},
      {"Connection without the token", verb::get, 11, {.connection = "keep-alive"}, 400, connection},
      {"a token only containing it", verb::get, 11, {.connection = "upgrade-now"}, 400, connection},
      {"Connection before Upgrade", verb::get, 11, {.connection = std::nullopt, .upgrade = "h2c"}, 400, connection},
      {"no Upgrade", verb::get, 11, {.upgrade = std::nullopt}, 400, upgrade},
      {"another protocol", verb::get, 11, {.upgrade = "h2c"}, 400, upgrade},
      {"websocket among others", verb::get, 11, {.upgrade = "websocket, h2c"}, 400, upgrade},
      {"no version", verb::get, 11, {.version = std::nullopt}, 400, version},
      {"an older version", verb::get, 11, {.version = "8"}, 400, version},
      {"the version before the key", verb::get, 11, {.version = "12", .key = std::nullopt}, 400, version},
      {"no key", verb::get, 11, {.key = std::nullopt}, 400, key},
      {"HTTP/1.0 cannot switch", verb::get, 10, {}, 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
      {"HTTP/1.0 is checked as HTTP/1.1 first", verb::get, 10, {.upgrade = std::nullopt}, 400, upgrade},
      {"GET over HTTP/2", verb::get, 20, {}, 405, "Request method must be `CONNECT`"},
      {"CONNECT over HTTP/2 has no :protocol", verb::connect, 20, {}, 400,
       "`:protocol` pseudo-header did not include 'websocket'"},
  };
  for (const Case& c : cases) {
    // An empty result means the request may go on to the upgrade; a reply is the finished refusal.
    const std::optional<Reply> refused = check_websocket_upgrade(request_of(c.method, c.http, c.fields));
    if (c.status == 0) {
      EXPECT_FALSE(refused.has_value()) << c.what;
      continue;
    }
    // The lines below dereference the reply, so the test has to stop here if there is none.
    ASSERT_TRUE(refused.has_value()) << c.what;
    EXPECT_EQ(refused->response.result_int(), static_cast<unsigned>(c.status)) << c.what;
    EXPECT_EQ(refused->response.body(), c.body) << c.what;
    EXPECT_EQ(refused->response[boost::beast::http::field::content_type], kPlain) << c.what;
    // A refusal must not carry an upgrade step, or the connection could be switched after an error
    // answer.
    EXPECT_FALSE(static_cast<bool>(refused->upgrade)) << c.what;
  }
}

// The frame guard follows headers split anywhere across reads: one byte at a time here.
TEST(FrameHeaderWatch, FollowsFramesAcrossReadsAndStopsAtTheFirstOverTheLimit) {
  struct Case {
    const char* what;
    std::string bytes;
    bool within;
  };
  // More than 125 bytes, so the length no longer fits the first two header bytes and the 16-bit
  // form is used. Payload bytes that were not skipped would be read as headers.
  const std::string payload200(200, 'p');
  // The limit holds for each frame, not for their sum: 70,000 bytes followed by a continuation of
  // 1 pass, while a single 70,001 fails on its header alone. 70,000 is also above 65,535 and so
  // needs the 64-bit length. A length with the top bit set would look negative if it were held in
  // a signed number.
  const Case cases[] = {
      {"small frames", sock::client_frame(0x1, 2, true, true, "hi") + sock::client_frame(0x9, 0), true},
      {"a 16-bit length, skipped whole", sock::client_frame(0x2, 200, true, true, payload200) +
                                             sock::client_frame(0x1, 1, true, true, "x"), true},
      {"unmasked frames from a server", sock::client_frame(0x1, 3, true, false, "abc"), true},
      {"a 64-bit length at the limit", sock::client_frame(0x2, 70'000, false, true, std::string(70'000, 'q')) +
                                           sock::client_frame(0x0, 1), true},
      {"one over, after a frame that passed", sock::client_frame(0x1, 1, true, true, "x") +
                                                  sock::client_frame(0x2, 70'001), false},
      {"a length with its top bit set", sock::client_frame(0x2, 0x8000000000000000ull), false},
  };
  for (const Case& c : cases) {
    // Every case gets a new watch, because it remembers its place in the stream and a verdict once
    // reached.
    FrameHeaderWatch watch(70'000);
    bool within = true;
    for (const char byte : c.bytes) {
      const auto b = static_cast<std::uint8_t>(byte);
      // Each byte overwrites the last verdict, so only the final one is compared. That is enough
      // because a refusal sticks, which the check after the loop confirms.
      within = watch.feed(&b, 1);
    }
    EXPECT_EQ(within, c.within) << c.what;
    // Once over, always over.
    const std::uint8_t more = 0x81;
    // The extra byte could open an ordinary small text frame, yet it is refused because the stream
    // already went over.
    if (!c.within) EXPECT_FALSE(watch.feed(&more, 1)) << c.what;
  }
}

// The target goes in as it stands, so callers percent-encode it themselves. Any extra header must
// bring its own line ending; the last one in the format is the blank line that closes the head.
std::string upgrade_request(std::string_view target, std::string_view extra_headers = "") {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n{}\r\n",
      target, kKey, extra_headers);
}

// The head of the answer to `request`, read up to its blank line on a connection that then stays
// open until `hold` has passed (an upgraded socket is not closed by the server).
Answer switch_head(std::uint16_t port, const std::string& request, std::chrono::milliseconds hold) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without this limit of three seconds a silent server would leave the read below waiting for
  // good.
  timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  // If connecting or sending fails, the text stays empty and the caller's check of the status
  // reports it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    // The whole text is searched each time because the blank line may be split between two reads.
    // Bytes after the head can be in it too.
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // Zero means the server closed, a negative value an error or the time limit; what came so
      // far is still parsed.
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Closing at once could end the upgraded socket before the proxy has opened its leg to the hub,
  // so a test that looks at the hub passes a longer hold.
  std::this_thread::sleep_for(hold);
  ::close(fd);
  return parse_answer(got);
}

// The program's table on a free loopback port, the proxy pointed at a stand-in hub.
class WsRoutes : public ::testing::Test {
 protected:
  // By the time this runs, the members below have set the data folder, the key and the hub's port,
  // and the table is built under them.
  WsRoutes() { served_.emplace(build_router()); }

  std::uint16_t port() const { return served_->port(); }

  // The policy header is checked on every answer that comes through here, so refusals are shown to
  // carry it as well as pages would.
  void expect_plain(const Answer& got, int status, std::string_view body, std::string_view what) {
    EXPECT_EQ(got.status, status) << what;
    EXPECT_EQ(got.header("Content-Type"), std::string(kPlain)) << what;
    EXPECT_EQ(got.body, body) << what;
    EXPECT_EQ(got.header("Content-Security-Policy"), std::string(kCsp)) << what;
  }

  // The order of these members matters: env_ needs the path of temp_, and hub_port_ needs the port
  // hub_ has taken. served_ comes last so that it is torn down first, while the hub and the folder
  // still exist.
  kivo::testing::TempFolder temp_;
  kivo::testing::ScopedEnv env_{{{"KIVO_DATA_DIR", (temp_.path() / "data").string()}, {"KIVO_FRONTEND_DIR", std::nullopt}}};
  mesh::ScopedFreshMeshKey key_;
  FakeHub hub_;
  ScopedMeshHubPort hub_port_{hub_.port()};
  std::optional<ServedHandler> served_;
};

TEST_F(WsRoutes, CurlWithoutUpgradeAndOverHttp2IsRefusedInPlainText) {
  // Curl sends no upgrade headers of its own, so the first check to fail is the one on Connection.
  const std::string url = served_->url("/ws/dev-1");
  expect_plain(fetch({url}), 400, "Connection header did not include 'upgrade'", "plain GET");
  // curl answers "HTTP/2 405" with lower-case names, which the reader takes as they come.
  const Answer h2 = parse_answer(curl({"-i", "--http2-prior-knowledge", url}).out);
  expect_plain(h2, 405, "Request method must be `CONNECT`", "HTTP/2");
  // The route table turns POST away before the upgrade check is asked: the body is empty and an
  // Allow header is given, instead of the text about GET.
  const Answer post = fetch({"-X", "POST", url});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET,HEAD");
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(hub_.connections(), 0u);
}

TEST_F(WsRoutes, TheMeshRouteChecksInItsOrder) {
  // Bound to the id "dev-1", so it is accepted in no path but /ws/dev-1.
  const std::string bound = session_for("responder", "dev-1");
  // One letter more than the longest id accepted; the test of the accepted upgrade uses 128.
  const std::string letters129(129, 'a');
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
  };
  // The order is the upgrade headers, the decoding of the path, the client id, then the query and
  // its credential. So "a+b" without a join gets the 400 for its id, not the 401 for the missing
  // token. An empty join counts as present but malformed, and a credential of the wrong kind or
  // for another client is 401.
  const Case cases[] = {
      {"the upgrade check comes first", fmt::format("GET /ws/{} HTTP/1.1\r\nHost: x\r\n\r\n", letters129), 400,
       "Connection header did not include 'upgrade'"},
      {"129 letters and no join: the id first", upgrade_request("/ws/" + letters129), 400, "Invalid mesh client id"},
      {"129 letters with a credential", upgrade_request(fmt::format("/ws/{}?join={}", letters129, bound)), 400,
       "Invalid mesh client id"},
      {"a space, percent-encoded", upgrade_request(fmt::format("/ws/dev%201?join={}", bound)), 400,
       "Invalid mesh client id"},
      {"a letter outside ASCII", upgrade_request(fmt::format("/ws/caf%C3%A9?join={}", bound)), 400,
       "Invalid mesh client id"},
      {"a plus sign", upgrade_request("/ws/a+b"), 400, "Invalid mesh client id"},
      {"bytes that are not UTF-8", upgrade_request("/ws/%FF"), 400,
       "Invalid URL: path parameter `client_id` is not valid UTF-8 once decoded"},
      {"no query", upgrade_request("/ws/dev-1"), 401, "Missing mesh join token"},
      {"the credential under another name", upgrade_request(fmt::format("/ws/dev-1?session={}", bound)), 401,
       "Missing mesh join token"},
      {"join twice", upgrade_request(fmt::format("/ws/dev-1?join={}&join={}", bound, bound)), 400,
       "Failed to deserialize query string: duplicate field `join`"},
      {"an empty join", upgrade_request("/ws/dev-1?join="), 401, "Malformed mesh credential"},
      {"a join credential", upgrade_request(fmt::format("/ws/dev-1?join={}", mesh::issue_join_credential("Ben", "medic"))),
       401, "Expected a field session credential"},
      {"bound to another client", upgrade_request(fmt::format("/ws/dev-2?join={}", bound)), 401,
       "Mesh credential is bound to another client"},
      {"another key's credential", upgrade_request("/ws/dev-1?join=e30.AAAA"), 401, "Invalid mesh credential"},
  };
  for (const Case& c : cases) expect_plain(raw_exchange(port(), c.request), c.status, c.body, c.what);
  // Each refusal comes before the proxy dials the hub, so no leg was opened in the whole loop.
  EXPECT_EQ(hub_.connections(), 0u);
}

TEST_F(WsRoutes, AnAcceptedUpgradeAnswers101AndOpensTheHubUnderTheSameId) {
  // The longest id that is accepted; the session must be bound to these same letters.
  const std::string letters128(128, 'a');
  const std::string session = session_for("medic", letters128);
  // The added x=1 shows that unknown parameters are tolerated here. The hold leaves the hub leg
  // time to open.
  const Answer switched =
      switch_head(port(), upgrade_request(fmt::format("/ws/{}?x=1&join={}", letters128, session)), 300ms);
  EXPECT_EQ(switched.status, 101);
  // This is the value RFC 6455 gives for its sample key; another key would need another value.
  EXPECT_EQ(switched.header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(switched.header("Upgrade"), "websocket");
  EXPECT_EQ(switched.header("Content-Security-Policy"), std::string(kCsp));
  EXPECT_EQ(switched.header("X-Content-Type-Options"), "nosniff");
  // The request offered no subprotocol, so the answer must not choose one; a browser would fail
  // the connection.
  EXPECT_EQ(switched.header("Sec-WebSocket-Protocol"), std::nullopt);
  FakeHub::Connection* leg = hub_.connection(0);
  ASSERT_NE(leg, nullptr);
  // The hub gets the same id, but the credential travels as "session" instead of "join" and the
  // extra x=1 is left behind.
  EXPECT_EQ(leg->target, "/ws/" + letters128 + "?session=" + session);
  EXPECT_EQ(leg->origin, std::nullopt);
}

// Nothing used to bound the sockets of one session; each mesh socket also makes the hub read
// every patient file for its snapshot.
TEST_F(WsRoutes, ASessionHoldsAtMostThreeMeshSocketsAndAClosedOneGivesItsPlaceBack) {
  // Built once and used for each socket, so all of them present the very same credential and count
  // against one session.
  const std::string path = fmt::format("/ws/dev-1?join={}", session_for("responder", "dev-1"));
  // The devices are kept here because destroying one closes its socket, which would free a place
  // too early.
  std::vector<std::unique_ptr<Device>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Device>(port(), path));
    ASSERT_TRUE(open.back()->connected()) << i;
  }
  expect_plain(raw_exchange(port(), upgrade_request(path)), 429, "Too many sockets open for this session", "a fourth");
  // Another device's session has its own share.
  Device other(port(), fmt::format("/ws/dev-2?join={}", session_for("responder", "dev-2")));
  EXPECT_TRUE(other.connected());
  // Destroys the third device and with it its socket, leaving two open.
  open.pop_back();
  // The server learns of the closing in its own time, so the upgrade is tried again until it gets
  // 101 or 30 seconds have passed. Each try closes at once and holds no place for long.
  EXPECT_TRUE(kivo::testing::wait_until([&] { return switch_head(port(), upgrade_request(path), 0ms).status == 101; }, 30s));
}

// The limits, on one device while another stays connected beside it.
class SocketLimits : public WsRoutes {
 protected:
  // The session is made for the same id as the path, as the route demands. The check is an EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::unique_ptr<Device> device(const std::string& id) {
    auto d = std::make_unique<Device>(port(), fmt::format("/ws/{}?join={}", id, session_for("responder", id)));
    EXPECT_TRUE(d->connected()) << id;
    return d;
  }
  // The hub leg of the n-th device, past its identity frame.
  FakeHub::Connection& leg(std::size_t n) {
    // Legs are numbered in the order they reach the hub, so a test opens one device and takes its
    // leg before opening the next.
    FakeHub::Connection* c = hub_.connection(n);
    EXPECT_NE(c, nullptr);
    // Takes the identity frame off the inbox, so the next data read is what the device sent. Call
    // this once per leg: a second call would use up a frame the test wants to see.
    EXPECT_TRUE(c->inbox.next_data().has_value());
    return *c;
  }
  // The other device still gets through.
  void expect_neighbour_unaffected(Device& other, FakeHub::Connection& other_leg) {
    // A message sent after the other device's failure must arrive unchanged, which shows that the
    // server, the hub and this pair of sockets still work.
    ASSERT_TRUE(other.send(R"({"type":"still_here"})"));
    EXPECT_EQ(other_leg.inbox.next_data(), (Frame{Frame::text, R"({"type":"still_here"})"}));
  }
  // The proxy dropped its hub leg without a close frame and without relaying anything more.
  static void expect_hub_leg_dropped(FakeHub::Connection& c, std::chrono::milliseconds limit = 5s) {
    // A data frame here instead of the end would mean that part of the refused message was passed
    // on; no value at all means the leg stayed open past the limit.
    const auto next = c.inbox.next_data(limit);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->kind, Frame::end) << sock::describe(*next);
  }
  // Other frames may be waiting ahead of the end, so they are read and passed over. Reading in
  // slices of 100 ms keeps the whole wait close to the limit even when nothing arrives.
  static bool dropped(Device& d, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto f = d.inbox().next(100ms);
      if (f && f->kind == Frame::end) return true;
    }
    return false;
  }
};

// 16 MiB is 16 × 1,048,576 = 16,777,216 bytes, and the header below announces one more.
TEST_F(SocketLimits, AFrameOver16MiBIsRefusedAtItsHeader) {
  // The neighbour connects first and so has leg 0; the device that breaks the limit has leg 1.
  auto other = device("dev-2");
  FakeHub::Connection& other_leg = leg(0);
  auto d = device("dev-1");
  FakeHub::Connection& d_leg = leg(1);
  // Only the header goes out: the socket must fail without waiting for the payload.
  ASSERT_TRUE(d->send_raw(sock::client_frame(0x2, 16'777'217)));
  EXPECT_TRUE(dropped(*d));
  // The hub must see its leg end with nothing relayed from the refused frame.
  expect_hub_leg_dropped(d_leg);
  expect_neighbour_unaffected(*other, other_leg);
}

TEST_F(SocketLimits, AFrameOfExactly1MiBPassesWhole) {
  auto d = device("dev-1");
  FakeHub::Connection& d_leg = leg(0);
  // Exactly 1,024 × 1,024 bytes, the largest message the mesh route lets through, here in a single
  // frame.
  const std::string payload(1'048'576, 'x');
  ASSERT_TRUE(d->send_raw(sock::client_frame(0x2, payload.size(), true, true, payload)));
  // A longer wait than elsewhere, since the full megabyte has to pass through the proxy first.
  const auto got = d_leg.inbox.next_data(20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, Frame::binary);
  EXPECT_EQ(got->data.size(), payload.size());
  // Comparing to a bool keeps a failure short; comparing the strings directly would print a
  // megabyte of payload.
  EXPECT_EQ(got->data == payload, true);
}

// A device's message on the mesh route is bounded at what the hub takes (1 MiB), all its
// frames together.
TEST_F(SocketLimits, AMessageOver1MiBInSeveralFramesLosesItsSocketOnly) {
  auto other = device("dev-2");
  FakeHub::Connection& other_leg = leg(0);
  auto d = device("dev-1");
  FakeHub::Connection& d_leg = leg(1);
  // Four frames of 256 KiB make 1 MiB, which is allowed; one byte more is not.
  const std::string chunk(262'144, '\0');
  // Only the first frame has the binary opcode 0x2, the rest are continuations (0x0). None is
  // marked final, so the message is still open at 4 × 262,144 = 1,048,576 bytes and the next byte
  // belongs to it.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(d->send_raw(sock::client_frame(i == 0 ? 0x2 : 0x0, chunk.size(), false, true, chunk))) << i;
  }
  (void)d->send_raw(sock::client_frame(0x0, 1, true, true, "!"));
  // Whether the last send succeeded is left open, because the proxy may already be closing; what
  // counts is that the device sees the end.
  EXPECT_TRUE(dropped(*d));
  // The four frames within the limit must not reach the hub as a message either.
  expect_hub_leg_dropped(d_leg, 10s);
  expect_neighbour_unaffected(*other, other_leg);
}

TEST_F(SocketLimits, AnUnmaskedClientFrameEndsTheConnection) {
  auto d = device("dev-1");
  FakeHub::Connection& d_leg = leg(0);
  // The masking flag is false. The protocol requires a client to mask its frames, and unmasked
  // ones are right only from a server.
  ASSERT_TRUE(d->send_raw(sock::client_frame(0x1, 2, true, false, "hi")));
  // Something else, such as a close frame, may arrive before the connection ends, so everything
  // within a second is collected and only the last entry has to be the end.
  const std::vector<Frame> seen = d->inbox().drain(1s);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().kind, Frame::end);
  // The text "hi" must not have been relayed before the connection was dropped.
  expect_hub_leg_dropped(d_leg);
}

}  // namespace
}  // namespace kivo::http::api
