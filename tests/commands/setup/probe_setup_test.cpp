// The setup and onboarding commands through the built `kivo-probe cmd`, each run a process
// of its own on a fresh data directory, and the written certificates checked by the openssl
// tool as an administrator would. Only the address is the host's own (it is printed, never
// connected to); setup_status runs in a network namespace with nothing but loopback.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../storage/storage_test_env.hpp"

namespace kivo::setup {
namespace {

namespace fs = std::filesystem;
using kivo::testing::ProgramRun;
using kivo::testing::run_program;
using storage::testing::slurp;

constexpr const char* kOpenssl = "/usr/bin/openssl";

class ProbeSetup : public storage::testing::DataDirTest {
 protected:
  ProgramRun cmd(const std::string& command, const std::string& args) {
    return run_program(KIVO_PROBE_PATH, {"cmd", command, args}, {}, {{"KIVO_DATA_DIR", data().string()}});
  }
  fs::path ssl() const { return data() / "ssl"; }
};

TEST_F(ProbeSetup, DownloadsOnAFreshDirectoryAreRefused) {
  for (const char* command : {"download_ca_pem", "download_mobileconfig"}) {
    const ProgramRun run = cmd(command, "{}");
    EXPECT_EQ(run.exit_code, 1) << command;
    EXPECT_EQ(run.out, R"("No root CA. Run regenerate first.")") << command;
  }
  EXPECT_FALSE(fs::exists(ssl() / "rootCA.pem"));
}

TEST_F(ProbeSetup, RegenerateMakesCertificatesThatTheOpensslToolAccepts) {
  const ProgramRun first = cmd("regenerate_certs", "{}");
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  std::smatch ip;
  ASSERT_TRUE(std::regex_match(
      first.out, ip,
      std::regex(R"re(\{"action":"regenerated","ip":"([0-9.]+)","ready":true,"reason":"No root CA found"\})re")))
      << first.out;
  const ProgramRun second = cmd("regenerate_certs", "{}");
  EXPECT_EQ(second.out,
            R"({"action":"regenerated","ip":")" + ip[1].str() + R"(","ready":true,"reason":"IP changed"})");

  const std::string root = (ssl() / "rootCA.pem").string();
  const std::string cert = (ssl() / "cert.pem").string();
  const ProgramRun verify = run_program(kOpenssl, {"verify", "-CAfile", root, cert});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
  EXPECT_EQ(verify.out, cert + ": OK\n");
  const ProgramRun names = run_program(kOpenssl, {"x509", "-in", cert, "-noout", "-ext", "subjectAltName"});
  EXPECT_EQ(names.out, "X509v3 Subject Alternative Name: \n    DNS:localhost, IP Address:" + ip[1].str() +
                           ", IP Address:127.0.0.1\n");
  const ProgramRun dates = run_program(kOpenssl, {"x509", "-in", root, "-noout", "-dates"});
  EXPECT_EQ(dates.out, "notBefore=Jan  1 00:00:00 2024 GMT\nnotAfter=Jan  1 00:00:00 2034 GMT\n");
  // The key files are unencrypted PKCS#8 that the tool reads without a pass phrase.
  for (const char* key : {"rootCA-key.pem", "key.pem"}) {
    const ProgramRun check = run_program(kOpenssl, {"pkey", "-in", (ssl() / key).string(), "-noout"});
    EXPECT_EQ(check.exit_code, 0) << key << ": " << check.err;
  }
  EXPECT_EQ(kivo::testing::mode_of(ssl()), 0700u);

  // The PEM download is the file as a JSON array of byte values.
  const ProgramRun pem = cmd("download_ca_pem", "{}");
  ASSERT_EQ(pem.exit_code, 0);
  std::string expected = "[";
  for (unsigned char c : slurp(ssl() / "rootCA.pem")) {
    if (expected.size() > 1) expected += ",";
    expected += std::to_string(c);
  }
  EXPECT_EQ(pem.out, expected + "]");
}

TEST_F(ProbeSetup, OnboardingCompleteWritesTheMarker) {
  const struct {
    const char* args;
    const char* marker;
  } cases[] = {
      {R"({"language":"pt-BR"})", R"({"language":"pt-BR","version":1})"},
      {R"({"language":"pt_BR"})", R"({"language":"en","version":1})"},
      {"{}", R"({"language":"en","version":1})"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = cmd("onboarding_complete", c.args);
    EXPECT_EQ(run.exit_code, 0) << c.args;
    EXPECT_EQ(run.out, R"({"status":"complete"})") << c.args;
    EXPECT_EQ(slurp(data() / ".onboarding_complete"), c.marker) << c.args;
  }
  const ProgramRun refused = cmd("onboarding_complete", R"({"language":5})");
  EXPECT_EQ(refused.exit_code, 1);
  // A later process has not run the start-up's receipt step, so its flag is still false.
  EXPECT_EQ(cmd("onboarding_status", "{}").out, R"({"complete":false,"language":"en"})");
  EXPECT_EQ(cmd("reset_onboarding", "{}").out, R"({"status":"reset"})");
  EXPECT_FALSE(fs::exists(data() / ".onboarding_complete"));
}

TEST_F(ProbeSetup, SetupStatusWithoutANetwork) {
  const ProgramRun run = run_program("/usr/bin/unshare", {"-n", KIVO_PROBE_PATH, "cmd", "setup_status", "{}"}, {},
                                     {{"KIVO_DATA_DIR", data().string()}});
  if (run.exit_code != 0 && run.out.empty()) GTEST_SKIP() << "no network namespace here: " << run.err;
  EXPECT_EQ(run.out,
            R"({"ca_exists":false,"ca_sha256":null,"cert_exists":false,"cert_ip":null,"current_ip":"127.0.0.1",)"
            R"("field_ingress_ready":false,"http_url":"http://127.0.0.1:7778","https_url":"https://127.0.0.1:7780",)"
            R"("ip_match":false,"needs_regeneration":true,"ssl_enabled":false})");
}

}  // namespace
}  // namespace kivo::setup
