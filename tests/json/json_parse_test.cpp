/*
 * Holds the JSON parser to exact results: tables pair an input with the value it must give or with
 * the full error text, line and column. The refused inputs and the large exponents are also run
 * through TextReader, where skip_value followed by finish must accept and refuse at the same bytes
 * as parse. Other tests fix how numbers are classified, how deep containers may nest, how many
 * values a budget allows, and what becomes of duplicate keys, key order and escapes.
 */
#include "json/json_parse.hpp"
#include "json/json_write.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kivo::json {
namespace {

// Success gives (parsed), so an input that is wrongly accepted shows up as a plain text mismatch
// and error() is not called on a success.
std::string error_text(std::string_view input) {
  auto r = parse(input);
  if (r) return "(parsed)";
  return r.error().text();
}

// depth counts repeats of the opener, not containers: nested(2, "[", "", "]") gives [[]], but an
// opener such as [{"k": opens two containers each time.
std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// The input is an owning string because some are built by nested() and one holds a zero byte. In
// the exponent table, expected is the written value when the number is accepted.
struct ErrorCase {
  std::string input;
  std::string expected;
};

// Which message and which column each rule gives: error() counts the consumed bytes, a
// peeked byte is counted as well.
const ErrorCase kErrorCases[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"\n\n", "EOF while parsing a value at line 3 column 0"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"\"\\", "EOF while parsing a string at line 1 column 2"},
    {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
    {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
    {"\"\\ud800\\", "EOF while parsing a string at line 1 column 8"},
    {"nul", "EOF while parsing a value at line 1 column 3"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+", "EOF while parsing a value at line 1 column 3"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"nulx", "expected ident at line 1 column 4"},
    {"nx", "expected ident at line 1 column 2"},
    {"trUe", "expected ident at line 1 column 3"},
    {"falsy", "expected ident at line 1 column 5"},
    {"x", "expected value at line 1 column 1"},
    {"[,1]", "expected value at line 1 column 2"},
    {"{\"a\":}", "expected value at line 1 column 6"},
    {"+1", "expected value at line 1 column 1"},
    {".5", "expected value at line 1 column 1"},
    {"NaN", "expected value at line 1 column 1"},
    {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"\"\\x\"", "invalid escape at line 1 column 3"},
    {"\"\\U0041\"", "invalid escape at line 1 column 3"},
    {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
    {"01", "invalid number at line 1 column 2"},
    {"-01", "invalid number at line 1 column 3"},
    {"-a", "invalid number at line 1 column 2"},
    {"1.a", "invalid number at line 1 column 3"},
    {"1.e5", "invalid number at line 1 column 3"},
    {"1ex", "invalid number at line 1 column 3"},
    {"1.\n", "invalid number at line 2 column 0"},
    {"1e400", "number out of range at line 1 column 5"},
    {"[-1.5e99999999999999999999]", "number out of range at line 1 column 16"},
    {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
    {"\"ab\xC3\"", "invalid unicode code point at line 1 column 5"},          // truncated sequence
    {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},        // overlong
    {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},    // encoded surrogate
    {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // above U+10FFFF
    {"\"\\n\xFF\"", "invalid unicode code point at line 1 column 5"},        // also after an escape
    {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {std::string("\"\0\"", 3), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
    {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\ud800\\x\"", "unexpected end of hex escape at line 1 column 9"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"[1, ]", "trailing comma at line 1 column 5"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"[1] x", "trailing characters at line 1 column 5"},
    {"1 2", "trailing characters at line 1 column 3"},
    {"{}}", "trailing characters at line 1 column 3"},
    {"[\n1,\n]", "trailing comma at line 3 column 1"},
    {"{\n  \"a\" 1\n}", "expected `:` at line 2 column 7"},
    {"[1,\r\n  2,\r\n  x]", "expected value at line 3 column 3"},
    {nested(128, "[", "", "]"), "recursion limit exceeded at line 1 column 128"},
    {nested(128, "{\"a\":", "1", "}"), "recursion limit exceeded at line 1 column 636"},
};

// The column is where the reader stood, not where the token began. In the last case the opener
// {"a": has 5 bytes, so 127 of them take 635 and the 128th brace is refused at column 636. In
// [-1.5e99999999999999999999] the tenth exponent digit, byte 16, is the one that overflows 32
// bits.
TEST(JsonParse, ErrorsCarryTheirTextAndPosition) {
  for (const auto& c : kErrorCases) {
    EXPECT_EQ(error_text(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(JsonParse, AcceptsAnyKindAtTheTopWithSurroundingWhitespace) {
  struct Case {
    std::string_view input;
    Value expected;
  };
  const Case cases[] = {
      {" null ", Value()},
      {"\ttrue\r\n", Value(true)},
      {"false", Value(false)},
      {" 7 ", Value(7)},
      {"\"s\"", Value("s")},
      {" [ ] ", Value(Array{})},
      {"\n{ }\n", Value(Object{})},
      {"[1, [true, null], {\"k\": \"v\"}]",
       Value(Array{Value(1), Value(Array{Value(true), Value()}), Value(Object::from_members({{"k", Value("v")}}))})},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_TRUE(r) << c.input << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.input;
  }
}

// Integers without a minus are unsigned up to 18446744073709551615 and negative ones signed down
// to -9223372036854775808; one step beyond either end gives a floating number, not an error. -0 is
// floating too, since an integer cannot hold its sign. A value too small for a double becomes
// zero, while one too large, like 1e400, is refused.
TEST(JsonParse, NumbersAreClassifiedWhenRead) {
  struct Case {
    std::string_view input;
    Value expected;
  };
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {"0", Value(std::uint64_t{0})},
      {"-0", Value(-0.0)},
      {"-0.0", Value(-0.0)},
      {"18446744073709551615", Value(u64_max)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-1", Value(std::int64_t{-1})},
      {"-9223372036854775808", Value(i64_min)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"100000000000000000000000", Value(1e23)},
      {"1e-400", Value(0.0)},
      {"-1e-400", Value(-0.0)},
      {"0.0000000000000000000000000000000000000000000001e-300", Value(0.0)},
      {"1e-99999999999999999999999", Value(0.0)},
      {"5e-324", Value(5e-324)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
      {"1.5", Value(1.5)},
      {"1E2", Value(100.0)},
      {"1e+2", Value(100.0)},
      {"2.5E-3", Value(0.0025)},
      {"3.0", Value(3.0)},
      {"0.1", Value(0.1)},
      {"123456789012345678901234567890e-10", Value(12345678901234567890.1234567890)},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_TRUE(r) << c.input << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.input;
    // 0.0 and -0.0 are equal as doubles, so the sign of a zero has to be checked on its own:
    // -1e-400 must give -0.0 and 1e-400 must give 0.0.
    if (auto f = c.expected.as_f64(); f && c.expected.number_kind() == NumberKind::floating) {
      EXPECT_EQ(std::signbit(*r->as_f64()), std::signbit(*f)) << c.input;
    }
  }
}

// An exponent is read as a 32-bit number. Up to 2147483647 the float range decides, at the
// end of the token; the digit that passes it ends the reading of a non-zero value scaled up,
// while zero and a value scaled down read as zero whatever digits follow.
const ErrorCase kExponentCases[] = {
    {"100e777777777777777777777777777", "number out of range at line 1 column 14"},
    {"100e+777777777777777777777777777", "number out of range at line 1 column 15"},
    {"-100e777777777777777777777777777", "number out of range at line 1 column 15"},
    {"1.5E99999999999999999999", "number out of range at line 1 column 14"},
    {"0.001e99999999999", "number out of range at line 1 column 16"},
    {"1e2147483647", "number out of range at line 1 column 12"},
    {"1e2147483648", "number out of range at line 1 column 12"},
    {"1e214748364700", "number out of range at line 1 column 13"},
    {"1e214748364800", "number out of range at line 1 column 12"},
    {"[1,2e99999999999999]", "number out of range at line 1 column 15"},
    {R"({"a":[0.5e12345678901234]})", "number out of range at line 1 column 21"},
    {"[\n  1e99999999999]", "number out of range at line 2 column 14"},
    {"0e999999999999", "0.0"},
    {"-0e999999999999", "-0.0"},
    {"0.0e+99999999999999999999", "0.0"},
    {"-0.000e99999999999", "-0.0"},
    {"0e2147483648", "0.0"},
    {"1e-99999999999999", "0.0"},
    {"-1e-99999999999999", "-0.0"},
    {"1e-2147483647", "0.0"},
    {"1.5e-2147483648", "0.0"},
    {"123456789012345678901234567890e-99999999999", "0.0"},
    // The skipped digits belong to the number: reading goes on after them.
    {"[0e99999999999,1e-99999999999,2]", "[0.0,0.0,2]"},
    {"[0e99999999999x]", "expected `,` or `]` at line 1 column 15"},
    {"1e-99999999999 2", "trailing characters at line 1 column 16"},
};

// The column shows which digit ended the reading. In 1e214748364700 the ten digits 2147483647
// still fit and the next one overflows, at byte 13; in 1e214748364800 the tenth digit already
// passes the limit, at byte 12.
TEST(JsonParse, ExponentBeyond32BitsStopsAtTheDigitThatOverflows) {
  for (const auto& c : kExponentCases) {
    auto r = parse(c.input);
    // An accepted number is compared in its written form, in which -0.0 and 0.0 differ.
    EXPECT_EQ(r ? write_compact(*r) : r.error().text(), c.expected) << c.input;
    // The record readers share the cursor: skipping the value stops at the same byte.
    TextReader reader(c.input);
    std::string scratch;
    auto skipped = reader.skip_value(scratch);
    // skip_value stops behind the value, so finish has to follow to refuse what trails it, as in
    // 1e-99999999999 2; after a failed skip that error is kept. Skipping yields no value to
    // compare, so a success is just (read).
    Result<void, SyntaxError> whole = skipped ? reader.finish() : skipped;
    EXPECT_EQ(whole ? "(read)" : whole.error().text(), r ? "(read)" : c.expected) << c.input;
  }
}

// The 128th open container is refused, for arrays, objects and a mix of both. 63 openers of two
// containers each and the inner [] make 127.
TEST(JsonParse, NestingBudgetAllows127OpenContainers) {
  const std::string ok[] = {
      nested(127, "[", "", "]"),
      nested(127, "{\"a\":", "null", "}"),
      nested(63, "[{\"k\":", "[]", "}]"),
      // The budget is given back on close: siblings may each go 126 deep below the top.
      "[" + nested(126, "[", "", "]") + "," + nested(126, "[", "", "]") + "]",
  };
  for (const auto& text : ok) EXPECT_TRUE(parse(text)) << text.substr(0, 40);
  // 64 pairs make 128 containers: 63 openers of 6 bytes take 378, byte 379 is the 127th container
  // and byte 380 the 128th.
  EXPECT_EQ(error_text(nested(64, "[{\"k\":", "[]", "}]")), "recursion limit exceeded at line 1 column 380");
  // Deep garbage is refused by the budget before anything else looks at it.
  EXPECT_EQ(error_text(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
}

// Each value takes one from the budget as it starts, containers included, keys not. The error's
// column is the first byte of the value that no longer fits: with a budget of 3, the outer array,
// 0 and the inner array use it up and 1 at byte 5 is refused.
TEST(JsonParse, ElementBudgetCountsEveryValueAndStopsWhereItRunsOut) {
  // Seven values: the outer array, 0, the inner array, 1, 2, the object and 3.
  const std::string text = R"([0,[1,2],{"a":3}])";
  struct Case {
    std::size_t budget;
    std::string expected;
  };
  const Case cases[] = {
      {7, "(parsed)"},
      {6, "too many values at line 1 column 15"},
      {3, "too many values at line 1 column 5"},
      {1, "too many values at line 1 column 2"},
      {0, "too many values at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto r = parse(text, c.budget);
    EXPECT_EQ(r ? std::string("(parsed)") : r.error().text(), c.expected) << c.budget;
  }
  // A syntax error before the budget runs out is reported as such.
  EXPECT_EQ(parse("[0,1,", 3).error().text(), "EOF while parsing a value at line 1 column 5");
  // The array, 0 and 1 use up a budget of 3 exactly, but no fourth value starts before the text
  // ends, so a small and a large budget give the same error.
  EXPECT_EQ(parse("[0,1,", 100).error().text(), "EOF while parsing a value at line 1 column 5");
}

// The last value of a replaces the earlier ones whole, even though its kind differs, and the
// object keeps one member for the key.
TEST(JsonParse, LaterDuplicateKeyWins) {
  auto r = parse(R"({"a":1,"b":2,"a":3,"a":{"x":[]}})");
  ASSERT_TRUE(r);
  const Object& o = *r->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(*o.find("a"), Value(Object::from_members({{"x", Value(Array{})}})));
  EXPECT_EQ(*o.find("b"), Value(2));
}

// Keys are ordered as unsigned bytes, whatever their order in the text: Z is 0x5A, _ is 0x5F and a
// is 0x61, while é starts with 0xC3 and so comes after z. A key that begins another, like a and
// aa, comes first.
TEST(JsonParse, MembersAreInByteOrderOfKeys) {
  auto r = parse(R"({"b":0,"a":0,"_x":0,"Z":0,"A":0,"é":0,"z":0,"":0,"aa":0})");
  ASSERT_TRUE(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *r->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "A", "Z", "_x", "a", "aa", "b", "z", "é"}));
}

TEST(JsonParse, StringEscapesAndUnicode) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("a\nb\u0041c")", "a\nbAc"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // Long enough to take the word-at-a-time scan, with the special bytes at odd offsets.
      {"\"0123456789abcdef\xC3\xA9xyz\\n0123456789\"", "0123456789abcdef\xC3\xA9xyz\n0123456789"},
      {"\"\x7F/\"", "\x7F/"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_TRUE(r) << c.input << ": " << r.error().text();
    ASSERT_TRUE(r->is_string());
    EXPECT_EQ(*r->as_string(), c.expected) << c.input;
  }
}

// A later record reader drives the same cursor; skip_value must accept and refuse exactly
// what parse does, at the same positions.
TEST(JsonTextReader, SkipValueAgreesWithParse) {
  // These are accepted inputs, up to 127 nested containers; the refused ones come from the error
  // table, so both outcomes are compared.
  std::vector<std::string> inputs = {
      "null", "[1, {\"a\": [true, \"x\\u00e9\"]}, -0.5e3]", "{\"a\":1,\"a\":2}", nested(127, "[", "", "]"),
  };
  for (const auto& c : kErrorCases) inputs.push_back(c.input);
  for (const auto& input : inputs) {
    TextReader reader(input);
    std::string scratch;
    auto skipped = reader.skip_value(scratch);
    Result<void, SyntaxError> whole = skipped ? reader.finish() : skipped;
    auto parsed = parse(input);
    ASSERT_EQ(whole.has_value(), parsed.has_value()) << input;
    if (!parsed) {
      EXPECT_EQ(whole.error(), parsed.error()) << input;
    }
  }
}

// integer_token tells how the number is written, without fraction or exponent, and kind tells how
// its value is held, so the two can differ: -0 and 99999999999999999999, which is above the
// unsigned 64-bit limit, are integer tokens with a floating kind.
TEST(JsonTextReader, NumberTokenKeepsItsText) {
  struct Case {
    std::string_view input;
    bool integer_token;
    NumberKind kind;
  };
  const Case cases[] = {
      {"0", true, NumberKind::unsigned_int},
      {"-0", true, NumberKind::floating},
      {"-7", true, NumberKind::signed_int},
      {"99999999999999999999", true, NumberKind::floating},
      {"1.0", false, NumberKind::floating},
      {"1e2", false, NumberKind::floating},
  };
  for (const auto& c : cases) {
    TextReader reader(c.input);
    auto token = reader.parse_number();
    ASSERT_TRUE(token) << c.input;
    EXPECT_EQ(token->text, c.input);
    EXPECT_EQ(token->integer_token, c.integer_token) << c.input;
    EXPECT_EQ(token->kind, c.kind) << c.input;
    EXPECT_TRUE(reader.at_end());
  }
}

TEST(JsonTextReader, PositionsCountBytesOfTheCurrentLine) {
  struct Case {
    std::string_view input;
    std::size_t index, line, column;
  };
  const Case cases[] = {
      {"", 0, 1, 0},      {"abc", 2, 1, 2},        {"a\nb", 1, 1, 1}, {"a\nb", 2, 2, 0},
      {"a\nbc", 4, 2, 2}, {"\n\n\nxyz", 5, 4, 2}, {"a\r\nb", 3, 2, 0}, {"ab", 9, 1, 2},
  };
  for (const auto& c : cases) {
    Position p = position_at(c.input, c.index);
    EXPECT_EQ(p.line, c.line) << c.input << " @" << c.index;
    EXPECT_EQ(p.column, c.column) << c.input << " @" << c.index;
  }
}

}  // namespace
}  // namespace kivo::json
