// A command line written as one text, split into its arguments by the convention the
// installer's registered uninstall command was written for: a quoted program path without
// escapes, then arguments where double quotes group and backslashes escape only quotes.
// Used for the registered uninstall command; the installer's own arguments come already split.
// Pure: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

// The arguments of `line`, the program path first. An empty line (or one that starts with
// NUL) gives `own_path` alone; a NUL ends the line. Rules:
//  - the program path ends at the first space or tab outside quotes; a double quote toggles
//    quoting and is dropped; backslashes are literal;
//  - later arguments are separated by runs of spaces and tabs outside quotes;
//  - n backslashes before a double quote give n/2 backslashes, and for odd n a literal quote;
//    backslashes before anything else are literal;
//  - a double quote outside quotes starts quoting; inside, a doubled quote is one literal
//    quote and a single one ends quoting; quotes are dropped;
//  - an argument that was begun is kept even when empty ("" gives one empty argument).
std::vector<std::string> split_command_line(std::string_view line, std::string_view own_path = {});

}  // namespace kivo::platform
