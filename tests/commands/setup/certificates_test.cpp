// The certificate folder and ensure_certificates: what is written, when it is reused, why it
// is reissued, that every server certificate chains to the root devices already trust, and
// that a failed step names itself and leaves the next call able to finish.
#include "commands/setup/certificates.hpp"

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include "platform/clock.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "json/json_write.hpp"
#include "setup_test_env.hpp"

namespace kivo::setup {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr const char* kSixFiles[] = {"rootCA.pem", "rootCA-key.pem", "cert.pem", "key.pem", "last_ip.txt",
                                     "cert_profile.txt"};

platform::SystemTime at_epoch(std::int64_t seconds) { return platform::SystemTime(std::chrono::seconds(seconds)); }

std::string compact(const Result<json::Value>& result) {
  return result ? json::write_compact(*result) : "error: " + result.error();
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// The certificates verified at a fixed instant, so the expected dates stay literals.
std::string verify_at(X509* root, X509* leaf, platform::SystemTime when) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  X509_STORE_add_cert(store.get(), root);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  X509_STORE_CTX_set_time(ctx.get(), 0, std::chrono::system_clock::to_time_t(when));
  if (X509_verify_cert(ctx.get()) == 1) return "OK";
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

// 2026-03-01T12:00:00Z
const platform::SystemTime kIssuedAt = at_epoch(1772366400);

class Certificates : public SetupTest {
 protected:
  platform::ScopedClock clock_{[this] { return now_; }};
  platform::SystemTime now_ = kIssuedAt;
};

TEST_F(Certificates, AFreshFolderGetsAllSixFilesInTheirFormats) {
  log::Capture capture;
  EXPECT_EQ(compact(ensure_certificates()),
            R"({"action":"regenerated","ip":"127.0.0.1","ready":true,"reason":"No root CA found"})");
  for (const char* name : kSixFiles) EXPECT_TRUE(fs::exists(ssl() / name)) << name;
  EXPECT_EQ(mode_of(ssl()), 0700u);
  EXPECT_EQ(mode_of(ssl() / "rootCA-key.pem"), 0600u);
  EXPECT_EQ(mode_of(ssl() / "key.pem"), 0600u);
  EXPECT_EQ(slurp(ssl() / "last_ip.txt"), "127.0.0.1");
  EXPECT_EQ(slurp(ssl() / "cert_profile.txt"), "2");

  const struct {
    const char* name;
    const char* label;
  } pems[] = {{"rootCA.pem", "CERTIFICATE"}, {"cert.pem", "CERTIFICATE"},
              {"rootCA-key.pem", "PRIVATE KEY"}, {"key.pem", "PRIVATE KEY"}};
  for (const auto& pem : pems) {
    const std::string text = slurp(ssl() / pem.name);
    const std::regex layout(std::string("-----BEGIN ") + pem.label + "-----\r\n([A-Za-z0-9+/=]{64}\r\n)*" +
                            "[A-Za-z0-9+/=]{1,64}\r\n-----END " + pem.label + "-----\r\n");
    EXPECT_TRUE(std::regex_match(text, layout)) << pem.name << ":\n" << text;
  }

  EXPECT_TRUE(capture.contains(log::Level::info, "Generated new root CA"));
  EXPECT_TRUE(capture.contains(log::Level::info, "SSL certs regenerated for 127.0.0.1 (No root CA found)"));
}

TEST_F(Certificates, TheRootFollowsTheFixedProfile) {
  ASSERT_TRUE(ensure_certificates());
  Cert root = read_cert(ssl() / "rootCA.pem");
  ASSERT_TRUE(root);
  EXPECT_EQ(X509_get_version(root.get()), X509_VERSION_3);
  EXPECT_EQ(name_text(X509_get_subject_name(root.get())), "CN = KIVO Medical Local CA, O = Velmora Labs");
  EXPECT_EQ(name_text(X509_get_issuer_name(root.get())), "CN = KIVO Medical Local CA, O = Velmora Labs");
  EXPECT_EQ(time_text(X509_get0_notBefore(root.get())), "Jan  1 00:00:00 2024 GMT");
  EXPECT_EQ(time_text(X509_get0_notAfter(root.get())), "Jan  1 00:00:00 2034 GMT");
  EXPECT_EQ(X509_get_signature_nid(root.get()), NID_ecdsa_with_SHA256);
  EVP_PKEY* key = X509_get0_pubkey(root.get());
  char curve[64] = {};
  ASSERT_TRUE(EVP_PKEY_get_group_name(key, curve, sizeof curve, nullptr));
  EXPECT_STREQ(curve, "prime256v1");
  EXPECT_EQ(X509_get_ext_count(root.get()), 3);
  EXPECT_EQ(extension_text(root.get(), NID_key_usage), "critical: Digital Signature, Certificate Sign, CRL Sign");
  EXPECT_EQ(extension_text(root.get(), NID_basic_constraints), "critical: CA:TRUE");
  EXPECT_NE(extension_text(root.get(), NID_subject_key_identifier), "absent");
  // Serial numbers are positive and at most 20 octets.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(root.get());
  EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);
  EXPECT_LE(ASN1_STRING_length(serial), 20);
}

TEST_F(Certificates, TheServerCertificateNamesTheAddressAndChainsToTheRoot) {
  ASSERT_TRUE(ensure_certificates());
  Cert root = read_cert(ssl() / "rootCA.pem");
  Cert server = read_cert(ssl() / "cert.pem");
  ASSERT_TRUE(root && server);
  EXPECT_EQ(X509_get_version(server.get()), X509_VERSION_3);
  EXPECT_EQ(name_text(X509_get_subject_name(server.get())), "CN = KIVO Triage Server, O = Velmora Labs");
  EXPECT_EQ(name_text(X509_get_issuer_name(server.get())), "CN = KIVO Medical Local CA, O = Velmora Labs");
  // One day before issue, 825 days long: what Apple's systems still accept.
  EXPECT_EQ(time_text(X509_get0_notBefore(server.get())), "Feb 28 12:00:00 2026 GMT");
  EXPECT_EQ(time_text(X509_get0_notAfter(server.get())), "Jun  2 12:00:00 2028 GMT");
  EXPECT_EQ(X509_get_signature_nid(server.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_get_ext_count(server.get()), 4);
  // With the LAN address on loopback, 127.0.0.1 is listed twice.
  EXPECT_EQ(extension_text(server.get(), NID_subject_alt_name),
            "DNS:localhost, IP Address:127.0.0.1, IP Address:127.0.0.1");
  EXPECT_EQ(extension_text(server.get(), NID_key_usage), "critical: Digital Signature");
  EXPECT_EQ(extension_text(server.get(), NID_ext_key_usage), "TLS Web Server Authentication");
  EXPECT_EQ(extension_text(server.get(), NID_basic_constraints), "absent");
  EXPECT_EQ(extension_text(server.get(), NID_subject_key_identifier), "absent");
  const ASN1_OCTET_STRING* authority_id = X509_get0_authority_key_id(server.get());
  const ASN1_OCTET_STRING* root_id = X509_get0_subject_key_id(root.get());
  ASSERT_TRUE(authority_id && root_id);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(authority_id, root_id), 0);
  EXPECT_EQ(verify_at(root.get(), server.get(), kIssuedAt), "OK");
  EXPECT_EQ(verify_at(root.get(), server.get(), kIssuedAt - 24h - 1s), "certificate is not yet valid");
}

TEST_F(Certificates, TheServerCertificateStaysInsideTheRootsSpan) {
  const struct {
    const char* what;
    std::int64_t issued_at;
    const char* not_before;
    const char* not_after;
  } cases[] = {
      {"issued near the root's end", 2001196800 /* 2033-06-01 */, "May 31 00:00:00 2033 GMT",
       "Jan  1 00:00:00 2034 GMT"},
      {"a clock before the root's start", 1685577600 /* 2023-06-01 */, "Jan  1 00:00:00 2024 GMT",
       "Apr  5 00:00:00 2026 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(ssl());
    now_ = at_epoch(c.issued_at);
    ASSERT_TRUE(ensure_certificates());
    Cert server = read_cert(ssl() / "cert.pem");
    ASSERT_TRUE(server);
    EXPECT_EQ(time_text(X509_get0_notBefore(server.get())), c.not_before);
    EXPECT_EQ(time_text(X509_get0_notAfter(server.get())), c.not_after);
  }
}

TEST_F(Certificates, ASecondCallOnTheSameAddressTouchesNothing) {
  ASSERT_TRUE(ensure_certificates());
  std::vector<std::pair<std::string, ino_t>> before;
  for (const char* name : kSixFiles) before.emplace_back(slurp(ssl() / name), inode_of(ssl() / name));
  log::Capture capture;
  EXPECT_EQ(compact(ensure_certificates()), R"({"action":"none","ip":"127.0.0.1","ready":true})");
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(slurp(ssl() / kSixFiles[i]), before[i].first) << kSixFiles[i];
    EXPECT_EQ(inode_of(ssl() / kSixFiles[i]), before[i].second) << kSixFiles[i] << " was replaced";
  }
  EXPECT_FALSE(capture.contains(log::Level::info, "SSL certs regenerated"));
}

// Each case changes a working folder, then the next call answers as the row says.
TEST_F(Certificates, EachChangedFileGivesItsReason) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& ssl)> change;
    const char* reason;  // nullptr: files reused
    bool new_root;
  };
  const Case cases[] = {
      {"another LAN address", [](const fs::path& d) { put(d / "last_ip.txt", "10.1.2.3"); }, "IP changed", false},
      {"no recorded address", [](const fs::path& d) { fs::remove(d / "last_ip.txt"); }, "IP changed", false},
      {"profile 1", [](const fs::path& d) { put(d / "cert_profile.txt", "1"); }, "Certificate profile upgraded", false},
      {"no profile", [](const fs::path& d) { fs::remove(d / "cert_profile.txt"); }, "Certificate profile upgraded",
       false},
      {"no cert.pem", [](const fs::path& d) { fs::remove(d / "cert.pem"); }, "No server cert found", false},
      {"no key.pem", [](const fs::path& d) { fs::remove(d / "key.pem"); }, "IP changed", false},
      {"no rootCA-key.pem", [](const fs::path& d) { fs::remove(d / "rootCA-key.pem"); }, "IP changed", true},
      {"no rootCA.pem", [](const fs::path& d) { fs::remove(d / "rootCA.pem"); }, "No root CA found", true},
      {"cert.pem unreadable as a certificate", [](const fs::path& d) { put(d / "cert.pem", "garbage"); },
       "IP changed", false},
      {"cert.pem valid for ten years (the root itself)",
       [](const fs::path& d) { fs::copy_file(d / "rootCA.pem", d / "cert.pem", fs::copy_options::overwrite_existing); },
       "IP changed", false},
      {"markers with line ends and spaces",
       [](const fs::path& d) {
         put(d / "cert_profile.txt", "2\n");
         put(d / "last_ip.txt", " 127.0.0.1\r\n");
       },
       nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(ssl());
    ASSERT_TRUE(ensure_certificates());
    const std::string root_before = slurp(ssl() / "rootCA.pem");
    const std::string root_key_before = slurp(ssl() / "rootCA-key.pem");
    const std::string cert_before = slurp(ssl() / "cert.pem");
    c.change(ssl());

    const std::string expected =
        c.reason ? std::string(R"({"action":"regenerated","ip":"127.0.0.1","ready":true,"reason":")") + c.reason + "\"}"
                 : std::string(R"({"action":"none","ip":"127.0.0.1","ready":true})");
    EXPECT_EQ(compact(ensure_certificates()), expected);
    EXPECT_EQ(slurp(ssl() / "rootCA.pem") != root_before, c.new_root);
    if (!c.new_root) {
      EXPECT_EQ(slurp(ssl() / "rootCA-key.pem"), root_key_before);
    }
    EXPECT_EQ(slurp(ssl() / "cert.pem") != cert_before, c.reason != nullptr);
    if (c.reason) {
      EXPECT_EQ(slurp(ssl() / "last_ip.txt"), "127.0.0.1");
      EXPECT_EQ(slurp(ssl() / "cert_profile.txt"), "2");
    }
    // Whatever happened, the served certificate chains to the stored root.
    Cert root = read_cert(ssl() / "rootCA.pem");
    Cert server = read_cert(ssl() / "cert.pem");
    ASSERT_TRUE(root && server);
    EXPECT_EQ(verify_at(root.get(), server.get(), kIssuedAt), "OK");
  }
}

