#include "records/query_string.hpp"

#include <limits>

namespace kivo::records {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_as_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Percent-decoding can produce any bytes; texts are UTF-8, so each maximal invalid
// subsequence becomes U+FFFD, as a browser decodes form data (a leading byte order mark is
// a character like any other and is kept).
std::string utf8_with_replacement(std::string bytes) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  std::string out;  // only filled once something is replaced; valid input is returned as it is
  bool replaced = false;
  std::size_t copied_to = 0;
  while (i < n) {
    unsigned char c = at(i);
    std::size_t need = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lower = 0xA0;
      if (c == 0xED) upper = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lower = 0x90;
      if (c == 0xF4) upper = 0x8F;
    }
    std::size_t len = 1;  // bytes of a valid sequence, or of the maximal invalid subpart
    bool valid = need > 0;
    for (std::size_t k = 1; valid && k <= need; ++k) {
      if (i + k >= n) {
        valid = false;
        break;
      }
      unsigned char b = at(i + k);
      unsigned char lo = k == 1 ? lower : 0x80;
      unsigned char hi = k == 1 ? upper : 0xBF;
      if (b < lo || b > hi) {
        valid = false;
        break;
      }
      ++len;
    }
    if (valid) {
      i += len;
      continue;
    }
    if (!replaced) {
      out.reserve(n + 8);
      replaced = true;
    }
    out.append(bytes, copied_to, i - copied_to);
    out += "\xEF\xBF\xBD";
    i += len;
    copied_to = i;
  }
  if (!replaced) return bytes;
  out.append(bytes, copied_to, n - copied_to);
  return out;
}

}  // namespace

std::vector<QueryPair> decode_query(std::string_view query) {
  std::vector<QueryPair> pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view segment = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (segment.empty()) continue;
    std::size_t eq = segment.find('=');
    std::string_view name = segment.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : segment.substr(eq + 1);
    pairs.push_back(QueryPair{utf8_with_replacement(percent_decode(name, true)), utf8_with_replacement(percent_decode(value, true))});
  }
  return pairs;
}

std::map<std::string, std::string> read_query_map(std::string_view query) {
  std::map<std::string, std::string> map;
  for (QueryPair& pair : decode_query(query)) map.insert_or_assign(std::move(pair.name), std::move(pair.value));
  return map;
}

Result<std::uint64_t> parse_query_unsigned(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::size_t i = text[0] == '+' ? 1 : 0;
  if (i == text.size()) return fail("invalid digit found in string");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (kMax - d) / 10) return fail("number too large to fit in target type");
    n = n * 10 + d;
  }
  return n;
}

}  // namespace kivo::records
