// AES-256-GCM sealing of one buffer, as stored on disk: 12-byte nonce, ciphertext (as long as
// the plaintext), 16-byte tag; no associated data. The key is passed in; the installation key
// and the file layouts live in install_key.hpp. Each call sets up its own cipher context and
// draws its own nonce, so any thread may call at any time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kivo::storage {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;

using Key = std::array<std::uint8_t, kKeySize>;

// nonce || ciphertext || tag, with a fresh nonce from the OS generator. Fails only when the
// generator or the cipher fails (the text says which).
Result<std::string> seal(const Key& key, std::string_view plaintext);

// The plaintext, or nothing when the input is shorter than nonce and tag (without ever
// reaching the cipher) or authentication fails.
std::optional<std::string> open(const Key& key, std::string_view sealed);

// How many inputs have been handed to the cipher for opening in this process. Lets a test
// prove that malformed input is turned away before decryption is even tried.
std::uint64_t open_attempts();

}  // namespace kivo::storage
