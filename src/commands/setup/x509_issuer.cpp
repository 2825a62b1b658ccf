/*
 * Creates and reads the keys and certificates of a small local authority: a self-signed root and
 * the server certificates it signs. A fresh or parsed key goes into one of the two build
 * functions, which fill a blank certificate step by step and sign it last; the PEM functions turn
 * the results into text. The chain holds together through the root's subject name and the hash of
 * its public key. The public functions clear the thread's OpenSSL error queue first, so an error
 * text they return comes from their own calls.
 */
#include "commands/setup/x509_issuer.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/random.hpp"

namespace kivo::setup::x509 {

void KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void CertFree::operator()(X509* cert) const { X509_free(cert); }

namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

using Bio = Owned<BIO, BIO_free_all>;
using Bignum = Owned<BIGNUM, BN_free>;
using BitString = Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using OctetString = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Constraints = Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using AuthorityKeyId = Owned<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using GeneralNames = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using Time = Owned<ASN1_TIME, ASN1_TIME_free>;

// Frees the stack and the objects in it. Freer needs a function of one argument, while the
// pop_free call takes the element destructor as a second.
void free_key_usages(EXTENDED_KEY_USAGE* usages) { sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free); }
using KeyUsages = Owned<EXTENDED_KEY_USAGE, free_key_usages>;

constexpr std::string_view kOrganization = "Velmora Labs";
// Verifiers match a server certificate's issuer name to the root's subject name. Changing this
// name or the organization makes a rebuilt root stop matching the server certificates issued
// before.
constexpr std::string_view kRootName = "KIVO Medical Local CA";
constexpr std::string_view kServerName = "KIVO Triage Server";
constexpr std::time_t kDay = 24 * 60 * 60;

// The most recent OpenSSL error of this thread, or `fallback` when the library queued none.
// The queue is cleared so that a later failure never reports this one.
std::string openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

tl::unexpected<std::string> openssl_failure(std::string_view fallback) { return fail(openssl_error(fallback)); }

// PEM writers emit LF; the files keep CR LF.
std::string with_crlf(std::string_view lf_text) {
  std::string out;
  out.reserve(lf_text.size() + lf_text.size() / 64 + 8);
  for (std::size_t i = 0; i < lf_text.size(); ++i) {
    // A line end that already has its CR is left alone: "a\nb\r\n" becomes "a\r\nb\r\n".
    if (lf_text[i] == '\n' && (i == 0 || lf_text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(lf_text[i]);
  }
  return out;
}

std::string bio_text(BIO* bio) {
  // The pointer refers to the BIO's own buffer, so the text is copied out while the BIO still
  // exists.
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

Bio memory_bio() { return Bio(BIO_new(BIO_s_mem())); }
// The BIO reads straight from `text` without a copy, so the text must outlive it.
Bio reading_bio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// A positive serial of 16 random octets whose leading octet is never zero, so its DER form
// is always 16 octets (RFC 5280 allows up to 20).
Status set_random_serial(X509* cert) {
  std::array<std::uint8_t, 16> raw{};
  if (auto drawn = platform::random_bytes(raw); !drawn) return fail(drawn.error().text());
  // Clearing the top bit keeps the number positive without an extra zero octet in DER, and setting
  // the next bit keeps the octet from being zero: 0x83 becomes 0x43, 0x00 becomes 0x40, and the
  // range is 0x40 to 0x7f.
  raw[0] = static_cast<std::uint8_t>((raw[0] & 0x7f) | 0x40);
  Bignum serial(BN_bin2bn(raw.data(), static_cast<int>(raw.size()), nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert))) {
    return openssl_failure("cannot set the serial number");
  }
  return {};
}

Status set_name(X509_NAME* name, std::string_view common_name) {
  auto add = [name](int nid, std::string_view value) {
    // Position -1 appends and set 0 starts a new name component, so the common name comes first
    // and the organization second.
    return X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!add(NID_commonName, common_name) || !add(NID_organizationName, kOrganization)) {
    return openssl_failure("cannot build the certificate name");
  }
  return {};
}

Status set_validity(X509* cert, std::time_t not_before, std::time_t not_after) {
  if (!ASN1_TIME_set(X509_getm_notBefore(cert), not_before) || !ASN1_TIME_set(X509_getm_notAfter(cert), not_after)) {
    return openssl_failure("cannot set the validity");
  }
  return {};
}

Status add_extension(X509* cert, int nid, void* value, bool critical) {
  // The value is encoded to DER here, so the caller keeps ownership of it. `value` is untyped and
  // must be the structure OpenSSL pairs with `nid`. An extension with the same nid is replaced,
  // not doubled.
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_REPLACE) != 1) {
    return openssl_failure("cannot add a certificate extension");
  }
  return {};
}

