// The pure text work of the router: splitting a request target, matching a raw path against
// the route patterns, and turning a raw path into the name of a front-end file. Nothing here
// touches the network or the disk, so all of it can be fed arbitrary bytes.
//
// Matching reads the path exactly as it came (no percent-decoding, no dot-segment removal, a
// trailing slash kept): the field-session check judges the same text, so a path cannot be
// judged as one route and served by another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::http {

struct TargetParts {
  std::string_view path;   // up to the first "?"; "/" when the target has no path at all
  std::string_view query;  // after the first "?", "" when there is none
};

// Views into `target`, which must outlive them.
TargetParts split_target(std::string_view target);

// Patterns "/a/{id}/b": literal segments and `{name}` parameter segments. A parameter matches
// exactly one non-empty segment; where a literal and a parameter could both take a segment
// the literal is tried first, and the parameter only when the literal leads to no pattern.
// Built once, then read-only: any number of threads may match at once.
class RouteMatcher {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // The id of the pattern's shape (patterns that differ only in parameter names share one),
  // new ids counting from 0; `names` gets the parameter names in order. kNone for a malformed
  // pattern: not starting with "/", or a segment holding "{" or "}" other than a whole
  // `{name}` with a non-empty name.
  std::uint32_t insert(std::string_view pattern, std::vector<std::string>* names = nullptr);

  // The id of the pattern `raw_path` matches, kNone for none; `captures` gets the raw
  // parameter segments in order (views into `raw_path`).
  std::uint32_t match(std::string_view raw_path, std::vector<std::string_view>& captures) const;

  std::uint32_t size() const { return patterns_; }

 private:
  struct Node {
    std::vector<std::pair<std::string, std::uint32_t>> literals;  // segment text, node index
    std::uint32_t parameter = kNone;                              // node index
    std::uint32_t pattern = kNone;                                // id of a pattern ending here
  };
  bool walk(std::uint32_t node, std::string_view rest, std::vector<std::string_view>& captures,
            std::uint32_t& found) const;

  std::vector<Node> nodes_{Node{}};
  std::uint32_t patterns_ = 0;
};

// The file a raw request path names under the front-end folder, as a relative path with "/"
// between its segments ("" for the folder itself), after percent-decoding. Empty and "."
// segments are dropped. None (the path names no file) for a ".." segment, a NUL byte or a "\"
// anywhere after decoding, a "%" not followed by two hexadecimal digits, or a path not
// starting with "/". Whatever it returns never leaves the folder by its text alone; links
// inside the folder are the caller's to check.
std::optional<std::string> static_relative_path(std::string_view raw_path);

// The Content-Type of a front-end file by its extension (case-insensitive);
// "application/octet-stream" for any other.
std::string_view content_type_for(std::string_view file_name);

}  // namespace kivo::http