TEST_F(Certificates, ACertificateIsRenewedThirtyDaysBeforeItEnds) {
  ASSERT_TRUE(ensure_certificates());  // ends 2028-06-02T12:00:00Z
  const platform::SystemTime thirty_days_before_end = at_epoch(1843560000 - 30 * 86400);
  now_ = thirty_days_before_end - 1s;
  EXPECT_EQ(compact(ensure_certificates()), R"({"action":"none","ip":"127.0.0.1","ready":true})");
  now_ = thirty_days_before_end;
  EXPECT_EQ(compact(ensure_certificates()),
            R"({"action":"regenerated","ip":"127.0.0.1","ready":true,"reason":"IP changed"})");
  Cert server = read_cert(ssl() / "cert.pem");
  EXPECT_EQ(time_text(X509_get0_notAfter(server.get())), "Aug  5 12:00:00 2030 GMT");
}

TEST_F(Certificates, ACorruptRootKeyFailsEveryCallUntilTheRootIsGone) {
  ASSERT_TRUE(ensure_certificates());
  put(ssl() / "rootCA-key.pem", "-----BEGIN PRIVATE KEY-----\r\nnot a key\r\n-----END PRIVATE KEY-----\r\n");
  put(ssl() / "last_ip.txt", "10.1.2.3");
  for (int call = 0; call < 2; ++call) {
    const auto result = ensure_certificates();
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::regex_match(result.error(), std::regex("Failed to load CA key: .+"))) << result.error();
  }
  EXPECT_EQ(slurp(ssl() / "last_ip.txt"), "10.1.2.3");
  fs::remove(ssl() / "rootCA.pem");
  EXPECT_EQ(compact(ensure_certificates()),
            R"({"action":"regenerated","ip":"127.0.0.1","ready":true,"reason":"No root CA found"})");
}