// SHA-1 of the subjectPublicKey bit string: the same key always gives the same identifier.
Result<OctetString> key_identifier(const Key& key) {
  X509_PUBKEY* raw_public = nullptr;
  if (X509_PUBKEY_set(&raw_public, key.get()) != 1) return openssl_failure("cannot encode the public key");
  Owned<X509_PUBKEY, X509_PUBKEY_free> public_key(raw_public);
  const unsigned char* bits = nullptr;
  int bits_size = 0;
  // `bits` points into public_key and must be hashed before that goes out of scope. It covers the
  // key octets alone, without the ASN.1 tag, length or unused-bit count.
  if (X509_PUBKEY_get0_param(nullptr, &bits, &bits_size, nullptr, public_key.get()) != 1) {
    return openssl_failure("cannot read the public key");
  }
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(bits, static_cast<std::size_t>(bits_size), digest.data());
  OctetString id(ASN1_OCTET_STRING_new());
  if (!id || !ASN1_OCTET_STRING_set(id.get(), digest.data(), static_cast<int>(digest.size()))) {
    return openssl_failure("cannot build the key identifier");
  }
  return id;
}

Status add_key_usage(X509* cert, std::initializer_list<int> bits) {
  BitString usage(ASN1_BIT_STRING_new());
  if (!usage) return openssl_failure("cannot build the key usage");
  for (int bit : bits) {
    // Bit 0 is the highest bit of the first octet: bits 0, 5 and 6 give 0x80 + 0x04 + 0x02 = 0x86,
    // and bit 0 alone gives 0x80.
    if (!ASN1_BIT_STRING_set_bit(usage.get(), bit, 1)) return openssl_failure("cannot build the key usage");
  }
  return add_extension(cert, NID_key_usage, usage.get(), true);
}

// keyUsage bit numbers (RFC 5280 4.2.1.3).
constexpr int kDigitalSignature = 0;
constexpr int kKeyCertSign = 5;
constexpr int kCrlSign = 6;

Status add_subject_alt_names(X509* cert, const std::vector<std::uint8_t>& ip) {
  GeneralNames names(sk_GENERAL_NAME_new_null());
  if (!names) return openssl_failure("cannot build the subject alternative names");
  // Takes over `value` whatever the outcome: once set0 has run the name owns it, and once pushed
  // the list owns the name. Each failure path frees what has not been handed on, so the calls
  // below never free.
  auto push = [&names](int type, ASN1_STRING* value) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (!name || !value) {
      GENERAL_NAME_free(name);
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(name, type, value);
    if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
      GENERAL_NAME_free(name);
      return false;
    }
    return true;
  };
  auto string_of = [](int type, const void* data, std::size_t size) {
    ASN1_STRING* value = ASN1_STRING_type_new(type);
    if (value && !ASN1_STRING_set(value, data, static_cast<int>(size))) {
      ASN1_STRING_free(value);
      return static_cast<ASN1_STRING*>(nullptr);
    }
    return value;
  };
  constexpr std::string_view kLocalhost = "localhost";
  constexpr std::array<std::uint8_t, 4> kLoopback{127, 0, 0, 1};
  // `ip` must be raw octets, not text. The || stops at the first failure, before the later values
  // are allocated. If `ip` is itself the loopback address, it is listed twice.
  if (!push(GEN_DNS, string_of(V_ASN1_IA5STRING, kLocalhost.data(), kLocalhost.size())) ||
      !push(GEN_IPADD, string_of(V_ASN1_OCTET_STRING, ip.data(), ip.size())) ||
      !push(GEN_IPADD, string_of(V_ASN1_OCTET_STRING, kLoopback.data(), kLoopback.size()))) {
    return openssl_failure("cannot build the subject alternative names");
  }
  // Not critical, since the certificate also carries a subject name; RFC 5280 demands a critical
  // one only when the subject is empty.
  return add_extension(cert, NID_subject_alt_name, names.get(), false);
}

