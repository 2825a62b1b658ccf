// Base64 in its two forms: the standard alphabet with "=" padding (data URLs, certificates)
// and the URL-safe alphabet without padding (credentials carried in links). Both decoders are
// strict: they accept only the one text their encoder would write for the decoded bytes, so a
// credential has exactly one spelling and a changed character can never decode to the same
// bytes. The work is OpenSSL's; only the alphabet mapping and the checks are ours.
// Pure functions: any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kivo::text {

// Standard alphabet ("+", "/"), padded with "=" to a multiple of four characters.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// The bytes of a padded standard text; refuses white space, foreign characters, missing or
// extra padding and non-zero bits after the last byte with "Invalid base64 text".
Result<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_"), no padding.
std::string base64url_encode(std::string_view bytes);
// The bytes of an unpadded URL-safe text; refuses padding, white space, foreign characters
// (also "+" and "/") and non-zero trailing bits with "Invalid base64url text".
Result<std::string> base64url_decode(std::string_view text);

}  // namespace kivo::text
