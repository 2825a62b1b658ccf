// The rules every clinical document shares: loading a patient (refusals before any file
// access), reading fields from a record of any shape, escaping, numbers, priority colours and
// the two time stamps.
#include "commands/export/export_fields.hpp"

#include "export_test_env.hpp"
#include "storage/install_key.hpp"
#include "platform/fault.hpp"
#include "json/json_write.hpp"

namespace kivo::commands::clinical {
namespace {

namespace fs = std::filesystem;
using testing::ExportTest;
using testing::parse;

// Escaping has to work in one pass over the original text. Replacing "<" first and "&" afterwards
// would turn "<" into "&lt;" and then into "&amp;lt;".
TEST(EscapeXml, EachSpecialOnceAndNothingElse) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  // The row with the embedded nul gives its length, 8 (3 + 1 + 4), because a string_view made from
  // the bare literal would end at the nul and compare only "nul".
  const Case cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"&lt;", "&amp;lt;"},  // an entity already there is escaped again: the text is text
      {"&amp;&amp;", "&amp;amp;&amp;amp;"},
      {"<<>>", "&lt;&lt;&gt;&gt;"},
      {"Müller — 36.6°C ☤", "Müller — 36.6°C ☤"},
      {"tab\tline\nend", "tab\tline\nend"},
      {std::string_view("nul\0byte", 8), std::string_view("nul\0byte", 8)},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_xml(c.text), c.escaped) << c.text;
}

TEST(NumberRendering, ShortestRoundTripWithoutExponentOrWholeFraction) {
  struct Case {
    std::string_view stored;  // JSON text under "n"
    std::string_view written;
  };
  // Integers pass through a double, which explains the large rows. 9007199254740993 is 2^53 + 1,
  // halfway between two doubles, and rounds to the even one, ...992. 18446744073709551615 becomes
  // 2^64, whose shortest digits that read back are 18446744073709552, padded with zeros to full
  // length. The last four rows are not numbers, not even the quoted "72", and read as 0.
  const Case cases[] = {
      {"72", "72"},
      {"72.0", "72"},
      {"36.6", "36.6"},
      {"98.6", "98.6"},
      {"0.5", "0.5"},
      {"-3", "-3"},
      {"-2.25", "-2.25"},
      {"0", "0"},
      {"0.0", "0"},
      {"0.1", "0.1"},
      {"88.5", "88.5"},
      {"123456789.125", "123456789.125"},
      {"1e16", "10000000000000000"},
      {"1e21", "1000000000000000000000"},
      {"1.5e-7", "0.00000015"},
      {"0.000123", "0.000123"},
      {"18446744073709551615", "18446744073709552000"},
      {"-9223372036854775808", "-9223372036854776000"},
      {"9007199254740993", "9007199254740992"},
      {"\"72\"", "0"},
      {"true", "0"},
      {"null", "0"},
      {"[1]", "0"},
  };
  for (const Case& c : cases) {
    // Doubled braces are literal ones for fmt, and the stored text goes in unquoted: "72.0" gives
    // {"n":72.0}, while the row that carries its own quotes gives a JSON string.
    const json::Value record = parse(fmt::format(R"({{"n":{}}})", c.stored));
    EXPECT_EQ(format_number(number_at(record, "n")), c.written) << c.stored;
  }
  EXPECT_EQ(format_number(number_at(parse("{}"), "n")), "0");
  EXPECT_EQ(format_number(number_at(parse("[72]"), "n")), "0");
}

