// Query strings: form-urlencoded decoding, the unsigned rule of `limit`, the key rules of
// the query records, and the map of GET /inference/ws.
#include "records/query_records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/query_string.hpp"
#include "records/record_write.hpp"

namespace kivo::records {
namespace {

// Pairs come back in query order with repeats kept, so a reader can still tell `a=1&a=2` from a
// single `a`. Empty pieces between `&` give no pair, but `=d` gives one with an empty name, and
// only the first `=` divides: `a=b=c` has the value `b=c`.
TEST(QueryDecoding, PairsAsTheFormRulesGiveThem) {
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // In `%%41` the first `%` has no two hex digits after it and stays, then `%41` decodes to `A`,
  // giving `%A`. `%2B` must end as a plus, so turning `+` into a space cannot run on already
  // decoded text. The NUL case needs `std::string(1, '\0')` because a `"\0"` literal would
  // construct an empty string.
  const Case cases[] = {
      {"", {}},
      {"&&", {}},
      {"a=1&b=&c&=d&a=2", {{"a", "1"}, {"b", ""}, {"c", ""}, {"", "d"}, {"a", "2"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"name=caf%C3%A9+2", {{"name", "café 2"}}},
      {"n%61me=%2B%2b", {{"name", "++"}}},
      // A "%" without two hex digits stays as it is.
      {"a=%&b=%4&c=%zz1&d=%%41", {{"a", "%"}, {"b", "%4"}, {"c", "%zz1"}, {"d", "%A"}}},
      // Bytes that are no UTF-8 become U+FFFD, one per maximal invalid part.
      {"a=%FF&b=%C3&c=%E2%82x&d=%ED%A0%80&e=%F0%9F%98%80", {{"a", "\uFFFD"}, {"b", "\uFFFD"}, {"c", "\uFFFDx"},
                                                             {"d", "\uFFFD\uFFFD\uFFFD"}, {"e", "\U0001F600"}}},
      {"a=%00", {{"a", std::string(1, '\0')}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    // Copying into plain pairs lets one comparison cover the whole list, so a missing, extra or
    // reordered pair fails.
    for (auto& p : decode_query(c.query)) got.emplace_back(p.name, p.value);
    EXPECT_EQ(got, c.pairs) << c.query;
  }
}

TEST(QueryDecoding, UnsignedValues) {
  // 18446744073709551615 is 2^64 - 1, the largest value accepted; one more has the same number of
  // digits and overflows. A lone `+` counts as a bad digit, not as empty text, and `-0` is refused
  // although its value is zero.
  const std::pair<std::string, std::string> cases[] = {
      {"0", "0"},
      {"+20", "20"},
      {"007", "7"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "number too large to fit in target type"},
      {"99999999999999999999", "number too large to fit in target type"},
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"-0", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"1 ", "invalid digit found in string"},
      {"1.5", "invalid digit found in string"},
      {"1e3", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
  };
  for (const auto& [text, expected] : cases) {
    auto n = parse_query_unsigned(text);
    EXPECT_EQ(n ? std::to_string(*n) : n.error(), expected) << text;
  }
}

// `T` appears only in the body and cannot be deduced, so each call names its record. Both outcomes
// become one string, with the prefix marking a failure.
template <class T>
std::string read(std::string_view query) {
  auto r = read_query_record<T>(query);
  return r ? record_to_json(*r) : "error: " + r.error().text();
}

TEST(QueryRecords, KeysRepeatsAndRequiredFields) {
  struct Case {
    // Filled while the table is built, which lets one table mix different record types.
    std::string got;
    std::string expected;
  };
  // A raw `+` decodes to a space, so `limit=+20` reaches the number rule as " 20" and fails, while
  // `%2B20` arrives as "+20" and reads as 20. Unknown keys may repeat freely, as `x` does. A bare
  // `status` counts as present with an empty value, which satisfies a required text field but not
  // a number.
  const Case cases[] = {
      {read<HandoffExportParams>(""), "error: missing field `handoff`"},
      {read<HandoffExportParams>("handoff=tok"), R"({"handoff":"tok","lang":null})"},
      {read<HandoffExportParams>("lang=fr&handoff=tok&x=1&x=2"), R"({"handoff":"tok","lang":"fr"})"},
      {read<HandoffExportParams>("handoff=a&lang=fr&lang=de"), "error: duplicate field `lang`"},
      {read<PublicLookupParams>("name=a&name=a"), "error: duplicate field `name`"},
      {read<PublicLookupParams>("Name=a"), R"({"name":null})"},
      {read<MeshQrParams>("role=medic&name=Ana+B"), R"({"name":"Ana B","role":"medic"})"},
      {read<SocketJoinParams>("join=abc.def"), R"({"join":"abc.def"})"},
      {read<PatientStatusParams>("status"), R"({"status":""})"},
      {read<PatientStatusParams>("other=active"), "error: missing field `status`"},
      {read<PatientExportParams>("lang=%20de%20"), R"({"lang":" de "})"},
      {read<WardConfigParams>("id="), R"({"id":""})"},
      {read<WardConfigParams>("ward=1"), R"({"id":null})"},
      {read<ActivityParams>(""), R"({"limit":null})"},
      {read<ActivityParams>("limit=%2B20"), R"({"limit":20})"},
      {read<ActivityParams>("limit=18446744073709551615"), R"({"limit":18446744073709551615})"},
      {read<ActivityParams>("limit=+20"), "error: limit: invalid digit found in string"},
      {read<ActivityParams>("limit=-1"), "error: limit: invalid digit found in string"},
      {read<ActivityParams>("limit=1.5"), "error: limit: invalid digit found in string"},
      {read<ActivityParams>("limit=%201"), "error: limit: invalid digit found in string"},
      {read<ActivityParams>("limit="), "error: limit: cannot parse integer from empty string"},
      {read<ActivityParams>("limit"), "error: limit: cannot parse integer from empty string"},
      {read<ActivityParams>("limit=18446744073709551616"), "error: limit: number too large to fit in target type"},
      {read<ActivityParams>("limit=1&limit=2"), "error: duplicate field `limit`"},
      // The first failure ends the read: a bad value before a repeat.
      {read<ActivityParams>("limit=x&limit=2"), "error: limit: invalid digit found in string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Unlike the record readers, the map accepts a repeated key: `session=a` gives way to `session=b`.
TEST(QueryRecords, InferenceSocketMapKeepsTheLastValue) {
  auto map = read_query_map("session=a&join=j&session=b&&x");
  // The outer parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"join", "j"}, {"session", "b"}, {"x", ""}}));
}

}  // namespace
}  // namespace kivo::records
