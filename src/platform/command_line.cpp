/*
 * Splits a line in two passes over one index: the program path first, then the arguments, where
 * backslashes before a quote count.
 */
#include "platform/command_line.hpp"

namespace kivo::platform {
namespace {

bool is_separator(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> split_command_line(std::string_view line, std::string_view own_path) {
  line = line.substr(0, line.find('\0'));
  if (line.empty()) return {std::string(own_path)};

  std::vector<std::string> args;
  std::size_t at = 0;
  std::string current;
  bool quoted = false;
  for (; at < line.size() && (quoted || !is_separator(line[at])); ++at) {
    if (line[at] == '"') {
      quoted = !quoted;
    } else {
      current += line[at];
    }
  }
  args.push_back(std::move(current));

  current.clear();
  quoted = false;
  // Tells an empty quoted argument, which is kept, from a mere run of blanks.
  bool begun = false;
  while (at < line.size()) {
    const char c = line[at];
    if (!quoted && is_separator(c)) {
      if (begun) args.push_back(std::move(current));
      current.clear();
      begun = false;
      ++at;
      continue;
    }
    begun = true;
    if (c == '\\') {
      std::size_t run = 0;
      while (at < line.size() && line[at] == '\\') ++run, ++at;
      // Three backslashes and a quote give one backslash and a literal quote; two give one
      // backslash and leave the quote for the branch below, which changes the quoting.
      if (at < line.size() && line[at] == '"') {
        current.append(run / 2, '\\');
        if (run % 2 == 1) {
          current += '"';
          ++at;
        }
      } else {
        current.append(run, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (!quoted) {
        quoted = true;
      } else if (at + 1 < line.size() && line[at + 1] == '"') {
        // Quoting stays on: "a""b" is the single argument a"b.
        current += '"';
        ++at;
      } else {
        quoted = false;
      }
      ++at;
      continue;
    }
    current += c;
    ++at;
  }
  // The end of the line also closes an argument whose quote was left open.
  if (begun) args.push_back(std::move(current));
  return args;
}

}  // namespace kivo::platform
