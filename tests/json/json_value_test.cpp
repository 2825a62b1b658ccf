/*
 * Pins down how JSON values choose their kind, convert on access and compare, and how objects
 * order and replace their members. The value tests run the accessors over tables of cases and
 * print the case index on a mismatch. The object tests read the keys back in iteration order and
 * look up single members by name. Each test builds its own values, so the tests can run in any
 * order.
 */
#include "json/json_value.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::json {
namespace {

// Keeps iteration order, so comparing the result with a literal vector checks the order of the
// keys as well as which keys are there.
std::vector<std::string> keys_of(const Object& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  return keys;
}

TEST(JsonValue, ConstructorsPickTheKind) {
  struct Case {
    Value value;
    Kind kind;
    std::optional<NumberKind> number_kind;
  };
  // The sign of the value picks the number kind, not the C++ type: int8_t 5 is unsigned_int and
  // int16_t -1 is signed_int. NaN and the infinities have no JSON form and become null.
  const Case cases[] = {
      {Value(), Kind::null, std::nullopt},
      {Value(nullptr), Kind::null, std::nullopt},
      {Value(false), Kind::boolean, std::nullopt},
      {Value(0), Kind::number, NumberKind::unsigned_int},
      {Value(5), Kind::number, NumberKind::unsigned_int},
      {Value(std::int8_t{5}), Kind::number, NumberKind::unsigned_int},
      {Value(-5), Kind::number, NumberKind::signed_int},
      {Value(std::int16_t{-1}), Kind::number, NumberKind::signed_int},
      {Value(5u), Kind::number, NumberKind::unsigned_int},
      {Value(std::numeric_limits<std::uint64_t>::max()), Kind::number, NumberKind::unsigned_int},
      {Value(std::numeric_limits<std::int64_t>::min()), Kind::number, NumberKind::signed_int},
      {Value(0.0), Kind::number, NumberKind::floating},
      {Value(1.5f), Kind::number, NumberKind::floating},
      {Value(std::nan("")), Kind::null, std::nullopt},
      {Value(std::numeric_limits<double>::infinity()), Kind::null, std::nullopt},
      {Value(-std::numeric_limits<double>::infinity()), Kind::null, std::nullopt},
      {Value("text"), Kind::string, std::nullopt},  // not a pointer turned bool
      {Value(std::string_view("v")), Kind::string, std::nullopt},
      {Value(std::string("s")), Kind::string, std::nullopt},
      {Value(Array{}), Kind::array, std::nullopt},
      {Value(Object{}), Kind::object, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].value.kind(), cases[i].kind) << "case " << i;
    EXPECT_EQ(cases[i].value.number_kind(), cases[i].number_kind) << "case " << i;
  }
  // Pointers convert to bool in C++, so an unconstrained bool constructor would take an int* and
  // give a boolean. This stops the build if that becomes possible.
  static_assert(!std::is_constructible_v<Value, int*>);
}

TEST(JsonValue, NumberAccessorsNeverConvertAFloatToAnInteger) {
  struct Case {
    Value value;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
    std::optional<double> f64;
  };
  constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
  // The edge is 2^63 - 1: it fits both integer accessors, while one more fits as_u64 alone. As
  // doubles both rows are 2^63, since 9223372036854775807.0 rounds up to it. A whole float such as
  // 3.0 still gives no integer.
  const Case cases[] = {
      {Value(3), 3, 3u, 3.0},
      {Value(-3), -3, std::nullopt, -3.0},
      {Value(std::uint64_t{i64_max}), i64_max, std::uint64_t{i64_max}, 9223372036854775807.0},
      {Value(std::uint64_t{i64_max} + 1), std::nullopt, std::uint64_t{i64_max} + 1, 9223372036854775808.0},
      {Value(3.0), std::nullopt, std::nullopt, 3.0},
      {Value("3"), std::nullopt, std::nullopt, std::nullopt},
      {Value(true), std::nullopt, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].value.as_i64(), cases[i].i64) << "case " << i;
    EXPECT_EQ(cases[i].value.as_u64(), cases[i].u64) << "case " << i;
    EXPECT_EQ(cases[i].value.as_f64(), cases[i].f64) << "case " << i;
  }
  EXPECT_EQ(Value(true).as_bool(), true);
  EXPECT_EQ(Value(1).as_bool(), std::nullopt);
  // A wrong kind gives a null pointer here and an empty optional from the scalar accessors, so
  // callers must test the result before they dereference it.
  EXPECT_EQ(Value().as_string(), nullptr);
  EXPECT_EQ(Value(Object{}).as_array(), nullptr);
}

