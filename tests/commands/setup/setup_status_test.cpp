// setup_status with the LAN address pinned to loopback: the file facts, the fingerprint as
// standard tools print it, and the probe of the HTTPS port. Each test moves its process into
// a network namespace of its own with only loopback, so a kivo-triage running anywhere on the
// machine cannot answer the probe; where namespaces are not allowed the tests run on the
// host's loopback under the port lock and skip when something outside holds 7780.
#include "commands/setup/device_trust.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "commands/setup/certificates.hpp"
#include "json/json_write.hpp"
#include "platform/fault.hpp"
#include "setup_test_env.hpp"

namespace kivo::setup {
namespace {

using namespace testing;

// A certificate made by `openssl req -x509`; its fingerprint as `openssl x509 -fingerprint
// -sha256` prints it.
constexpr std::string_view kFixtureBody =
    "MIIBejCCAR+gAwIBAgIUatD8egQZkzjkvAoQuJq3FWrnqhAwCgYIKoZIzj0EAwIw\n"
    "EjEQMA4GA1UEAwwHRml4dHVyZTAeFw0yNjEyMTkwNzA4NTZaFw0yNjEyMjAwNzA4\n"
    "NTZaMBIxEDAOBgNVBAMMB0ZpeHR1cmUwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC\n"
    "AAQcAkibgZI47pAFfsdLj4KiV2IpzuCh0agqz4gcMoCeMV+I9CZJYK5m+esXP9en\n"
    "xZRZ3ETMUlb5j0QR7yp/aVrho1MwUTAdBgNVHQ4EFgQU4Xd0Jhesr3ptfTdI7hX1\n"
    "eTds0gAwHwYDVR0jBBgwFoAU4Xd0Jhesr3ptfTdI7hX1eTds0gAwDwYDVR0TAQH/\n"
    "BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEAkRj0p8Zd+CgV0dT8v/7R/DSTMHpQ\n"
    "NwCSLdexNlug24oCIQDM/sOQItoa/6kuqwhPXeucVpsMSR2eRLx1bUfPfYq5gg==\n";
// SHA-256 gives 32 bytes, printed as 32 pairs of hex digits with 31 colons between them: 95
// characters. The test after regenerate checks that same length on a certificate whose fingerprint
// it can't know in advance.
constexpr std::string_view kFixtureFingerprint =
    "44:2B:19:EE:77:BF:B5:7A:B6:6C:9F:96:61:C0:DB:93:F5:D9:BA:79:1C:06:C3:B8:7A:26:56:DB:38:D4:AE:43";

// Wraps the body in its PEM markers and then turns every LF, those of the markers included, into
// line_end. The base64 between the markers is the same for each line ending, so one expected
// fingerprint serves the LF and the CR LF cases alike.
std::string fixture_pem(std::string_view line_end) {
  std::string body(kFixtureBody);
  std::string out = "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n";
  std::string converted;
  for (char c : out) {
    if (c == '\n') {
      converted += line_end;
    } else {
      converted.push_back(c);
    }
  }
  return converted;
}

// Compared as whole text, so the order of the keys, the null values and the absence of spaces are
// pinned along with the facts.
constexpr std::string_view kEmptyFolderStatus =
    R"({"ca_exists":false,"ca_sha256":null,"cert_exists":false,"cert_ip":null,"current_ip":"127.0.0.1",)"
    R"("field_ingress_ready":false,"http_url":"http://127.0.0.1:7778","https_url":"https://127.0.0.1:7780",)"
    R"("ip_match":false,"needs_regeneration":true,"ssl_enabled":false})";

// A new network namespace with its loopback interface up; false when not permitted.
bool enter_private_network() {
  // The new namespace applies to the calling thread and to sockets made from here on, so the
  // control socket below has to be opened after this call. Each test that gets through here lands
  // in a fresh namespace, where no earlier listener exists.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name keeps its
  // closing zero.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // SIOCSIFFLAGS sets the flags as a whole, so the current ones are read first and IFF_UP is added
  // to them. If the read fails, the && below keeps the set from running on flags that were never
  // filled in.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  // The result is held in a variable until here so that the descriptor is closed on failure as
  // well as on success.
  return up;
}

// Tries a real TCP connection and tells only whether it was accepted. The error_code form turns a
// refusal into false where the plain form would throw, and the socket closes when it goes out of
// scope.
bool field_port_answers() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), 7780}, ec);
  return !ec;
}

class SetupStatus : public SetupTest {
 protected:
  void SetUp() override {
    // The port is asked only when the private network could not be set up. A skip raised in SetUp
    // also keeps the test body from running, so no test compares field_ingress_ready while a
    // foreign listener answers.
    if (!enter_private_network() && field_port_answers()) GTEST_SKIP() << "port 7780 is held outside the tests";
  }
};

TEST_F(SetupStatus, AnEmptyFolderNeedsEverything) {
  EXPECT_EQ(json::write_compact(setup_status()), kEmptyFolderStatus);
}