Status sign(X509* cert, const Key& key) {
  // The signature covers the encoded contents, so a field changed after this would make it
  // invalid. X509_sign returns the signature's size on success, not 1.
  if (X509_sign(cert, key.get(), EVP_sha256()) <= 0) return openssl_failure("cannot sign the certificate");
  return {};
}

Result<Cert> new_v3_certificate() {
  Cert cert(X509_new());
  // Extensions exist only in version 3, and a new X509 does not start as one.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return openssl_failure("cannot create a certificate");
  return cert;
}

}  // namespace

Result<Key> generate_key() {
  ERR_clear_error();
  Key key(EVP_EC_gen("P-256"));
  if (!key) return openssl_failure("cannot generate a P-256 key");
  return key;
}

Result<Key> parse_private_key(std::string_view pem) {
  ERR_clear_error();
  Bio in = reading_bio(pem);
  if (!in) return openssl_failure("cannot read the key text");
  Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  if (!key) return openssl_failure("no private key in the PEM text");
  return key;
}

Result<std::string> private_key_pem(const Key& key) {
  ERR_clear_error();
  Bio out = memory_bio();
  if (!out || PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return openssl_failure("cannot write the key as PEM");
  }
  return with_crlf(bio_text(out.get()));
}

Result<std::string> certificate_pem(const Cert& cert) {
  ERR_clear_error();
  Bio out = memory_bio();
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return openssl_failure("cannot write the certificate as PEM");
  return with_crlf(bio_text(out.get()));
}

Result<Cert> build_root(const Key& root_key) {
  ERR_clear_error();
  auto cert = new_v3_certificate();
  if (!cert) return cert;
  X509* x = cert->get();
  auto id = key_identifier(root_key);
  if (!id) return tl::unexpected(id.error());
  Constraints constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return openssl_failure("cannot build the basic constraints");
  constraints->ca = 0xff;  // DER TRUE; no pathLenConstraint

  // Each step runs only while `built` holds success, so the first error is kept and signing is
  // reached only with all fields set.
  Status built = set_random_serial(x);
  if (built) built = set_name(X509_get_subject_name(x), kRootName);
  // Issuer equal to subject makes the certificate its own issuer; the subject must be filled
  // before it is copied.
  if (built && X509_set_issuer_name(x, X509_get_subject_name(x)) != 1) built = openssl_failure("cannot set the issuer");
  if (built) built = set_validity(x, kRootNotBefore, kRootNotAfter);
  if (built && X509_set_pubkey(x, root_key.get()) != 1) built = openssl_failure("cannot set the public key");
  if (built) built = add_key_usage(x, {kDigitalSignature, kKeyCertSign, kCrlSign});
  if (built) built = add_extension(x, NID_basic_constraints, constraints.get(), true);
  if (built) built = add_extension(x, NID_subject_key_identifier, id->get(), false);
  if (built) built = sign(x, root_key);
  if (!built) return tl::unexpected(built.error());
  return cert;
}

