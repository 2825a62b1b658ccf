/*
 * Splits a URL query into decoded name and value pairs, and converts number texts into unsigned
 * integers. The raw text is cut at its separators first and each piece decoded afterwards, so an
 * encoded "&" or "=" stays part of its name or value. No state is kept between calls.
 */
#include "records/query_string.hpp"

#include <limits>

#include "text/hex.hpp"
#include "text/unicode_text.hpp"

namespace kivo::records {

using kivo::text::hex_digit_value;

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_as_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter "A".
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      // Steps over both digits so that output is never decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<QueryPair> decode_query(std::string_view query) {
  std::vector<QueryPair> pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view segment = query.substr(0, amp);
    // Without the npos case, `amp + 1` would wrap to 0 and the loop would never end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (segment.empty()) continue;
    std::size_t eq = segment.find('=');
    std::string_view name = segment.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : segment.substr(eq + 1);
    // Percent-decoding can make any bytes; texts are UTF-8, so what is not becomes U+FFFD, as a
    // browser decodes form data.
    pairs.push_back(QueryPair{text::utf8_with_replacement(percent_decode(name, true)),
                              text::utf8_with_replacement(percent_decode(value, true))});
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
  // A lone "+" has no digits.
  if (i == text.size()) return fail("invalid digit found in string");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, which could wrap. With `n` at 1844674407370955161 a digit 5 still
    // fits, while 6 lowers the bound to 1844674407370955160 and fails.
    if (n > (kMax - d) / 10) return fail("number too large to fit in target type");
    n = n * 10 + d;
  }
  return n;
}

}  // namespace kivo::records
