#include "http/raw_head.hpp"

namespace kivo::http {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::size_t> head_end(std::string_view bytes) {
  // Blank lines before the request line are skipped by the parser; the head ends at the first
  // empty line after a line with content.
  std::size_t at = 0;
  while (at < bytes.size() && (bytes[at] == '\r' || bytes[at] == '\n')) ++at;
  for (;;) {
    const std::size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos) return std::nullopt;
    const std::size_t next = lf + 1;
    if (next < bytes.size() && bytes[next] == '\n') return next + 1;
    if (next + 1 < bytes.size() && bytes[next] == '\r' && bytes[next + 1] == '\n') return next + 2;
    if (next >= bytes.size() || (bytes[next] == '\r' && next + 1 >= bytes.size())) return std::nullopt;
    at = next;
  }
}

std::optional<std::string> raw_field_value(std::string_view head, std::string_view name) {
  std::size_t at = head.find('\n');  // past the request line
  if (at == std::string_view::npos) return std::nullopt;
  ++at;
  while (at < head.size()) {
    std::size_t lf = head.find('\n', at);
    if (lf == std::string_view::npos) lf = head.size();
    std::string_view line = head.substr(at, lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the blank line that ends the head
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && same_name(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      return std::string(value);
    }
    at = lf + 1;
  }
  return std::nullopt;
}

}  // namespace kivo::http
