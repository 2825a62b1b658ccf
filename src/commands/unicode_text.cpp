/*
 * Answers questions about UTF-8 text by walking it code point by code point with ICU. Counting,
 * trimming and the control character search share one walker and differ only in the visitor they
 * pass, which returns false to stop early. Lower-casing works on the whole text instead, because
 * its mapping depends on neighbouring letters.
 */
#include "commands/unicode_text.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kivo::commands {
namespace {

// Calls `visit(code_point, begin, end)` for each code point; an ill-formed sequence comes as
// a negative code point, which is neither white space nor a control character.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t begin = i;
    UChar32 c;
    // Moves i past at least one byte even when the sequence is ill-formed, so the loop always
    // ends.
    U8_NEXT(s, i, length, c);
    if (!visit(c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i))) return;
  }
}

}  // namespace

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for_each_code_point(text, [&](UChar32, std::size_t, std::size_t) { return ++count, true; });
  return count;
}

std::string_view trim_white_space(std::string_view text) {
  // These start values are crossed on purpose: if no visible character is met, begin stays above
  // or equal to end and the result is empty. For " a b " the walk leaves begin 1 and end 4, giving
  // "a b"; the inner space changes neither.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for_each_code_point(text, [&](UChar32 c, std::size_t from, std::size_t to) {
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) return true;
    begin = std::min(begin, from);
    end = to;
    return true;
  });
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

bool has_control_character(std::string_view text, bool allow_line_breaks) {
  bool found = false;
  for_each_code_point(text, [&](UChar32 c, std::size_t, std::size_t) {
    if (c < 0 || !is_control_character(static_cast<char32_t>(c))) return true;
    if (allow_line_breaks && (c == '\t' || c == '\n' || c == '\r')) return true;
    found = true;
    return false;
  });
  return found;
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  // Pure ASCII, the empty text included, needs no context rules, so it is mapped byte by byte
  // without the round trip through UTF-16.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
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

}  // namespace kivo::commands
