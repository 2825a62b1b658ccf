// The service-token check: the header rules, the constant-time comparison's answers, the
// re-read of a token file that a new kivo-triage wrote, and the check in front of every
// route of a model service's router, routed or not.
#include "bin/service/sidecar_auth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "bin/service/service_router.hpp"
#include "platform/clock.hpp"
#include "platform/fault.hpp"
#include "storage/service_token.hpp"
#include "support/test_support.hpp"

namespace kivo::service {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// Pins down who gets past the service-token check, from the header text to the router's answer.
// first_authorization picks the header value, bearer_matches compares it with a token,
// SidecarTokenCache gets that token from the .sidecar_token file, and build_service_handler puts
// the check in front of the routes. The cache tests share a fixture whose folder, token cell and
// clock they control. The order of writes, checks and clock steps matters there, because a check
// that does not match can itself cause a read of the file.
const std::string kTokenA(64, 'a');
const std::string kTokenB = std::string(32, 'b') + std::string(32, 'c');

TEST(BearerMatches, OnlyTheSchemeAndTheTokenExactly) {
  struct Case {
    const char* what;
    std::optional<std::string> authorization;
    bool admitted;
  };
  // The two rows with a differing byte keep the token at 64 characters, so length alone cannot
  // refuse them: one is 63 times 'a' and then 'b', the other 'b' and then 63 times 'a'. The blank
  // rows show that nothing is trimmed on either side of the token.
  const Case cases[] = {
      {"exact", "Bearer " + kTokenA, true},
      {"no header", std::nullopt, false},
      {"empty", "", false},
      {"the scheme alone", "Bearer ", false},
      {"shorter than the scheme", "Bear", false},
      {"scheme in lower case", "bearer " + kTokenA, false},
      {"two spaces after the scheme", "Bearer  " + kTokenA, false},
      {"a blank after the token", "Bearer " + kTokenA + " ", false},
      {"a tab before the token", "Bearer\t" + kTokenA, false},
      {"one byte short", "Bearer " + kTokenA.substr(1), false},
      {"last byte differs", "Bearer " + kTokenA.substr(1) + "b", false},
      {"first byte differs", "Bearer b" + kTokenA.substr(1), false},
      {"another scheme", "Basic " + kTokenA, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string_view> value;
    // A missing header stays nullopt, apart from a header that is present but empty. The view
    // points into the table's string, which outlives the call.
    if (c.authorization) value = *c.authorization;
    EXPECT_EQ(bearer_matches(value, kTokenA), c.admitted);
  }
}

TEST(FirstAuthorization, TheFirstHeaderWhenItIsHeaderText) {
  struct Case {
    const char* what;
    std::vector<std::string> values;
    std::optional<std::string> first;
  };
  // Tab passes as header text, but DEL (127) and bytes from 128 up do not. A first value with such
  // a byte gives no value at all: the search does not move on to a later header.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"one", {"Bearer x"}, "Bearer x"},
      {"the first of two", {"Bearer x", "Bearer y"}, "Bearer x"},
      {"a tab is text", {"Bearer\tx"}, "Bearer\tx"},
      {"a byte above 126", {"Bearer \x80x"}, std::nullopt},
      {"DEL", {"Bearer \x7fx"}, std::nullopt},
      {"a bad first hides a good second", {"Bearer \xffx", "Bearer y"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::RequestMessage message(bhttp::verb::get, "/x", 11);
    // insert adds another field of the same name, where set would replace the one before and leave
    // no second header to test.
    for (const std::string& value : c.values) message.insert(bhttp::field::authorization, value);
    const auto got = first_authorization(message);
    ASSERT_EQ(got.has_value(), c.first.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.first);
    }
  }
}

// A data folder of the test's own with an empty process-wide token cell, and a clock the test
// moves.
class TokenCacheTest : public ::testing::Test {
 protected:
  void write_token(std::string_view text) { kivo::testing::put(data_.path() / ".sidecar_token", text); }
  bool check(const std::string& token) { return cache_.sidecar_token_check("Bearer " + token); }

  kivo::testing::TempFolder data_;
  // Members are built in declaration order, so data_ must stand above this line, which asks it for
  // its path. cache_ comes last, with the folder, the environment and the clock already in place.
  kivo::testing::ScopedEnv env_{{{"KIVO_DATA_DIR", data_.path().string()}}};
  storage::ScopedTokenCell cell_;
  platform::SystemTime now_ = platform::SystemTime{} + std::chrono::hours(24 * 365 * 50);
  // Reads now_ anew at each call, so a test moves time just by changing now_.
  platform::ScopedClock clock_{[this] { return now_; }};
  SidecarTokenCache cache_;
};

TEST_F(TokenCacheTest, AFileThatCannotBeReadYetIsTriedAgainAtTheNextRequest) {
  EXPECT_FALSE(check(kTokenA));  // no file
  write_token("short");
  EXPECT_FALSE(check(kTokenA));  // malformed
  {
    // The file holds a good token by the time of the check, so the refusal comes from the failed
    // open alone. The clock stands still through this whole test: with no token held yet, a failed
    // read must not start a waiting time.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::open_read, 1, EIO));
    write_token(kTokenA);
    EXPECT_FALSE(check(kTokenA));  // unreadable
  }
  EXPECT_TRUE(check(kTokenA));
  // Surrounding white space is not part of the token.
  EXPECT_FALSE(cache_.sidecar_token_check("Bearer " + kTokenA + "\n"));
}

TEST_F(TokenCacheTest, ATokenWrittenByANewLaunchIsTakenAtMostOnceASecond) {
  write_token(kTokenA + "\n");
  EXPECT_TRUE(check(kTokenA));

  // A wrong token makes the cache look at the file, which still holds the first token.
  EXPECT_FALSE(check(kTokenB));
  write_token(kTokenB);
  now_ += 500ms;
  // This refusal must not restart the wait. The last look was at 0 ms and this check comes at 500
  // ms; counted from here, the check at 1000 ms would still be too early and the new token would
  // be refused.
  EXPECT_FALSE(check(kTokenB));  // the last look was half a second ago
  EXPECT_TRUE(check(kTokenA));   // still the token held
  now_ += 500ms;
  EXPECT_TRUE(check(kTokenB));   // a second later the new file is read
  EXPECT_FALSE(check(kTokenA));  // and the old token is gone
  EXPECT_TRUE(check(kTokenB));
}

TEST_F(TokenCacheTest, AFileThatTurnsBadKeepsTheTokenHeld) {
  write_token(kTokenA);
  EXPECT_TRUE(check(kTokenA));
  struct Case {
    const char* what;
    std::string file;
  };
  // 63 and 65 characters sit on either side of the one accepted length. The row that is not UTF-8
  // is 64 bytes long, so it gets past a length test and has to be refused for its content.
  const Case cases[] = {
      {"too short", std::string(63, 'b')},
      {"too long", std::string(65, 'b')},
      {"not UTF-8", std::string(63, 'b') + "\xff"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_token(c.file);
    // Two seconds is past the one-second wait, so an earlier look at the file cannot hold back the
    // next one.
    now_ += 2s;
    EXPECT_FALSE(check(c.file));
    EXPECT_TRUE(check(kTokenA));
  }
  // A file that cannot be read at all.
  now_ += 2s;
  {
    platform::ScopedFault fault(platform::fail_nth(platform::Op::open_read, 1, EACCES));
    EXPECT_FALSE(check(kTokenB));
  }
  EXPECT_TRUE(check(kTokenA));
}

TEST_F(TokenCacheTest, AClockSetBackDoesNotPutTheReReadOff) {
  write_token(kTokenA);
  EXPECT_FALSE(check(kTokenB));  // looks at the file now
  write_token(kTokenB);
  // The time since the last look is now minus one hour. A plain test for "at least one second"
  // would then refuse new looks until the clock had caught up, more than an hour later.
  now_ -= 1h;
  EXPECT_TRUE(check(kTokenB));
}

TEST_F(TokenCacheTest, NoHeaderNeverReadsTheFile) {
  write_token(kTokenA);
  // Set after the token is written, this hook reports a failure if either check below opens a file
  // for reading. The second header carries the right token but the wrong scheme, so it too must be
  // refused without a read.
  platform::ScopedFault fault([](platform::Op op, const std::filesystem::path&) {
    EXPECT_NE(op, platform::Op::open_read);
    return 0;
  });
  EXPECT_FALSE(cache_.sidecar_token_check(std::nullopt));
  EXPECT_FALSE(cache_.sidecar_token_check("bearer " + kTokenA));
}

// The check in front of a router with GET /health and POST /work.
class ServiceHandlerTest : public TokenCacheTest {
 protected:
  ServiceHandlerTest() {
    write_token(kTokenA);
    http::RouteGroup routes;
    routes.add(http::Verb::get, "/health", [](http::RouteRequest&) -> asio::awaitable<http::Reply> {
      http::Reply reply;
      reply.response.body() = "healthy";
      co_return reply;
    });
    routes.add(http::Verb::post, "/work", [](http::RouteRequest&) -> asio::awaitable<http::Reply> {
      http::Reply reply;
      reply.response.body() = "worked";
      co_return reply;
    });
    // The handler gets a cache of its own, not the fixture's cache_. It finds the token through
    // the same data folder, which the base class has set up before this constructor writes the
    // file.
    handler_ = build_service_handler(std::move(routes), std::make_shared<SidecarTokenCache>());
  }

  http::Reply call(bhttp::verb method, std::string target, std::optional<std::string> authorization) {
    http::Request request;
    request.message = http::RequestMessage(method, target, 11);
    if (authorization) request.message.set(bhttp::field::authorization, *authorization);
    // Each call has its own io_context. run returns once the handler's coroutine has finished and
    // the completion callback has stored the reply, so reply is read only after that.
    asio::io_context io;
    std::optional<http::Reply> reply;
    asio::co_spawn(io, handler_(std::move(request)), [&reply](std::exception_ptr, http::Reply r) { reply = std::move(r); });
    io.run();
    return std::move(*reply);
  }

  http::Handler handler_;
};

TEST_F(ServiceHandlerTest, TheCheckComesFirstForEveryPathButHealth) {
  const std::string good = "Bearer " + kTokenA;
  struct Case {
    const char* what;
    bhttp::verb method;
    const char* target;
    std::optional<std::string> authorization;
    unsigned status;
    const char* body;
  };
  // The exemption goes by the exact path with the query left out, whatever the method: POST
  // /health passes the check and gets the router's 405, while /health/ and /HEALTH need a token.
  // Without a token, a wrong method and an unknown path both answer 401, so the 405 and 404 that
  // tell them apart are seen only with the token.
  const Case cases[] = {
      {"health without a token", bhttp::verb::get, "/health", std::nullopt, 200, "healthy"},
      {"health with a query", bhttp::verb::get, "/health?probe=1", std::nullopt, 200, "healthy"},
      {"health with a wrong token", bhttp::verb::get, "/health", "Bearer nope", 200, "healthy"},
      {"health with a trailing slash", bhttp::verb::get, "/health/", std::nullopt, 401, ""},
      {"health in capitals", bhttp::verb::get, "/HEALTH", std::nullopt, 401, ""},
      {"health, another method", bhttp::verb::post, "/health", std::nullopt, 405, ""},
      {"a route without a token", bhttp::verb::post, "/work", std::nullopt, 401, ""},
      {"a route with the token", bhttp::verb::post, "/work", good, 200, "worked"},
      {"a route, another method, no token", bhttp::verb::get, "/work", std::nullopt, 401, ""},
      {"a route, another method, the token", bhttp::verb::get, "/work", good, 405, ""},
      {"no route without a token", bhttp::verb::get, "/nope", std::nullopt, 401, ""},
      {"no route with the token", bhttp::verb::get, "/nope", good, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const http::Reply reply = call(c.method, c.target, c.authorization);
    EXPECT_EQ(reply.response.result_int(), c.status);
    EXPECT_EQ(reply.response.body(), c.body);
  }
}

TEST_F(ServiceHandlerTest, ARefusalCarriesNoHeadersOfItsOwn) {
  const http::Reply reply = call(bhttp::verb::post, "/work", "Bearer  " + kTokenA);
  EXPECT_EQ(reply.response.result_int(), 401);
  // Counts the header fields of the reply; zero means that not even WWW-Authenticate is set with
  // the 401.
  EXPECT_EQ(std::distance(reply.response.begin(), reply.response.end()), 0);
  EXPECT_EQ(reply.response.body(), "");
}

}  // namespace
}  // namespace kivo::service
