/*
 * Checks the exact text the JSON writer gives for numbers, strings and nested values, and that the
 * parser turns this text back into an equal value. Tables of literals pin the layouts. A seeded
 * generator then builds random trees, and each tree is written in both layouts, parsed and written
 * again. Since the expected side of that last test comes from the writer itself, the tables are
 * what hold the format in place.
 */
#include "json/json_write.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json/json_parse.hpp"

namespace kivo::json {
namespace {

TEST(FloatFormat, F64Layout) {
  struct Case {
    double value;
    std::string_view expected;
  };
  // Plain decimals run from 0.00001 up to just below 1e16, and values outside that range take an
  // exponent. A whole number in plain form keeps ".0", so it reads back as a float and not as an
  // integer. Doubles near 1234567890123456.7 lie 0.25 apart, so that literal is held as .75 and
  // prints as .8.
  const Case cases[] = {
      {80.0, "80.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.5, "12.5"},
      {-12.5, "-12.5"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {0.0000015, "1.5e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {1e100, "1e100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {0.699999988079071, "0.699999988079071"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.expected) << c.expected;

  std::string appended = "x=";
  // This overload appends and leaves the text already in the string alone.
  format_f64(2.0, appended);
  EXPECT_EQ(appended, "x=2.0");
}

TEST(FloatFormat, F32UsesTheShortestDigitsOfTheFloat) {
  struct Case {
    float value;
    std::string_view expected;
  };
  // The digits must come from the float itself. Widened to double first, 0.7f would print as
  // 0.699999988079071, which is a row of the F64 table.
  const Case cases[] = {
      {0.7f, "0.7"}, {3.0f, "3.0"}, {1e16f, "1e16"}, {1.1e-6f, "1.1e-6"}, {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.expected) << c.expected;
}

TEST(JsonWrite, StringsEscapeOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"\x01", R"("\u0001")"},
      {"\t", R"("\t")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string_view("\0", 1), R"("\u0000")"},
      {"\x1f\x0b", R"("\u001f\u000b")"},
      {"\xC3\xA9/\x7F", "\"\xC3\xA9/\x7F\""},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(c.text, out);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
  auto obj = [](Object::Members m) { return Value(Object::from_members(std::move(m))); };
  struct Case {
    Value value;
    std::string_view compact;
    std::string_view pretty;
  };
  // Pretty output indents by two spaces a level and puts a space after the colon, but empty arrays
  // and objects stay on one line. Members come out in key order: the object given as b, a is
  // written as a, b.
  const Case cases[] = {
      {Value(), "null", "null"},
      {Value(true), "true", "true"},
      {Value(-42), "-42", "-42"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615", "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808", "-9223372036854775808"},
      {Value(80.0), "80.0", "80.0"},
      {Value(Array{}), "[]", "[]"},
      {Value(Object{}), "{}", "{}"},
      {obj({{"k", Value(1)}}), R"({"k":1})", "{\n  \"k\": 1\n}"},
      {obj({{"b", Value(1)}, {"a", Value(Array{})}}), R"({"a":[],"b":1})", "{\n  \"a\": [],\n  \"b\": 1\n}"},
      {Value(Array{Value(1), Value(Array{Value("x"), obj({})}), obj({{"z", Value(Array{Value()})}})}),
       R"([1,["x",{}],{"z":[null]}])",
       "[\n  1,\n  [\n    \"x\",\n    {}\n  ],\n  {\n    \"z\": [\n      null\n    ]\n  }\n]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_compact(c.value), c.compact);
    EXPECT_EQ(write_pretty(c.value), c.pretty);
  }

  std::string out = "prefix ";
  // Both writers append to the same string, so the second must not clear what the first one wrote.
  write_compact(Value(Array{Value(1)}), out);
  write_pretty(Value(Array{}), out);
  EXPECT_EQ(out, "prefix [1][]");
}

// A random value tree covering every kind, number kinds at their limits, raw float bit
// patterns and strings mixing controls, escapes and multi-byte characters.
class ValueGenerator {
 public:
  // The same seed in the same build gives the same trees, so a failing tree can be produced again.
  explicit ValueGenerator(std::uint64_t seed) : rng_(seed) {}

  Value value(int depth) {
    // At depth 0 the draw is 0 to 5, which leaves out the array and object branches and ends the
    // recursion. Starting from 4, containers nest at most four deep.
    switch (pick(depth > 0 ? 8 : 6)) {
      case 0: return Value();
      case 1: return Value(pick(2) == 1);
      case 2: return integer();
      case 3: return floating();
      // Two of the draws lead to a string, so strings come up twice as often as each other kind.
      case 4:
      case 5: return Value(text());
      case 6: {
        Array items;
        for (int i = pick(5); i > 0; --i) items.push_back(value(depth - 1));
        return Value(std::move(items));
      }
      default: {
        Object::Members members;
        // Up to four members are drawn, and text() may repeat a key. The object can then end up
        // with fewer, since from_members merges equal keys.
        for (int i = pick(5); i > 0; --i) members.emplace_back(text(), value(depth - 1));
        return Value(Object::from_members(std::move(members)));
      }
    }
  }

 private:
  // Gives 0 to n - 1, so n must be at least 1 or the distribution gets an empty range.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  Value integer() {
    switch (pick(4)) {
      // Stays within two of the largest unsigned value, and the next case within two of the
      // smallest signed one, where a wrong integer type or a lost digit would show.
      case 0: return Value(std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(pick(3)));
      case 1: return Value(std::numeric_limits<std::int64_t>::min() + pick(3));
      case 2: return Value(static_cast<std::int64_t>(rng_()));
      default: return Value(pick(1000));
    }
  }

  Value floating() {
    for (;;) {
      double d;
      switch (pick(3)) {
        case 0: d = std::bit_cast<double>(rng_()); break;  // the whole range, subnormals too
        case 1: d = std::uniform_real_distribution<double>(-1e6, 1e6)(rng_); break;
        // Gives eighths from -125.0 to 124.875, which a double holds exactly.
        default: d = static_cast<double>(pick(2000) - 1000) / 8; break;  // whole and short values
      }
      // Raw bit patterns can be NaN or infinite, and Value would turn those into null. Drawing
      // again keeps this branch to real numbers.
      if (std::isfinite(d)) return Value(d);
    }
  }

  std::string text() {
    static constexpr std::string_view kPieces[] = {
        "a", "Z", "_", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", std::string_view("\0", 1), "\x7f",
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "plain text of some length",
    };
    std::string s;
    // Joins none to five pieces, so escapes land beside multi-byte characters and an empty string
    // is possible too.
    for (int i = pick(6); i > 0; --i) s += kPieces[static_cast<std::size_t>(pick(static_cast<int>(std::size(kPieces))))];
    return s;
  }

  std::mt19937_64 rng_;
};

TEST(JsonWrite, EveryWrittenValueReadsBackEqual) {
  ValueGenerator gen(20240607);
  for (int i = 0; i < 2000; ++i) {
    Value v = gen.value(4);
    for (bool pretty : {false, true}) {
      std::string text = pretty ? write_pretty(v) : write_compact(v);
      auto back = parse(text);
      // The ASSERT forms end the test at the first bad tree, with its text and the parse error
      // printed.
      ASSERT_TRUE(back) << text << "\n" << back.error().text();
      ASSERT_EQ(*back, v) << text;
      // Equal text as well: catches what == cannot see, such as the sign of a zero.
      ASSERT_EQ(pretty ? write_pretty(*back) : write_compact(*back), text);
    }
  }
}

}  // namespace
}  // namespace kivo::json
