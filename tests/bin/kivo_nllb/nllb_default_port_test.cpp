// kivo_nllb and its fixed port 7781 (these cases hold the port lock that every test of a fixed
// port takes): the port when KIVO_NLLB_PORT is unset, the port held by another program, and
// a failed load that leaves the port alone.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nllb_process.hpp"
#include "support/test_support.hpp"

namespace kivo::nllb {
namespace {

namespace fs = std::filesystem;
using testing::NllbProcess;
using testing::ServiceFolders;

kivo::testing::EnvChanges without_port(const ServiceFolders& folders) {
  auto env = folders.env("");
  env["KIVO_NLLB_PORT"] = std::nullopt;
  return env;
}

TEST(NllbDefaultPort, ListensOn7781WhenNoPortIsSet) {
  ServiceFolders folders;
  NllbProcess process(without_port(folders));
  ASSERT_TRUE(process.wait_for("[kivo-nllb] Ready on 127.0.0.1:7781\n")) << process.err();
  ASSERT_TRUE(testing::wait_healthy(7781)) << process.err();
  EXPECT_EQ(testing::request(7781, "/health").body, R"({"ready":true,"service":"kivo_nllb"})");
}

TEST(NllbDefaultPort, APortHeldByAnotherProgramEndsItAfterReadyOn) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor other(io, {boost::asio::ip::make_address("127.0.0.1"), 7781});
  ServiceFolders folders;
  NllbProcess process(without_port(folders));
  EXPECT_EQ(process.wait_exit(), 1);
  const std::string err = process.err();
  EXPECT_TRUE(err.ends_with("[kivo-nllb] Model loaded OK\n[kivo-nllb] Ready on 127.0.0.1:7781\n[kivo-nllb] FATAL: Cannot "
                            "bind 127.0.0.1:7781: Address already in use (os error 98) \u2014 is another instance "
                            "already running on port 7781?\n"))
      << err;
}

TEST(NllbDefaultPort, WithoutTheModelOnlyTheFatalLineAndNothingListens) {
  ServiceFolders folders;
  testing::TempFolder empty;
  folders.models = empty.path();
  NllbProcess process(without_port(folders));
  EXPECT_EQ(process.wait_exit(), 1);
  EXPECT_EQ(process.err(), "[kivo-nllb] FATAL: NLLB model not found at " +
                               (empty.path() / "nllb-200-distilled-600M-ct2").string() + "\n");
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), 7781}, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

}  // namespace
}  // namespace kivo::nllb