// The n-th whole-file write of a first run fails: its step is named, what was written before
// stays, and the next call completes the folder.
TEST_F(Certificates, AFailedWriteNamesItsFileAndTheNextCallFinishes) {
  struct Case {
    int nth_create;
    const char* prefix;
    const char* file;
  };
  const Case cases[] = {
      {1, "Write CA cert: ", "rootCA.pem"},  {2, "Write CA key: ", "rootCA-key.pem"},
      {3, "Write server cert: ", "cert.pem"}, {4, "Write server key: ", "key.pem"},
      {5, "Write IP: ", "last_ip.txt"},       {6, "Write certificate profile: ", "cert_profile.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(ssl());
    {
      platform::ScopedFault fault(platform::fail_nth(platform::Op::create, c.nth_create, EIO));
      const auto result = ensure_certificates();
      ASSERT_FALSE(result);
      const std::string dir = ssl().string();
      const std::string escaped_dir = std::regex_replace(dir, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
      const std::string escaped_file = std::regex_replace(c.file, std::regex(R"(\.)"), R"(\.)");
      EXPECT_TRUE(std::regex_match(result.error(),
                                   std::regex(std::string(c.prefix) + "Failed to create " + escaped_dir + "/\\." +
                                              escaped_file + "\\.[0-9a-f-]{36}\\.tmp: Input/output error \\(os error 5\\)")))
          << result.error();
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fs::exists(ssl() / kSixFiles[i]), i < c.nth_create - 1) << kSixFiles[i];
    EXPECT_TRUE(storage::testing::temp_files_in(ssl()).empty());
    const auto next = ensure_certificates();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(json::write_compact(*next->as_object()->find("action")), R"("regenerated")");
    Cert root = read_cert(ssl() / "rootCA.pem");
    Cert server = read_cert(ssl() / "cert.pem");
    ASSERT_TRUE(root && server);
    EXPECT_EQ(verify_at(root.get(), server.get(), kIssuedAt), "OK");
  }
}

TEST_F(Certificates, OtherFailuresCarryTheirStepPrefix) {
  ASSERT_TRUE(ensure_certificates());
  auto failing_read_of = [](std::string name) {
    return [name](platform::Op op, const fs::path& path) {
      return op == platform::Op::open_read && path.filename() == name ? EACCES : 0;
    };
  };
  struct Case {
    const char* what;
    platform::FaultHook hook;
    const char* error;
  };
  const Case cases[] = {
      {"reading rootCA.pem", failing_read_of("rootCA.pem"), "Read CA cert: Permission denied (os error 13)"},
      {"reading rootCA-key.pem", failing_read_of("rootCA-key.pem"), "Read CA key: Permission denied (os error 13)"},
      // With the root kept, the first random draw is the rebuilt root's serial, the next
      // the server certificate's.
      {"the rebuilt root's serial", platform::fail_nth(platform::Op::random, 1, EIO),
       "Failed to reconstruct CA: Input/output error (os error 5)"},
      {"the server's serial", platform::fail_nth(platform::Op::random, 2, EIO),
       "Server cert signing failed: Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(ssl() / "last_ip.txt", "10.1.2.3");
    const std::string cert_before = slurp(ssl() / "cert.pem");
    {
      platform::ScopedFault fault(c.hook);
      EXPECT_EQ(compact(ensure_certificates()), std::string("error: ") + c.error);
    }
    EXPECT_EQ(slurp(ssl() / "cert.pem"), cert_before);
  }
  fs::remove_all(ssl());
  platform::ScopedFault fault(platform::fail_nth(platform::Op::random, 1, EIO));
  EXPECT_EQ(compact(ensure_certificates()), "error: CA cert generation failed: Input/output error (os error 5)");
  EXPECT_FALSE(fs::exists(ssl() / "rootCA.pem"));
}

TEST_F(Certificates, RegenerateIssuesANewServerCertificateUnderTheSameRoot) {
  EXPECT_EQ(compact(regenerate_certs()),
            R"({"action":"regenerated","ip":"127.0.0.1","ready":true,"reason":"No root CA found"})");
  const std::string root = slurp(ssl() / "rootCA.pem");
  const std::string root_key = slurp(ssl() / "rootCA-key.pem");
  const std::string cert = slurp(ssl() / "cert.pem");
  const std::string key = slurp(ssl() / "key.pem");
  EXPECT_EQ(compact(regenerate_certs()),
            R"({"action":"regenerated","ip":"127.0.0.1","ready":true,"reason":"IP changed"})");
  EXPECT_EQ(slurp(ssl() / "rootCA.pem"), root);
  EXPECT_EQ(slurp(ssl() / "rootCA-key.pem"), root_key);
  EXPECT_NE(slurp(ssl() / "cert.pem"), cert);
  EXPECT_NE(slurp(ssl() / "key.pem"), key);
  EXPECT_EQ(slurp(ssl() / "last_ip.txt"), "127.0.0.1");
}

// Without the lock, two first runs each make a root, and the server certificate left behind
// can belong to the root that was overwritten.
TEST_F(Certificates, ConcurrentCallsLeaveOneConsistentAuthority) {
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(ssl());
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&results, i] {
        results[i] = compact(i == results.size() - 1 ? regenerate_certs() : ensure_certificates());
      });
    }
    for (auto& thread : threads) thread.join();
    int fresh_roots = 0;
    for (const std::string& result : results) {
      EXPECT_EQ(result.find("error"), std::string::npos) << result;
      if (result.find("No root CA found") != std::string::npos) ++fresh_roots;
    }
    EXPECT_EQ(fresh_roots, 1);
    Cert root = read_cert(ssl() / "rootCA.pem");
    Cert server = read_cert(ssl() / "cert.pem");
    ASSERT_TRUE(root && server);
    EXPECT_EQ(verify_at(root.get(), server.get(), kIssuedAt), "OK");
  }
}

