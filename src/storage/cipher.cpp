/*
 * Seals and opens single buffers through OpenSSL's EVP interface. Sealing lays nonce, ciphertext
 * and tag out in one string; opening cuts the same three pieces out by their fixed sizes and hands
 * the text over only after the tag has been verified. The two directions share no state but a
 * count of open attempts, and a cipher context is freed by its owner however the call ends.
 */
#include "storage/cipher.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/random.hpp"

namespace kivo::storage {
namespace {

// Relaxed order is enough, because the count guards no other data.
std::atomic<std::uint64_t> g_open_attempts{0};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

tl::unexpected<CipherError> cipher_fail(CipherErrorKind kind, std::string text) {
  return tl::unexpected(CipherError{kind, std::move(text)});
}

}  // namespace

Result<std::string, CipherError> seal(const Key& key, std::string_view plaintext) {
  // The EVP calls take int lengths, so this limit keeps the casts below exact. Taking off the 28
  // bytes of overhead also keeps the sealed result within the INT32_MAX that open() accepts.
  if (plaintext.size() > static_cast<std::size_t>(INT32_MAX) - kSealOverhead) {
    return cipher_fail(CipherErrorKind::failure, "plaintext too large to seal");
  }
  // For a 100-byte plaintext this is 128 bytes: nonce at 0-11, ciphertext at 12-111, tag at
  // 112-127.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<std::uint8_t*>(out.data());
  if (auto drawn = platform::random_bytes({nonce, kNonceSize}); !drawn) {
    return cipher_fail(CipherErrorKind::failure, "cannot draw a nonce: " + drawn.error().text());
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded; the tag can be read only after the final call. A failed call stops the
  // chain, so later ones do not run on a half-prepared context.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceSize, &len, bytes(plaintext),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                bytes(out) + kNonceSize + plaintext.size()) == 1;
  if (!ok) return cipher_fail(CipherErrorKind::failure, "AES-256-GCM encryption failed");
  return out;
}

Result<std::string, CipherError> open(const Key& key, std::string_view sealed) {
  // Shorter input has no room for a tag; the cipher would read past the buffer for it.
  if (sealed.size() < kSealOverhead) return cipher_fail(CipherErrorKind::not_authentic, "sealed input too short");
  // seal() never makes anything this long.
  if (sealed.size() > static_cast<std::size_t>(INT32_MAX)) {
    return cipher_fail(CipherErrorKind::not_authentic, "sealed input too long");
  }
  // Counted after both length checks, so input refused there leaves the count unchanged.
  g_open_attempts.fetch_add(1, std::memory_order_relaxed);
  // Cannot wrap, because at least 28 bytes are present. Exactly 28 give an empty text, whose tag
  // is still checked.
  const std::size_t text_size = sealed.size() - kSealOverhead;
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view ciphertext = sealed.substr(kNonceSize, text_size);
  std::string tag(sealed.substr(kNonceSize + text_size));  // the ctrl call takes a mutable pointer
  std::string out(text_size, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const bool set_up =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(ciphertext), static_cast<int>(text_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
  // Only the final step checks the tag: a failure before it is the cipher's, not the data's.
  const bool authentic = set_up && EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &len) == 1;
  if (!authentic) {
    OPENSSL_cleanse(out.data(), out.size());  // unauthenticated output must not linger
    if (!set_up) return cipher_fail(CipherErrorKind::failure, "AES-256-GCM decryption failed");
    return cipher_fail(CipherErrorKind::not_authentic, "authentication failed");
  }
  return out;
}

std::uint64_t open_attempts() { return g_open_attempts.load(std::memory_order_relaxed); }

}  // namespace kivo::storage
