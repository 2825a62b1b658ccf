// The port text and the bind address of a model service, and the listener's bind failures
// with their lines and exit code.
#include "bin/service/service_port.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bin/service/service_listener.hpp"
#include "bin/service/service_router.hpp"
#include "http/router.hpp"
#include "support/test_support.hpp"

namespace kivo::service {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Follows a model service's port from an environment variable to a bound listener.
// service_port_text yields the raw text and bind_address puts the loopback host in front of it,
// neither of them judging it; resolve_bind_address is where a bad port is refused, with an error
// text. bind_service_address then opens the acceptor, and the run_service_listener test checks
// that such errors reach the log lines along with exit code 1. The bind tests take their port
// numbers from sockets bound to port 0, so they need no fixed port.
constexpr ServiceIdentity kIdentity{"[kivo-test] ", "KIVO_TEST_SERVICE_PORT", "8000"};

TEST(ServicePortText, TheVariableAsItStandsOrTheDefault) {
  struct Case {
    const char* what;
    std::optional<std::string> value;
    std::string port;
  };
  // Only an unset variable or one that is not UTF-8 gives the default 8000. An empty, padded or
  // wordy value passes through unchanged, so a mistake in it surfaces at the bind instead of
  // leaving the service quietly on 8000.
  const Case cases[] = {
      {"unset", std::nullopt, "8000"},
      {"a port", "8001", "8001"},
      {"empty stays empty", "", ""},
      {"blanks are kept", " 8001 ", " 8001 "},
      {"no number is kept", "http", "http"},
      {"not UTF-8", "80\xff", "8000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kivo::testing::ScopedEnv env({{"KIVO_TEST_SERVICE_PORT", c.value}});
    EXPECT_EQ(service_port_text(kIdentity), c.port);
    EXPECT_EQ(bind_address(service_port_text(kIdentity)), "127.0.0.1:" + c.port);
  }
}

TEST(ResolveBindAddress, ALiteralHostWithADecimalPort) {
  struct Case {
    const char* address;
    std::optional<std::uint16_t> port;  // none: refused with `error`
    const char* error;
  };
  // The port must be digits only and fit 16 bits: 65535 passes, while 65536 is refused instead of
  // wrapping to 0. Leading zeros do not change the base, so 08001 is 8001. A missing colon gives a
  // different error from a colon with nothing after it.
  const Case cases[] = {
      {"127.0.0.1:8001", 8001, ""},
      {"127.0.0.1:65535", 65535, ""},
      {"127.0.0.1:08001", 8001, ""},
      {"127.0.0.1:", std::nullopt, "invalid port value"},
      {"127.0.0.1:65536", std::nullopt, "invalid port value"},
      {"127.0.0.1:-1", std::nullopt, "invalid port value"},
      {"127.0.0.1:+8001", std::nullopt, "invalid port value"},
      {"127.0.0.1: 8001", std::nullopt, "invalid port value"},
      {"127.0.0.1:8001 ", std::nullopt, "invalid port value"},
      {"127.0.0.1:99999999999999999999", std::nullopt, "invalid port value"},
      {"127.0.0.1", std::nullopt, "invalid socket address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto resolved = resolve_bind_address(c.address);
    if (!c.port) {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error(), c.error);
      continue;
    }
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    ASSERT_EQ(resolved->size(), 1u);
    EXPECT_EQ(resolved->front(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), *c.port));
  }
}

TEST(ResolveBindAddress, AHostNameIsLookedUp) {
  auto resolved = resolve_bind_address("localhost:8123");
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  ASSERT_FALSE(resolved->empty());
  for (const auto& endpoint : *resolved) {
    EXPECT_EQ(endpoint.port(), 8123);
    EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint.address().to_string();
  }
}

// Port 0 lets the system pick an unused port. The acceptor closes on return, which frees the
// number for the caller to bind.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

TEST(BindServiceAddress, APortInUseFailsWithTheSystemsText) {
  asio::io_context io;
  // Stays open to the end of the test, so the second bind to the same address and port has to
  // fail.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto second = bind_service_address(io.get_executor(), address);
  ASSERT_FALSE(second.has_value());
  // 98 is EADDRINUSE on Linux; the expected text holds the number as well as the message.
  EXPECT_EQ(second.error(), "Address already in use (os error 98)");

  const std::string free_address = "127.0.0.1:" + std::to_string(free_port());
  auto bound = bind_service_address(io.get_executor(), free_address);
  ASSERT_TRUE(bound.has_value()) << bound.error();
  EXPECT_EQ(bound->local_endpoint().address().to_string(), "127.0.0.1");
}

TEST(RunServiceListener, ABindThatFailsWritesReadyThenFatalAndExitsWithOne) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string busy_port = std::to_string(taken.local_endpoint().port());
  struct Case {
    const char* what;
    std::string port;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a port another socket holds",
       busy_port,
       {"[kivo-test] Ready on 127.0.0.1:" + busy_port,
        "[kivo-test] FATAL: Cannot bind 127.0.0.1:" + busy_port +
            ": Address already in use (os error 98) \u2014 is another instance already running on port " + busy_port +
            "?"}},
      // An empty port must not end up as a port of the system's choice.
      {"an empty port",
       "",
       {"[kivo-test] Ready on 127.0.0.1:",
        "[kivo-test] FATAL: Cannot bind 127.0.0.1:: invalid port value \u2014 is another instance already running on "
        "port ?"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    // The listener returns its exit code instead of ending the process. No request is served, as
    // both binds fail, so an empty route group and a null token cache are enough.
    const int exit_code =
        run_service_listener(kIdentity, c.port, build_service_handler(http::RouteGroup{}, nullptr),
                             service_server_options(), 1, [&lines](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(ServiceServerOptions, TheBodyLimitIsFiftyMebibytes) {
  // 50 * 1024 * 1024 = 52,428,800 bytes, not the decimal 50,000,000.
  EXPECT_EQ(service_server_options().body_limit, 52'428'800u);
}

}  // namespace
}  // namespace kivo::service
