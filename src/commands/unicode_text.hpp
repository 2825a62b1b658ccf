// The Unicode rules that patient texts are checked and searched by: characters are code
// points of the UTF-8 text (never bytes), white space is the White_Space property, control
// characters are U+0000-U+001F and U+007F-U+009F, and lower case is the full lower-case
// mapping with the final-sigma rule, all from ICU's character database (root locale).
//
// A sequence that is not UTF-8 (which JSON text never holds) counts as one code point and is
// never taken for white space or a control character; to_lower_full turns it into U+FFFD.
// Pure functions: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::commands {

bool is_white_space(char32_t c);
bool is_control_character(char32_t c);

// The number of code points.
std::size_t code_point_count(std::string_view text);

// The text without White_Space code points at either end.
std::string_view trim_white_space(std::string_view text);

// True when some code point is a control character; with `allow_line_breaks`, tab (U+0009),
// line feed (U+000A) and carriage return (U+000D) do not count.
bool has_control_character(std::string_view text, bool allow_line_breaks);

// The full lower-case form: "ÅSA" gives "åsa", "İ" gives "i̇" (two code points), and a capital
// sigma that ends a word gives "ς".
std::string to_lower_full(std::string_view text);

}  // namespace kivo::commands
