// The Unicode rules texts are checked, cut and searched by: characters are code points of the
// UTF-8 text (never bytes), white space is the White_Space property, control characters are
// U+0000-U+001F and U+007F-U+009F, and lower case is the full lower-case mapping with the
// final-sigma rule, all from ICU's character database (root locale).
//
// An ill-formed sequence is taken in maximal subparts (the longest start of a valid sequence,
// else one byte), as ICU and browsers decode: each counts as one code point, is never white
// space or a control character, and becomes U+FFFD wherever text is made well-formed.
// Pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::text {

// True when every byte belongs to a well-formed UTF-8 sequence (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every maximal ill-formed subpart replaced by U+FFFD; well-formed input comes
// back as it is.
std::string utf8_with_replacement(std::string bytes);

inline constexpr std::int32_t kIllFormed = -1;

// One code point of a text: its value (kIllFormed for an ill-formed subpart) and the bytes
// [begin, end) it takes.
struct CodePoint {
  std::int32_t value;
  std::size_t begin;
  std::size_t end;
};

// The code point that starts at byte `at` (< text.size()).
CodePoint code_point_at(std::string_view text, std::size_t at);

bool is_white_space(char32_t c);
bool is_control_character(char32_t c);

// The number of code points.
std::size_t code_point_count(std::string_view text);

// The first `max_code_points` code points (all of the text when it has no more).
std::string_view cut_to_code_points(std::string_view text, std::size_t max_code_points);

// The longest start of the text within `max_bytes` that does not split a code point.
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes);

// The text without White_Space code points at either end.
std::string_view trim_white_space(std::string_view text);

// True when some code point is a control character; with `allow_line_breaks`, tab (U+0009),
// line feed (U+000A) and carriage return (U+000D) do not count.
bool has_control_character(std::string_view text, bool allow_line_breaks);

// The full lower-case form: "ÅSA" gives "åsa", "İ" gives "i̇" (two code points), and a capital
// sigma that ends a word gives "ς".
std::string to_lower_full(std::string_view text);

}  // namespace kivo::text
