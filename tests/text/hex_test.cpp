// Hex digits read in either case and written in lower case.
#include "text/hex.hpp"

#include <array>

#include <gtest/gtest.h>

namespace kivo::text {
namespace {

TEST(Hex, DigitValues) {
  struct Case {
    char c;
    int value;
  };
  const Case cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}};
  for (const auto& c : cases) EXPECT_EQ(hex_digit_value(c.c), c.value) << c.c;
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  const std::array<std::uint8_t, 5> bytes{0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(to_hex_lower(bytes), "000fa0ff5c");
  EXPECT_EQ(to_hex_lower({}), "");
}

}  // namespace
}  // namespace kivo::text
