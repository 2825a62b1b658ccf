// A field of a request head as its bytes stand on the wire. The HTTP parser drops white space
// at both ends of every field value; a credential check that must tell "Bearer <token> " from
// "Bearer <token>" reads the field here instead. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::http {

// The end of the head in `bytes` (the offset just past its blank line, CRLF CRLF or LF LF);
// none while the head is not complete.
std::optional<std::size_t> head_end(std::string_view bytes);

// The value of the first field called `name` (ASCII letter case ignored) in the head
// `head`: the bytes after the colon and the blanks that follow it, up to the line's end (its
// CR, or its LF), trailing blanks kept. None when there is no such field.
std::optional<std::string> raw_field_value(std::string_view head, std::string_view name);

}  // namespace kivo::http
