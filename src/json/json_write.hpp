// Writing a Value as JSON text. Objects come out in their key order; strings as UTF-8 with
// only the quote, the backslash and U+0000-U+001F escaped. Compact has no whitespace at all
// (replies); pretty puts each member and element on its own line with two spaces per level,
// ": " after keys and no final line feed (store files). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "json/float_format.hpp"
#include "json/json_value.hpp"

namespace kivo::json {

std::string write_compact(const Value& value);
void write_compact(const Value& value, std::string& out);  // appends

std::string write_pretty(const Value& value);
void write_pretty(const Value& value, std::string& out);  // appends

// Appends `text` between double quotes, escaped. The bytes are taken as they are.
void write_string(std::string_view text, std::string& out);

}  // namespace kivo::json