TEST(JsonValue, EqualityNeedsTheSameNumberKind) {
  EXPECT_NE(Value(1), Value(1.0));
  // Both sides hold a non-negative integer and so have the kind unsigned_int, whatever integer
  // type they were built from.
  EXPECT_EQ(Value(1), Value(std::uint64_t{1}));
  EXPECT_EQ(Value(1), Value(1L));
  EXPECT_NE(Value(0), Value(false));
  EXPECT_NE(Value(""), Value());
  EXPECT_NE(Value(Array{}), Value(Object{}));
  EXPECT_EQ(Value(Array{Value(1), Value("a")}), Value(Array{Value(1), Value("a")}));
  EXPECT_NE(Value(Array{Value(1)}), Value(Array{Value(1), Value(1)}));
}

TEST(JsonObject, FromMembersSortsByBytesAndKeepsTheLastOfEqualKeys) {
  // Eight members collapse to five: "b" is given 1, 3 and 8 and keeps 8, "a" keeps 7. Bytes must
  // compare as unsigned: B is 0x42, _ is 0x5F, a is 0x61 and the two-byte key starts with 0xC3,
  // which would come first if char were compared as signed.
  Object o = Object::from_members({
      {"b", Value(1)},
      {"a", Value(2)},
      {"b", Value(3)},
      {"_", Value(4)},
      {"B", Value(5)},
      {"\xC3\xA9", Value(6)},
      {"a", Value(7)},
      {"b", Value(8)},
  });
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"B", "_", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(*o.find("a"), Value(7));
  EXPECT_EQ(*o.find("b"), Value(8));

  Object sorted = Object::from_members({{"a", Value(1)}, {"b", Value(2)}});
  EXPECT_EQ(keys_of(sorted), (std::vector<std::string>{"a", "b"}));
  // Input that is already in order still needs its repeats merged, with the later value kept.
  Object adjacent_repeat = Object::from_members({{"a", Value(1)}, {"a", Value(2)}});
  ASSERT_EQ(adjacent_repeat.size(), 1u);
  EXPECT_EQ(*adjacent_repeat.find("a"), Value(2));
}

TEST(JsonObject, SetFindErase) {
  Object o;
  EXPECT_TRUE(o.empty());
  o.set("m", Value(1));
  o.set("c", Value(2));
  o.set("x", Value(3));
  // Setting a key that exists replaces its value and adds no second member, even when the kind
  // changes from number to string.
  o.set("c", Value("replaced"));
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"c", "m", "x"}));
  EXPECT_EQ(*o.find("c"), Value("replaced"));
  // Lookup needs the exact key: case counts, and a longer key that starts with a stored one does
  // not match.
  EXPECT_EQ(o.find("C"), nullptr);
  EXPECT_EQ(o.find("cc"), nullptr);
  EXPECT_FALSE(o.contains(""));

  *o.find("m") = Value(Array{});
  // The pointer from find refers to the member inside the object, so the assignment through it is
  // seen by the next find.
  EXPECT_TRUE(o.find("m")->is_array());

  // The result tells whether a member was removed, so a second erase of the same key gives false.
  EXPECT_TRUE(o.erase("m"));
  EXPECT_FALSE(o.erase("m"));
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"c", "x"}));
  EXPECT_EQ(o, Object::from_members({{"x", Value(3)}, {"c", Value("replaced")}}));
}

}  // namespace
}  // namespace kivo::json