TEST(FieldReading, WrongTypesAreMissingAndTakeTheDefault) {
  // Each field is wrong or borderline in one way, so a reader that converts between types, such as
  // 1 or "true" to a flag, shows up by name.
  const json::Value record = parse(R"({
    "name": 42, "empty": "", "text": "x", "yes": true, "one": 1, "truthy": "true", "no": false,
    "list": ["a", 1, null, "b", {"c": 1}, ""], "notList": "a, b", "emptyList": [],
    "triage": {"priority": "T1"}, "initialVitals": "fast", "dietaryProfile": null})");
  EXPECT_EQ(text_or(record, "name", "Unknown"), "Unknown");
  EXPECT_EQ(text_or(record, "empty", "Unknown"), "");  // an empty text is a text
  EXPECT_EQ(text_or(record, "text", "Unknown"), "x");
  EXPECT_EQ(text_or(record, "absent", "--"), "--");

  for (std::string_view key : {"yes"}) EXPECT_TRUE(flag_at(record, key)) << key;
  for (std::string_view key : {"one", "truthy", "no", "absent", "text"}) EXPECT_FALSE(flag_at(record, key)) << key;

  // Elements that are not texts are dropped one by one without spoiling the list: of six elements
  // "a", "b" and the empty text remain, in order. The result holds views that own no text, so the
  // record stays in a local variable.
  EXPECT_EQ(text_list_at(record, "list"), (std::vector<std::string_view>{"a", "b", ""}));
  // An empty list and no list are different results: a caller can tell [] from an absent or
  // mistyped field.
  EXPECT_EQ(text_list_at(record, "emptyList"), std::vector<std::string_view>{});
  EXPECT_EQ(text_list_at(record, "notList"), std::nullopt);
  EXPECT_EQ(text_list_at(record, "absent"), std::nullopt);

  // Group and field readers chain without a check in between, because a missing group behaves like
  // one with no fields.
  EXPECT_EQ(text_or(group_at(record, "triage"), "priority", "--"), "T1");
  // A group that is no object, or absent, finds nothing inside.
  for (std::string_view group : {"initialVitals", "dietaryProfile", "absent"}) {
    EXPECT_EQ(number_at(group_at(record, group), "hr"), 0.0) << group;
    EXPECT_EQ(text_or(group_at(record, group), "diet", "Regular"), "Regular") << group;
  }
  // A record that is no object gives every field its default.
  for (std::string_view document : {"[]", "\"PAT-1\"", "null", "7"}) {
    const json::Value odd = parse(document);
    EXPECT_EQ(text_or(odd, "name", "Unknown"), "Unknown") << document;
    EXPECT_EQ(text_list_at(odd, "allergies"), std::nullopt) << document;
  }
}

TEST(PriorityColour, ExactCaseSensitivePriorities) {
  struct Case {
    std::string_view record;
    std::string_view colour;
  };
  // There is neither trimming nor case folding, and the priority counts only inside "triage".
  // Whatever is not exactly T1 to T4 falls to the same fifth colour, #58a6ff.
  const Case cases[] = {
      {R"({"triage":{"priority":"T1"}})", "#e74c3c"},
      {R"({"triage":{"priority":"T2"}})", "#f0a500"},
      {R"({"triage":{"priority":"T3"}})", "#3fb950"},
      {R"({"triage":{"priority":"T4"}})", "#8b949e"},
      {R"({"triage":{"priority":"t2"}})", "#58a6ff"},
      {R"({"triage":{"priority":" T2"}})", "#58a6ff"},
      {R"({"triage":{"priority":"T2 "}})", "#58a6ff"},
      {R"({"triage":{"priority":"T5"}})", "#58a6ff"},
      {R"({"triage":{"priority":"--"}})", "#58a6ff"},
      {R"({"triage":{"priority":1}})", "#58a6ff"},
      {R"({"triage":{}})", "#58a6ff"},
      {R"({"triage":"T1"})", "#58a6ff"},
      {R"({"priority":"T1"})", "#58a6ff"},
      {"{}", "#58a6ff"},
  };
  for (const Case& c : cases) EXPECT_EQ(priority_colour(parse(c.record)), c.colour) << c.record;
}

TEST(Stamps, LocalWallClockInBothForms) {
  struct Case {
    std::string zone;
    std::string_view display;
    std::string_view compact;
  };
  // POSIX zone strings count the offset westwards, so "-05:30" is ahead of UTC: 14:05 becomes
  // 19:35. With "-14" the hour passes midnight, 28:05, and the date moves to the 6th. The compact
  // form keeps the seconds and drops the 250 ms.
  const Case cases[] = {
      {"UTC", "2026-03-05 14:05", "20260305140509"},
      {"<+0530>-05:30", "2026-03-05 19:35", "20260305193509"},
      {"<-10>10", "2026-03-05 04:05", "20260305040509"},
      {"<+14>-14", "2026-03-06 04:05", "20260306040509"},
  };
  for (const Case& c : cases) {
    // Scoped to the loop body, so one zone is undone before the next is set.
    testing::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(display_stamp(testing::fixed_now()), c.display) << c.zone;
    EXPECT_EQ(compact_stamp(testing::fixed_now()), c.compact) << c.zone;
  }
  testing::ScopedTimeZone utc("UTC");
  // Five past two in the afternoon, minutes and hours with their leading zeros.
  using namespace std::chrono;
  // Month, day, hour, minute and second are 1, 2, 3, 4 and 5: all need padding, and two swapped
  // fields would show.
  const platform::SystemTime early(sys_days(year(2026) / January / 2).time_since_epoch() + hours(3) + minutes(4) +
                                   seconds(5));
  EXPECT_EQ(display_stamp(early), "2026-01-02 03:04");
  EXPECT_EQ(compact_stamp(early), "20260102030405");
}

