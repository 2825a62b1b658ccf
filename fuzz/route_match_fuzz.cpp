// Feeds arbitrary bytes as a request target to the router's text work. Aborts when:
// - the target's path and query do not put the target back together;
// - a path matches a pattern that, with the captured segments put in its parameters, does not
//   spell that very path, or a capture is empty or holds a "/";
// - a path that a literal pattern spells exactly is matched to another pattern;
// - a front-end file name holds a NUL, a "\", an empty, "." or ".." segment, or begins with "/";
// - a content type is empty.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/route_match.hpp"

namespace {

using namespace kivo::http;

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Literals beside parameters at the same position, a root, a trailing slash, two names.
constexpr std::array<std::string_view, 14> kPatterns = {
    "/api/patients",
    "/api/patients/{id}",
    "/api/patients/{id}/attachments/{filename}",
    "/api/inventory/{id}",
    "/api/inventory/activity",
    "/api/inventory/locations",
    "/api/inventory/locations/{id}",
    "/api/ward/config",
    "/api/ward/{id}",
    "/ws/{client_id}",
    "/x/b/c",
    "/x/{p}/d",
    "/",
    "/trailing/",
};

struct Table {
  RouteMatcher matcher;
  std::vector<std::string_view> by_id;
  Table() {
    for (std::string_view pattern : kPatterns) {
      const std::uint32_t id = matcher.insert(pattern);
      if (id == RouteMatcher::kNone) die("pattern refused", pattern);
      if (id >= by_id.size()) by_id.resize(id + 1);
      by_id[id] = pattern;
    }
  }
};

std::string spell(std::string_view pattern, const std::vector<std::string_view>& captures) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '{') {
      const std::size_t end = pattern.find('}', i);
      if (next >= captures.size()) die("too few captures for", pattern);
      out.append(captures[next++]);
      i = end + 1;
    } else {
      out.push_back(pattern[i++]);
    }
  }
  if (next != captures.size()) die("too many captures for", pattern);
  return out;
}

void check_target(std::string_view target) {
  const TargetParts parts = split_target(target);
  if (parts.path.empty()) die("empty path", target);
  const auto mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  if (parts.path != (path.empty() ? std::string_view("/") : path)) die("path differs", target);
  if (mark != std::string_view::npos && parts.query != target.substr(mark + 1)) die("query differs", target);
  if (mark == std::string_view::npos && !parts.query.empty()) die("query without ?", target);
}

void check_match(const Table& table, std::string_view path) {
  std::vector<std::string_view> captures;
  const std::uint32_t id = table.matcher.match(path, captures);
  for (std::string_view pattern : kPatterns) {
    if (pattern.find('{') == std::string_view::npos && pattern == path &&
        (id == RouteMatcher::kNone || table.by_id[id] != pattern)) {
      die("literal path taken by another pattern", path);
    }
  }
  if (id == RouteMatcher::kNone) {
    if (!captures.empty()) die("captures without a match", path);
    return;
  }
  if (id >= table.by_id.size()) die("unknown pattern id", path);
  for (std::string_view capture : captures) {
    if (capture.empty() || capture.find('/') != std::string_view::npos) die("bad capture", path);
  }
  if (spell(table.by_id[id], captures) != path) die("match does not spell the path", path);
}

void check_static(std::string_view path) {
  const auto relative = static_relative_path(path);
  if (!relative) return;
  std::string_view rest(*relative);
  if (rest.find('\0') != std::string_view::npos || rest.find('\\') != std::string_view::npos) {
    die("forbidden byte in file name", path);
  }
  if (rest.empty()) return;
  if (rest.front() == '/') die("absolute file name", path);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") die("bad segment in file name", path);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (content_type_for(*relative).empty()) die("empty content type", path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Table table;
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  check_target(target);
  const TargetParts parts = split_target(target);
  check_match(table, parts.path);
  check_static(parts.path);
  return 0;
}
