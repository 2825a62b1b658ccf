/*
 * Builds a server-side TLS context from PEM text held in memory. make_tls_context decodes the
 * certificates and the one key, checks that they belong together, and only then creates the
 * context and installs them, so bad input is reported before a context exists. OpenSSL leaves its
 * failure details in a per-thread error queue; helpers here clear it before steps that read it and
 * turn its first entry into the returned message.
 */
#include "http/tls_config.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace kivo::http {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The first error left in OpenSSL's queue, which is then cleared.
std::string openssl_reason(std::string_view fallback) {
  // OpenSSL may have no text for a code, so the fallback covers a null reason as well as an empty
  // queue.
  const unsigned long code = ERR_peek_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  std::string text(reason ? std::string_view(reason) : fallback);
  ERR_clear_error();
  return text;
}

// The BIO reads the caller's bytes in place without a copy, so `text` must outlive it.
BioPtr memory_bio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

struct PemBlock {
  std::string name;
  std::vector<unsigned char> der;
};

// Every PEM block of the text, in order. A block that does not decode fails the whole text.
Result<std::vector<PemBlock>> pem_blocks(std::string_view text, std::string_view what) {
  std::vector<PemBlock> blocks;
  BioPtr bio = memory_bio(text);
  if (!bio) return fail("out of memory");
  // An error left by earlier work on this thread could otherwise be taken for the reason the loop
  // stopped.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &size) != 1) {
      // PEM_read_bio fails both at the end of the text and on a damaged block; only "no start
      // line" means the end. Text without a block therefore yields an empty list, which the caller
      // has to reject.
      const unsigned long code = ERR_peek_last_error();
      const bool at_end = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
      if (code == 0 || at_end) {
        ERR_clear_error();
        break;
      }
      return fail(fmt::format("unreadable PEM block in {}: {}", what, openssl_reason("bad PEM")));
    }
    // Name and bytes are copied before OpenSSL's buffers are freed. The header goes unread, so a
    // key encrypted in the traditional PEM way is not decrypted here.
    blocks.push_back({name, std::vector<unsigned char>(data, data + size)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return blocks;
}

// Names must match exactly: an "EC PARAMETERS" block beside a key is passed over, and an
// "ENCRYPTED PRIVATE KEY" counts as no key.
bool is_key_block(std::string_view name) {
  return name == "PRIVATE KEY" || name == "RSA PRIVATE KEY" || name == "EC PRIVATE KEY";
}

Result<KeyPtr> decode_key(const PemBlock& block) {
  const unsigned char* cursor = block.der.data();
  const long size = static_cast<long>(block.der.size());
  EVP_PKEY* key = nullptr;
  // PKCS#8 data states its own algorithm, while the two older forms need it from the block's name.
  // The last branch relies on is_key_block having let only three names through.
  if (block.name == "PRIVATE KEY") {
    key = d2i_AutoPrivateKey(nullptr, &cursor, size);
  } else if (block.name == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, size);
  } else {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &cursor, size);
  }
  if (!key) return fail("private key does not parse: " + openssl_reason("bad key"));
  return KeyPtr(key);
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* offered,
                unsigned int offered_size, void*) {
  // ALPN's wire form puts a length byte before each name: 2 for "h2", 8 for "http/1.1". Our order
  // decides, so a client offering "http/1.1" then "h2" gets "h2". The array is static because the
  // chosen pointer is used after the callback returns.
  static constexpr unsigned char kOurs[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_size, kOurs, sizeof kOurs, offered, offered_size) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN, HTTP/1.1 by default
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(std::string_view cert_pem,
                                                                    std::string_view key_pem) {
  auto cert_blocks = pem_blocks(cert_pem, "certificate file");
  if (!cert_blocks) return fail(cert_blocks.error());
  std::vector<X509Ptr> chain;
  for (const PemBlock& block : *cert_blocks) {
    // Other kinds of block are skipped, so a file that also holds the key still loads. File order
    // is kept in `chain`.
    if (block.name != "CERTIFICATE") continue;
    const unsigned char* cursor = block.der.data();
    X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(block.der.size()));
    if (!cert) return fail("certificate does not parse: " + openssl_reason("bad certificate"));
    chain.emplace_back(cert);
  }
  if (chain.empty()) return fail("no certificate in certificate file");

  auto key_blocks = pem_blocks(key_pem, "key file");
  if (!key_blocks) return fail(key_blocks.error());
  const PemBlock* key_block = nullptr;
  std::size_t keys = 0;
  for (const PemBlock& block : *key_blocks) {
    if (!is_key_block(block.name)) continue;
    ++keys;
    key_block = &block;
  }
  if (keys == 0) return fail("no private key in key file");
  if (keys > 1) return fail(fmt::format("expected one private key in key file, found {}", keys));
  auto key = decode_key(*key_block);
  if (!key) return fail(key.error());

  ERR_clear_error();
  // The server's own certificate must come first in the file; one that starts with an intermediate
  // fails here.
  if (X509_check_private_key(chain.front().get(), key->get()) != 1) {
    return fail("private key does not match the certificate: " + openssl_reason("key mismatch"));
  }

  std::shared_ptr<boost::asio::ssl::context> context;
  try {
    context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return fail(std::string("TLS context could not be made: ") + e.what());
  }
  SSL_CTX* native = context->native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return fail("TLS versions refused: " + openssl_reason("unsupported"));
  }
  // Clients are not asked for a certificate.
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate(native, chain.front().get()) != 1) {
    return fail("certificate refused: " + openssl_reason("unusable certificate"));
  }
  // Index 0 is already installed as the server's own, so three certificates send 1 and 2 through
  // here. The add1 call takes its own reference, leaving `chain` to free its copies as usual.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(native, chain[i].get()) != 1) {
      return fail("chain certificate refused: " + openssl_reason("unusable certificate"));
    }
  }
  if (SSL_CTX_use_PrivateKey(native, key->get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    return fail("private key refused: " + openssl_reason("unusable key"));
  }
  SSL_CTX_set_alpn_select_cb(native, &select_alpn, nullptr);
  return context;
}

}  // namespace kivo::http