TEST_F(SetupStatus, FileFactsAndTheirConsequences) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> files;
    const char* expected;
  };
  const std::string fp = std::string(kFixtureFingerprint);
  const Case cases[] = {
      {"only the root, LF lines",
       {{"rootCA.pem", fixture_pem("\n")}},
       R"({"ca_exists":true,"ca_sha256":"FP","cert_exists":false,"cert_ip":null,"current_ip":"127.0.0.1",)"
       R"("field_ingress_ready":false,"http_url":"http://127.0.0.1:7778","https_url":"https://127.0.0.1:7780",)"
       R"("ip_match":false,"needs_regeneration":true,"ssl_enabled":false})"},
      {"everything for this address, CR LF lines",
       {{"rootCA.pem", fixture_pem("\r\n")}, {"cert.pem", "x"}, {"key.pem", "x"}, {"last_ip.txt", " 127.0.0.1\n"}},
       R"({"ca_exists":true,"ca_sha256":"FP","cert_exists":true,"cert_ip":"127.0.0.1","current_ip":"127.0.0.1",)"
       R"("field_ingress_ready":false,"http_url":"http://127.0.0.1:7778","https_url":"https://127.0.0.1:7780",)"
       R"("ip_match":true,"needs_regeneration":false,"ssl_enabled":true})"},
      {"issued for another address",
       {{"rootCA.pem", fixture_pem("\r\n")}, {"cert.pem", "x"}, {"key.pem", "x"}, {"last_ip.txt", "10.0.0.5"}},
       R"({"ca_exists":true,"ca_sha256":"FP","cert_exists":true,"cert_ip":"10.0.0.5","current_ip":"127.0.0.1",)"
       R"("field_ingress_ready":false,"http_url":"http://127.0.0.1:7778","https_url":"https://127.0.0.1:7780",)"
       R"("ip_match":false,"needs_regeneration":true,"ssl_enabled":true})"},
      {"a certificate without its key",
       {{"cert.pem", "x"}, {"last_ip.txt", "127.0.0.1"}},
       R"({"ca_exists":false,"ca_sha256":null,"cert_exists":false,"cert_ip":"127.0.0.1","current_ip":"127.0.0.1",)"
       R"("field_ingress_ready":false,"http_url":"http://127.0.0.1:7778","https_url":"https://127.0.0.1:7780",)"
       R"("ip_match":true,"needs_regeneration":true,"ssl_enabled":false})"},
      {"a root that is not base64",
       {{"rootCA.pem", "-----BEGIN CERTIFICATE-----\r\nnot*base64\r\n-----END CERTIFICATE-----\r\n"}},
       R"({"ca_exists":true,"ca_sha256":null,"cert_exists":false,"cert_ip":null,"current_ip":"127.0.0.1",)"
       R"("field_ingress_ready":false,"http_url":"http://127.0.0.1:7778","https_url":"https://127.0.0.1:7780",)"
       R"("ip_match":false,"needs_regeneration":true,"ssl_enabled":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files must not carry over between rows: a key.pem left from the third row would complete the
    // pair in the fourth and turn its cert_exists to true.
    fs::remove_all(ssl());
    for (const auto& [name, content] : c.files) put(ssl() / name, content);
    std::string expected = c.expected;
    // FP holds the place of the fingerprint in the raw strings. Rows that expect null contain no
    // FP, so find gives npos and their text stays as written.
    if (const auto at = expected.find("FP"); at != std::string::npos) expected.replace(at, 2, fp);
    EXPECT_EQ(json::write_compact(setup_status()), expected);
  }
}

TEST_F(SetupStatus, AnUnreadableRootHasNoFingerprint) {
  put(ssl() / "rootCA.pem", fixture_pem("\r\n"));
  // Only opening rootCA.pem for reading fails, with EACCES; other operations get 0 and go on. The
  // file is written before the fault is set, and the fault lasts to the end of the test, so it
  // covers the setup_status call. The root must still count as existing, with null for its
  // fingerprint.
  platform::ScopedFault fault([](platform::Op op, const fs::path& path) {
    return op == platform::Op::open_read && path.filename() == "rootCA.pem" ? EACCES : 0;
  });
  const json::Value status = setup_status();
  EXPECT_EQ(json::write_compact(*status.as_object()->find("ca_exists")), "true");
  EXPECT_EQ(json::write_compact(*status.as_object()->find("ca_sha256")), "null");
}

TEST_F(SetupStatus, RightAfterRegenerateTheAddressMatches) {
  ASSERT_TRUE(regenerate_certs());
  const json::Value status = setup_status();
  // A reference into status, which therefore has to stay alive as a named value for the checks
  // below.
  const json::Object& object = *status.as_object();
  EXPECT_EQ(json::write_compact(*object.find("cert_ip")), R"("127.0.0.1")");
  EXPECT_EQ(json::write_compact(*object.find("ip_match")), "true");
  EXPECT_EQ(json::write_compact(*object.find("needs_regeneration")), "false");
  EXPECT_EQ(json::write_compact(*object.find("ssl_enabled")), "true");
  EXPECT_EQ(object.find("ca_sha256")->as_string()->size(), 95u);
}

TEST_F(SetupStatus, TheIngressProbeSeesAListenerOnTheFieldPort) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(boost::asio::ip::tcp::v4(), ec);
  // Without reuse_address, a connection on 7780 that ended shortly before could still block the
  // bind. Each step runs only if the one before it succeeded, so ec holds the first failure when
  // the skip is decided.
  if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 7780}, ec);
  // Nothing ever calls accept. The kernel completes the handshake for connections waiting in the
  // backlog, and that is enough for the probe's connect to succeed.
  if (!ec) acceptor.listen(4, ec);
  if (ec) GTEST_SKIP() << "port 7780 is held outside the tests: " << ec.message();
  const json::Value status = setup_status();
  EXPECT_EQ(json::write_compact(*status.as_object()->find("field_ingress_ready")), "true");
  acceptor.close(ec);
  // With the acceptor closed the same call must turn to false, which shows that the port is probed
  // on each call and the earlier answer is not kept.
  EXPECT_EQ(json::write_compact(*setup_status().as_object()->find("field_ingress_ready")), "false");
}

}  // namespace
}  // namespace kivo::setup
