/*
 * Converts between hex digits and their values; zero-padding keeps two digits per byte, so 0x0A
 * gives "0a" and the text is twice the input's length.
 */
#include "text/hex.hpp"

#include <iterator>

#include <fmt/format.h>

namespace kivo::text {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t byte : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", byte);
  return out;
}

}  // namespace kivo::text
