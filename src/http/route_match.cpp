/*
 * Matches paths against route patterns and derives file names and content types from text alone.
 * Patterns are cut into segments and stored as a tree whose nodes sit in one vector and link by
 * index; a node with a pattern id ends a pattern. Matching walks the raw path down that tree and
 * backtracks where a branch leads nowhere. File names take the other order: the path is decoded
 * first and then cut by the same segment helper.
 */
#include "http/route_match.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kivo::http {
namespace {

// The first segment of `rest` (which starts with "/") and what follows it ("" or "/...").
std::pair<std::string_view, std::string_view> next_segment(std::string_view rest) {
  // Needs text that starts with "/". "/a/b" gives "a" and "/b"; "/a/" gives "a" and "/", which
  // then yields an empty last segment, so a trailing slash stays distinct.
  rest.remove_prefix(1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {rest, std::string_view()};
  return {rest.substr(0, slash), rest.substr(slash)};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" has size 3 and passes with i = 0, "%4" is
    // refused.
    if (i + 2 >= raw.size()) return std::nullopt;
    const int high = hex_value(raw[i + 1]);
    const int low = hex_value(raw[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// Extensions must be written in lower case, because the comparison lowers only the file's side.
// The size must equal the number of rows: a spare entry would be empty and match a name that ends
// in a dot.
constexpr std::array<ContentType, 23> kContentTypes{{
    {"css", "text/css; charset=utf-8"},
    {"gif", "image/gif"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
}};

}  // namespace

TargetParts split_target(std::string_view target) {
  TargetParts parts;
  // Only the first "?" splits: "/a?b?c" has the query "b?c".
  const auto mark = target.find('?');
  parts.path = target.substr(0, mark);
  if (mark != std::string_view::npos) parts.query = target.substr(mark + 1);
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

std::uint32_t RouteMatcher::insert(std::string_view pattern, std::vector<std::string>* names) {
  if (pattern.empty() || pattern.front() != '/') return kNone;
  std::vector<std::string> found_names;
  // Checked whole before any node is made, so a refused pattern leaves the tree unchanged.
  struct Step {
    bool parameter;
    std::string_view text;
  };
  std::vector<Step> steps;
  for (std::string_view rest = pattern; !rest.empty();) {
    auto [segment, after] = next_segment(rest);
    rest = after;
    const bool braces = segment.find_first_of("{}") != std::string_view::npos;
    if (!braces) {
      steps.push_back({false, segment});
      continue;
    }
    // "{}" is too short to hold a name, and "x{id}" does not start with its brace.
    if (segment.size() < 3 || segment.front() != '{' || segment.back() != '}') return kNone;
    const std::string_view name = segment.substr(1, segment.size() - 2);
    // "{a}{b}" passes the check of its two ends with the name "a}{b" and is refused here.
    if (name.find_first_of("{}") != std::string_view::npos) return kNone;
    steps.push_back({true, name});
    found_names.emplace_back(name);
  }

  std::uint32_t node = 0;
  for (const Step& step : steps) {
    if (step.parameter) {
      // A node has one parameter child whatever the name, so "/a/{id}" and "/a/{key}" end at the
      // same node and share an id.
      if (nodes_[node].parameter == kNone) {
        nodes_[node].parameter = static_cast<std::uint32_t>(nodes_.size());
        nodes_.emplace_back();
      }
      node = nodes_[node].parameter;
      continue;
    }
    auto& literals = nodes_[node].literals;
    auto it = std::find_if(literals.begin(), literals.end(), [&](const auto& child) { return child.first == step.text; });
    if (it != literals.end()) {
      node = it->second;
      continue;
    }
    const auto child = static_cast<std::uint32_t>(nodes_.size());
    // The link is stored before nodes_ grows: growth may move the nodes, after which `literals`
    // must not be used. The new node's index is the size taken beforehand.
    nodes_[node].literals.emplace_back(std::string(step.text), child);
    nodes_.emplace_back();
    node = child;
  }
  // A shape inserted again keeps its first id, and patterns_ does not move.
  if (nodes_[node].pattern == kNone) nodes_[node].pattern = patterns_++;
  if (names) *names = std::move(found_names);
  return nodes_[node].pattern;
}

bool RouteMatcher::walk(std::uint32_t node, std::string_view rest, std::vector<std::string_view>& captures,
                        std::uint32_t& found) const {
  const Node& here = nodes_[node];
  if (rest.empty()) {
    // The path may end at a node that is only a step towards longer patterns; its id is kNone and
    // the caller tries its other branch.
    found = here.pattern;
    return found != kNone;
  }
  auto [segment, after] = next_segment(rest);
  for (const auto& [text, child] : here.literals) {
    if (text == segment) {
      if (walk(child, after, captures, found)) return true;
      // insert keeps literal texts unique under a node, so no later sibling can match.
      break;
    }
  }
  // With "/a/b/c" and "/a/{x}/d", the path "/a/b/d" fails below the literal "b", comes back here
  // and matches with "b" captured.
  if (here.parameter != kNone && !segment.empty()) {
    captures.push_back(segment);
    if (walk(here.parameter, after, captures, found)) return true;
    // A failed branch leaves captures as it found them, so they line up with the parameters of the
    // pattern finally matched.
    captures.pop_back();
  }
  return false;
}

std::uint32_t RouteMatcher::match(std::string_view raw_path, std::vector<std::string_view>& captures) const {
  captures.clear();
  std::uint32_t found = kNone;
  if (raw_path.empty() || raw_path.front() != '/') return kNone;
  if (!walk(0, raw_path, captures, found)) {
    captures.clear();
    return kNone;
  }
  return found;
}

std::optional<std::string> static_relative_path(std::string_view raw_path) {
  if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
  // Decoding precedes the checks and the cut, so "/%2e%2e/x" shows its ".." and a "%2F" separates
  // segments like a plain slash.
  auto decoded = percent_decode(raw_path);
  if (!decoded) return std::nullopt;
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) return std::nullopt;
  std::string relative;
  relative.reserve(decoded->size());
  std::string_view rest(*decoded);
  while (!rest.empty()) {
    auto [segment, after] = next_segment(rest);
    rest = after;
    // "/a//./b" becomes "a/b".
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    if (!relative.empty()) relative.push_back('/');
    relative.append(segment);
  }
  return relative;
}

std::string_view content_type_for(std::string_view file_name) {
  // Folders are cut off first, or the dot in "v1.2/readme" would supply an extension.
  const auto slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view extension = file_name.substr(dot + 1);
  auto same = [&](std::string_view known) {
    // Comparing sizes first also keeps std::equal from reading past the end of `extension`.
    return known.size() == extension.size() &&
           std::equal(known.begin(), known.end(), extension.begin(), [](char k, char e) { return k == ascii_lower(e); });
  };
  for (const ContentType& known : kContentTypes) {
    if (same(known.extension)) return known.type;
  }
  return "application/octet-stream";
}

}  // namespace kivo::http
