#include "text/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>

namespace kivo::text {
namespace {

// OpenSSL's block calls take int lengths; large inputs go through in whole groups.
constexpr std::size_t kGroups = 1 << 16;
constexpr std::size_t kEncodeChunk = 3 * kGroups;  // bytes in, 4 * kGroups characters out
constexpr std::size_t kDecodeChunk = 4 * kGroups;  // characters in

const unsigned char* as_bytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

std::string encode_padded(const std::uint8_t* data, std::size_t size) {
  // Written in place; the one extra byte takes the NUL that OpenSSL puts after each block.
  std::string out((size + 2) / 3 * 4 + 1, '\0');
  std::size_t length = 0;
  for (std::size_t at = 0; at < size; at += kEncodeChunk) {
    const std::size_t n = std::min(kEncodeChunk, size - at);
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + length), data + at, static_cast<int>(n));
    length += static_cast<std::size_t>(written);
  }
  out.resize(length);
  return out;
}

// The bytes of a padded standard text as OpenSSL reads it, or nothing when it refuses. OpenSSL
// forgives surrounding white space and counts padding as zero bytes; the callers' re-encoding
// check is what makes the reading strict.
std::optional<std::string> decode_padded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.resize(text.size() / 4 * 3);
  std::size_t filled = 0;
  for (std::size_t at = 0; at < text.size(); at += kDecodeChunk) {
    const std::size_t n = std::min(kDecodeChunk, text.size() - at);
    const int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + filled), as_bytes(text.data() + at),
                                    static_cast<int>(n));
    if (got < 0) return std::nullopt;
    filled += static_cast<std::size_t>(got);
  }
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > filled) return std::nullopt;
  out.resize(filled - padding);
  return out;
}

bool is_url_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode_padded(bytes.data(), bytes.size()); }

std::string base64_encode(std::string_view bytes) { return encode_padded(as_bytes(bytes.data()), bytes.size()); }

Result<std::string> base64_decode(std::string_view text) {
  auto decoded = decode_padded(text);
  if (!decoded || base64_encode(*decoded) != text) return fail("Invalid base64 text");
  return std::move(*decoded);
}

std::string base64url_encode(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

Result<std::string> base64url_decode(std::string_view text) {
  if (!std::all_of(text.begin(), text.end(), is_url_alphabet)) return fail("Invalid base64url text");
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  standard.append((4 - standard.size() % 4) % 4, '=');
  auto decoded = decode_padded(standard);
  // A last character with bits beyond the encoded bytes, or a length no encoder writes
  // (one character past a group), decodes but does not come back the same.
  if (!decoded || base64url_encode(*decoded) != text) return fail("Invalid base64url text");
  return std::move(*decoded);
}

}  // namespace kivo::text
