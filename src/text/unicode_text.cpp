/*
 * Decodes UTF-8 one code point at a time and builds checking, repair, counting, cutting and
 * trimming on that single walk. code_point_at does the decoding; for_each_code_point moves on by
 * the end offset it returns and lets the visitor stop early. An ill-formed piece still takes at
 * least one byte, so the walk advances over any input. The cut and trim functions return views
 * into the caller's text, which must outlive them.
 */
#include "text/unicode_text.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kivo::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Calls `visit(code_point)` for each code point until it returns false.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = code_point_at(text, i);
    if (!visit(c)) return;
    i = c.end;
  }
}

}  // namespace

CodePoint code_point_at(std::string_view text, std::size_t at) {
  // U8_NEXT reads at most four bytes, so the window keeps its int32 arithmetic safe for any size.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data() + at);
  // U8_NEXT reads its first byte without checking the length, so `at` must be below text.size(). A
  // sequence cut off by the end of the text comes out ill-formed.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - at, 4));
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, length, c);
  return CodePoint{c < 0 ? kIllFormed : c, at, at + static_cast<std::size_t>(i)};
}

bool is_valid_utf8(std::string_view bytes) {
  bool valid = true;
  for_each_code_point(bytes, [&](const CodePoint& c) { return valid = c.value != kIllFormed; });
  return valid;
}

std::string utf8_with_replacement(std::string bytes) {
  if (is_ascii(bytes)) return bytes;
  std::string out;  // only filled once something is replaced
  std::size_t copied_to = 0;
  // Text between replacements is copied in one piece when the next ill-formed part is met. For the
  // bytes 61 FF 62, the visit at offset 1 appends "a" and U+FFFD and sets copied_to to 2; the tail
  // "b" follows after the walk.
  for_each_code_point(bytes, [&](const CodePoint& c) {
    if (c.value != kIllFormed) return true;
    if (out.empty()) out.reserve(bytes.size() + 8);
    out.append(bytes, copied_to, c.begin - copied_to);
    out += kReplacement;
    copied_to = c.end;
    return true;
  });
  // A replacement ends at byte 1 or later, so zero here means nothing was replaced.
  if (copied_to == 0) return bytes;
  out.append(bytes, copied_to);
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for_each_code_point(text, [&](const CodePoint&) { return ++count, true; });
  return count;
}

std::string_view cut_to_code_points(std::string_view text, std::size_t max_code_points) {
  std::size_t count = 0;
  std::size_t end = text.size();
  for_each_code_point(text, [&](const CodePoint& c) {
    if (++count <= max_code_points) return true;
    end = c.begin;
    return false;
  });
  return text.substr(0, end);
}

std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = 0;
  // With "aé" (3 bytes) and a limit of 2, "é" would end at 3, so the cut stays at 1.
  for_each_code_point(text, [&](const CodePoint& c) {
    if (c.end > max_bytes) return false;
    end = c.end;
    return true;
  });
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  // These start crossed over: empty or all-white text never moves them, and the final test then
  // gives an empty view. White space between other characters is kept, since end follows the last
  // one that is not white.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for_each_code_point(text, [&](const CodePoint& c) {
    if (c.value != kIllFormed && is_white_space(static_cast<char32_t>(c.value))) return true;
    begin = std::min(begin, c.begin);
    end = c.end;
    return true;
  });
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

bool has_control_character(std::string_view text, bool allow_line_breaks) {
  bool found = false;
  for_each_code_point(text, [&](const CodePoint& c) {
    if (c.value == kIllFormed || !is_control_character(static_cast<char32_t>(c.value))) return true;
    if (allow_line_breaks && (c.value == '\t' || c.value == '\n' || c.value == '\r')) return true;
    found = true;
    return false;
  });
  return found;
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  // ASCII letters lower the same way under the root locale, so this path skips the trip through
  // UTF-16.
  if (is_ascii(text)) {
    out.reserve(text.size());
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    return out;
  }
  // The root locale: the language-neutral full mapping, with the final-sigma context rule.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace kivo::text
