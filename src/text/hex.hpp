// Hexadecimal digits. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kivo::text {

// The value of one hex digit (either case), or -1 for any other character.
int hex_digit_value(char c);

// Two lower-case digits per byte.
std::string to_hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace kivo::text
