/*
 * Converts between UTF-8 bytes and code points. split_utf8 lets text::code_point_at find each
 * boundary and copies no bytes, so its result must not outlive the text passed in.
 */
#include "models/tts/utf8_chars.hpp"

#include "text/unicode_text.hpp"

namespace kivo::models::tts {

std::vector<Utf8Char> split_utf8(std::string_view text) {
  std::vector<Utf8Char> chars;
  // A character takes at least one byte, so the byte count is an upper bound.
  chars.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const text::CodePoint cp = text::code_point_at(text, at);
    const char32_t value = cp.value == text::kIllFormed ? kNoCodePoint : static_cast<char32_t>(cp.value);
    chars.push_back({value, text.substr(cp.begin, cp.end - cp.begin)});
    at = cp.end;
  }
  return chars;
}

// Expects a Unicode scalar value and picks the length by its size: U+0283 is below 0x800 and
// becomes the bytes CA 83.
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace kivo::models::tts