class SslDir : public SetupTest {
 protected:
  SslDir() : cwd_(fs::current_path()) {
    fs::create_directories(root() / "work");
    fs::current_path(root() / "work");
  }
  ~SslDir() override { fs::current_path(cwd_); }

  fs::path cwd_;
};

TEST_F(SslDir, TheDevelopmentFolderNeedsTheSwitch) {
  struct Case {
    const char* what;
    const char* existing;  // made under the temporary root before the call, or nullptr
    std::optional<std::string> dev_ssl;
    bool development;
  };
  const Case cases[] = {
      {"nothing beside the working directory", nullptr, std::nullopt, false},
      {"a dev/ssl folder, no switch", "dev/ssl", std::nullopt, false},
      {"a dev/ssl folder, switch 0", "dev/ssl", "0", false},
      {"a dev/ssl folder, switch 1", "dev/ssl", "1", true},
      {"only a dev folder, switch 1", "dev", "1", true},
      {"switch 1 without a dev folder", nullptr, "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root() / "dev");
    fs::remove_all(ssl());
    if (c.existing) fs::create_directories(root() / c.existing);
    kivo::testing::ScopedEnv env({{"KIVO_DEV_SSL", c.dev_ssl}});
    const fs::path dir = ssl_dir();
    const fs::path expected = c.development ? root() / "dev" / "ssl" : ssl();
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_TRUE(fs::equivalent(dir, expected)) << dir;
    EXPECT_EQ(fs::exists(ssl()), !c.development);
  }
  // A folder this code creates is closed to other accounts.
  fs::remove_all(ssl());
  (void)ssl_dir();
  EXPECT_EQ(mode_of(ssl()), 0700u);
}

}  // namespace
}  // namespace kivo::setup
