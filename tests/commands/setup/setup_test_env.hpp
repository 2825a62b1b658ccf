// Fixtures of the setup tests: a data directory of its own, the LAN address pinned to
// loopback through its seam (no test reaches the host's network), the onboarding flag and the
// start-up state fresh, and small OpenSSL readers that print the written certificates as the
// openssl tool does.
#pragma once

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "../../storage/storage_test_env.hpp"
#include "commands/setup/onboarding.hpp"
#include "mesh/lan_address.hpp"
#include "startup/startup_state.hpp"

namespace kivo::setup::testing {

namespace fs = std::filesystem;
using storage::testing::mode_of;
using storage::testing::put;
using storage::testing::slurp;

class SetupTest : public storage::testing::DataDirTest {
 protected:
  SetupTest() { ONBOARDING_COMPLETE.store(false); }
  ~SetupTest() override { ONBOARDING_COMPLETE.store(false); }

  fs::path ssl() const { return data() / "ssl"; }

  mesh::ScopedLanProbeTarget lan_{"127.0.0.1"};
  startup::ScopedStartupState startup_{};
};

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;

inline Cert read_cert(const fs::path& path) {
  const std::string pem = slurp(path);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

template <class Print>
std::string printed(Print print) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  print(bio.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// "CN=..., O=..." in the order the name holds them.
inline std::string name_text(const X509_NAME* name) {
  return printed([name](BIO* bio) { X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB); });
}

inline std::string time_text(const ASN1_TIME* time) {
  return printed([time](BIO* bio) { ASN1_TIME_print(bio, time); });
}

// One extension as `openssl x509 -text` shows it, with "critical: " in front when it is.
inline std::string extension_text(X509* cert, int nid) {
  const int index = X509_get_ext_by_NID(cert, nid, -1);
  if (index < 0) return "absent";
  X509_EXTENSION* ext = X509_get_ext(cert, index);
  return (X509_EXTENSION_get_critical(ext) ? "critical: " : "") +
         printed([ext](BIO* bio) { X509V3_EXT_print(bio, ext, 0, 0); });
}

}  // namespace kivo::setup::testing