Result<Cert> build_server(const Cert& root, const Key& root_key, const Key& server_key,
                          const std::vector<std::uint8_t>& ip, platform::SystemTime issued_at) {
  ERR_clear_error();
  auto cert = new_v3_certificate();
  if (!cert) return cert;
  X509* x = cert->get();
  // Computed from the key rather than read from `root`, so root_key must be the key that `root`
  // was built with; otherwise neither this identifier nor the signature fits the root.
  auto root_id = key_identifier(root_key);
  if (!root_id) return tl::unexpected(root_id.error());
  AuthorityKeyId authority(AUTHORITY_KEYID_new());
  if (!authority) return openssl_failure("cannot build the authority key identifier");
  // release passes the identifier to `authority`, which frees it; keeping it in both would free it
  // twice.
  authority->keyid = root_id->release();
  KeyUsages extended(sk_ASN1_OBJECT_new_null());
  if (!extended || sk_ASN1_OBJECT_push(extended.get(), OBJ_nid2obj(NID_server_auth)) <= 0) {
    return openssl_failure("cannot build the extended key usage");
  }

  const std::time_t issued = std::chrono::system_clock::to_time_t(issued_at);
  // A clock set before the root's start (a flat RTC battery) still gives a certificate
  // inside the root's span; the reuse test replaces it once the clock is right.
  const std::time_t not_before = std::max(issued - kDay, kRootNotBefore);
  // 825 * 86400 = 71280000 seconds. An `issued` of 1735689600 gives not_before 1735603200 and
  // not_after 1806883200; an `issued` of 0 starts at 1704067200 and ends at 1775347200. The root's
  // end cuts the span short once not_before passes 1948406400.
  const std::time_t not_after = std::min<std::time_t>(not_before + kServerMaxDays * kDay, kRootNotAfter);

  Status built = set_random_serial(x);
  // Copied from the root's subject instead of rebuilt from the constants, so it matches whatever
  // name the given root carries.
  if (built && X509_set_issuer_name(x, X509_get_subject_name(root.get())) != 1) {
    built = openssl_failure("cannot set the issuer");
  }
  if (built) built = set_name(X509_get_subject_name(x), kServerName);
  if (built) built = set_validity(x, not_before, not_after);
  if (built && X509_set_pubkey(x, server_key.get()) != 1) built = openssl_failure("cannot set the public key");
  if (built) built = add_subject_alt_names(x, ip);
  if (built) built = add_key_usage(x, {kDigitalSignature});
  if (built) built = add_extension(x, NID_ext_key_usage, extended.get(), false);
  if (built) built = add_extension(x, NID_authority_key_identifier, authority.get(), false);
  if (built) built = sign(x, root_key);
  if (!built) return tl::unexpected(built.error());
  return cert;
}

Result<Validity> certificate_validity(std::string_view pem) {
  ERR_clear_error();
  Bio in = reading_bio(pem);
  Cert cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return openssl_failure("no certificate in the PEM text");
  Time epoch(ASN1_TIME_set(nullptr, 0));
  if (!epoch) return openssl_failure("cannot read the validity");
  auto seconds_since_epoch = [&epoch](const ASN1_TIME* t) -> Result<std::time_t> {
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, epoch.get(), t) != 1) return openssl_failure("cannot read the validity");
    // The difference comes as whole days plus leftover seconds: 2024-01-01 is 19723 days and 0
    // seconds, and 19723 * 86400 = 1704067200. Both parts share a sign, so dates before 1970 add
    // up to negative numbers.
    return static_cast<std::time_t>(days) * kDay + seconds;
  };
  auto not_before = seconds_since_epoch(X509_get0_notBefore(cert.get()));
  if (!not_before) return tl::unexpected(not_before.error());
  auto not_after = seconds_since_epoch(X509_get0_notAfter(cert.get()));
  if (!not_after) return tl::unexpected(not_after.error());
  return Validity{*not_before, *not_after};
}

}  // namespace kivo::setup::x509