TEST(AsciiDigits, EveryDigitInOrder) {
  // The fraction's digits are kept too, 17 in all; cutting to a length is not this function's
  // work.
  EXPECT_EQ(ascii_digits("2026-03-05T14:05:09.123Z"), "20260305140509123");
  EXPECT_EQ(ascii_digits(""), "");
  EXPECT_EQ(ascii_digits("no digits"), "");
  EXPECT_EQ(ascii_digits("٣ full-width ３ 7"), "7");  // other scripts' digits are not ASCII digits
}

class PatientLoading : public ExportTest {};

TEST_F(PatientLoading, RefusedIdsTouchNoFile) {
  store("PAT-1", testing::kIdOnly);
  std::vector<std::string> touched;
  // Installed after store(), so the record's own writing is not counted. The hook returns 0 and
  // merely notes the path, which lets the operation go ahead.
  platform::ScopedFault watch([&](platform::Op, const fs::path& path) {
    touched.push_back(path.string());
    return 0;
  });
  for (std::string_view id : {"pat-1", "PAT-1/../PAT-1", "PAT-a.b", "PAT- 1", "PAT-1\\x", "PAT", "", "PAT-1.json",
                              "Pat-1", "../PAT-1", "PAT-\xC3\xA9"}) {
    EXPECT_EQ(testing::error_of(load_export_patient(id)), "Invalid patient ID") << id;
  }
  // The prefix counts towards the length: 4 + 125 = 129 characters are refused, while 4 + 124 =
  // 128 below still pass.
  EXPECT_EQ(testing::error_of(load_export_patient("PAT-" + std::string(125, 'A'))), "Invalid patient ID");
  EXPECT_EQ(touched, std::vector<std::string>{});
  // The longest id that passes is looked for.
  EXPECT_EQ(testing::error_of(load_export_patient("PAT-" + std::string(124, 'A'))), "Patient not found");
  // Shows that the hook does see file access; without this, the empty list above would prove
  // nothing.
  EXPECT_FALSE(touched.empty());
}

TEST_F(PatientLoading, MissingUnreadableAndOddRecords) {
  ASSERT_NE(storage::installation_key(), nullptr) << "the key in place: a missing one beside sealed data is never made";
  EXPECT_EQ(testing::error_of(load_export_patient("PAT-")), "Patient not found");
  EXPECT_EQ(testing::error_of(load_export_patient("PAT-2")), "Patient not found");
  // Written as plain bytes, so the file is found but cannot be opened as a sealed record. That is
  // a different error from a missing patient.
  testing::put(file("PAT-3"), "not sealed at all");
  const std::string unreadable = testing::error_of(load_export_patient("PAT-3"));
  EXPECT_TRUE(unreadable.starts_with("Failed to decrypt ")) << unreadable;

  // Whatever JSON value the file holds is the record; nothing else is checked.
  store("PAT-4", "[1,2]");
  auto odd = load_export_patient("PAT-4");
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(json::write_compact(*odd), "[1,2]");
  store("PAT-5", testing::kIdOnly);
  auto plain = load_export_patient("PAT-5");
  ASSERT_TRUE(plain) << plain.error();
  // The file PAT-5 holds the id PAT-1 and loads all the same: the id inside is not compared with
  // the one asked for.
  EXPECT_EQ(json::write_compact(*plain), R"({"id":"PAT-1"})");
}

}  // namespace
}  // namespace kivo::commands::clinical
