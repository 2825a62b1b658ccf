// AES-256-GCM sealing of one buffer, as stored on disk: 12-byte nonce, ciphertext (as long as
// the plaintext), 16-byte tag; no associated data. The key is passed in; the installation key
// and the file layouts live in install_key.hpp. Each call sets up its own cipher context and
// draws its own nonce, so any thread may call at any time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kivo::storage {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;

using Key = std::array<std::uint8_t, kKeySize>;

// Why a seal or an open failed, so that callers can say so: a record that does not open is
// not the same fault as a key that could not be loaded or a random generator that failed.
enum class CipherErrorKind {
  no_key,         // the installation key is unavailable for this run
  not_authentic,  // too short, another marker, altered bytes, or sealed with another key
  failure,        // the cipher (OpenSSL) or the random draw failed; the text says which
};

struct CipherError {
  CipherErrorKind kind;
  std::string text;
};

// nonce || ciphertext || tag, with a fresh nonce from the OS generator. Fails only when the
// generator or the cipher fails (kind failure; the text says which).
Result<std::string, CipherError> seal(const Key& key, std::string_view plaintext);

// The plaintext. Not authentic when the input is shorter than nonce and tag (without ever
// reaching the cipher) or authentication fails; failure when the cipher could not be set up.
Result<std::string, CipherError> open(const Key& key, std::string_view sealed);

// How many inputs have been handed to the cipher for opening in this process. Lets a test
// prove that malformed input is turned away before decryption is even tried.
std::uint64_t open_attempts();

}  // namespace kivo::storage
