// The local authority's two certificate profiles, built with OpenSSL's X.509 API: ECDSA
// P-256 keys, version 3 certificates signed with ecdsa-with-SHA256, PEM text with 64-column
// base64 lines and CR LF line ends (keys as unencrypted PKCS#8). Key identifiers are the
// SHA-1 of the public key's bit string (RFC 5280, method 1), so a root rebuilt from its
// stored key has the subjectKeyIdentifier that every server certificate it issued points to.
//
// Every failure is the OpenSSL error text (or, for a failed random draw, the system's), so
// callers put their own step prefix in front. Pure apart from the random serial numbers;
// any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "platform/clock.hpp"
#include "platform/result.hpp"

namespace kivo::setup::x509 {

struct KeyFree {
  void operator()(EVP_PKEY* key) const;
};
struct CertFree {
  void operator()(X509* cert) const;
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The root's fixed validity: 2024-01-01 00:00:00 UTC to 2034-01-01 00:00:00 UTC.
inline constexpr std::time_t kRootNotBefore = 1704067200;
inline constexpr std::time_t kRootNotAfter = 2019686400;
// Apple's systems refuse TLS server certificates valid for longer than this.
inline constexpr std::int64_t kServerMaxDays = 825;

Result<Key> generate_key();
Result<Key> parse_private_key(std::string_view pem);
Result<std::string> private_key_pem(const Key& key);

// The self-signed root "KIVO Medical Local CA" / "Velmora Labs" for the key.
Result<Cert> build_root(const Key& root_key);

// The server certificate "KIVO Triage Server" / "Velmora Labs" for `ip` (the raw 4 or 16
// address bytes), issued by `root`: valid from one day before `issued_at` for 825 days,
// kept inside the root's own span.
Result<Cert> build_server(const Cert& root, const Key& root_key, const Key& server_key,
                          const std::vector<std::uint8_t>& ip, platform::SystemTime issued_at);

Result<std::string> certificate_pem(const Cert& cert);

struct Validity {
  std::time_t not_before = 0;
  std::time_t not_after = 0;
};

// The validity of the first certificate in the PEM text.
Result<Validity> certificate_validity(std::string_view pem);

}  // namespace kivo::setup::x509
