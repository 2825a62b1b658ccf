// The record checks in their fixed order with their fixed texts, the id and attachment-name
// rules that guard every path, and the triage sort key.
#include "commands/patient_validation.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "patient_test_env.hpp"

namespace kivo::commands {
namespace {

using testing::parse;
using testing::record_of;

// Feeds tables of inputs to the record validator, the range check, the id and attachment-name
// rules, the triage rank and the status tests, and compares each answer with a fixed one. Record
// cases are fragments of JSON spliced in after an id and read through record_of, so the validator
// gets a typed record built the way a stored one is. The exact error texts are part of what is
// checked, and cases with two faults pin down which check answers first. Apart from the record
// cases, which run as separate parameterized tests, the tables are looped over inside one test.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

struct RecordCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits and underscores.
  std::string label;
  // Starts with its own comma, since it is pasted directly behind the id. An empty text leaves a
  // record with the id alone.
  std::string record_json;  // members after "id"
  std::string error;        // empty: passes
};

// GoogleTest finds this by argument type and prints the label in place of the object, which keeps
// 5000-character inputs out of the output.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.label; }

class RecordCheck : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordCheck, GivesTheFirstFailingText) {
  const RecordCase& c = GetParam();
  // With kName this gives {"id":"PAT-1","name":"Ana"}. If a fragment is malformed, record_of
  // reports it and hands back a default record, so the test fails at the parse as well.
  const auto record = record_of("{\"id\":\"PAT-1\"" + c.record_json + "}");
  const auto valid = validate_patient_record(record);
  if (c.error.empty()) {
    // The streamed text is evaluated when the expectation fails, so error() is not asked of a
    // success.
    EXPECT_TRUE(valid) << valid.error();
  } else {
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error(), c.error);
  }
}

// The name check runs before the others, so a case about another field needs a good name, or it
// would get "Name is required." instead.
const std::string kName = R"(,"name":"Ana")";

INSTANTIATE_TEST_SUITE_P(
    Fields, RecordCheck,
    ::testing::Values(
        RecordCase{"minimal", kName, ""},
        RecordCase{"blank_name", R"(,"name":" \t\u3000")", "Name is required."},
        RecordCase{"absent_name", "", "Name is required."},
        RecordCase{"name_200_two_byte_chars", ",\"name\":\"" + repeat("é", 200) + "\"", ""},
        RecordCase{"name_201_chars", ",\"name\":\"" + repeat("é", 201) + "\"", "Name must be 200 characters or fewer."},
        RecordCase{"name_counted_after_trim", ",\"name\":\"" + repeat(" ", 250) + "Ana\"", ""},
        RecordCase{"tab_in_name", R"(,"name":"A\tna")", "Name contains unsupported control characters."},
        RecordCase{"trailing_newline_trimmed", R"(,"name":"Ana\n")", ""},
        RecordCase{"notes_line_breaks", kName + R"(,"notes":"a\tb\r\nc")", ""},
        RecordCase{"notes_vertical_tab", kName + R"(,"notes":"a\u000bb")", "Notes contains unsupported control characters."},
        RecordCase{"notes_form_feed", kName + R"(,"notes":"a\u000cb")", "Notes contains unsupported control characters."},
        RecordCase{"notes_next_line", kName + R"(,"notes":"a\u0085b")", "Notes contains unsupported control characters."},
        RecordCase{"contact_line_break", kName + R"(,"nextOfKin":"Rosa\nRuiz")",
                   "Family / primary contact contains unsupported control characters."},
        RecordCase{"mechanism_length_before_controls",
                   kName + ",\"mechanism\":\"" + repeat("x", 5000) + "\\u0001\"",
                   "Concern / mechanism must be 5000 characters or fewer."},
        RecordCase{"diet_too_long", kName + ",\"dietaryProfile\":{\"diet\":\"" + repeat("d", 101) + "\"}",
                   "Diet must be 100 characters or fewer."},
        RecordCase{"diet_texture_control", kName + R"(,"dietaryProfile":{"texture":"soft\tpuree"})",
                   "Diet texture contains unsupported control characters."},
        RecordCase{"dietary_notes_too_long", kName + ",\"dietaryProfile\":{\"notes\":\"" + repeat("n", 2001) + "\"}",
                   "Dietary notes must be 2000 characters or fewer."},
        RecordCase{"age_zero", kName + R"(,"age":0,"ageUnit":"days")", ""},
        RecordCase{"age_200_months", kName + R"(,"age":200,"ageUnit":"Months")", ""},
        RecordCase{"age_1561_months", kName + R"(,"age":1561,"ageUnit":"MONTHS")",
                   "Age must be between 0 and 1560, or left blank."},
        RecordCase{"age_200_years", kName + R"(,"age":200,"ageUnit":"years")",
                   "Age must be between 0 and 130, or left blank."},
        RecordCase{"age_spaced_unit", kName + R"(,"age":200,"ageUnit":" months")",
                   "Age must be between 0 and 130, or left blank."},
        RecordCase{"age_negative", kName + R"(,"age":-1)", "Age must be between 0 and 130, or left blank."},
        RecordCase{"weight_low", kName + R"(,"weight":0.05)", "Weight must be between 0.1 and 1000, or left blank."},
        RecordCase{"weight_bounds", kName + R"(,"weight":0.1)", ""},
        RecordCase{"weight_top", kName + R"(,"weight":1000)", ""},
        RecordCase{"heart_rate", kName + R"(,"initialVitals":{"hr":351})",
                   "Heart rate must be between 1 and 350, or left blank."},
        RecordCase{"systolic", kName + R"(,"initialVitals":{"sbp":0.5})",
                   "Systolic blood pressure must be between 1 and 350, or left blank."},
        RecordCase{"resp_rate", kName + R"(,"initialVitals":{"rr":151})",
                   "Respiratory rate must be between 1 and 150, or left blank."},
        RecordCase{"spo2", kName + R"(,"initialVitals":{"spo2":101})", "SpO2 must be between 1 and 100, or left blank."},
        RecordCase{"gcs_2", kName + R"(,"initialVitals":{"gcs":2})", "GCS must be between 3 and 15, or left blank."},
        RecordCase{"gcs_blank", kName + R"(,"initialVitals":{"gcs":0})", ""},
        RecordCase{"temperature", kName + R"(,"initialVitals":{"temp":19.9})",
                   "Temperature must be between 20 and 45, or left blank."},
        RecordCase{"pain_zero", kName + R"(,"initialVitals":{"pain":0})", ""},
        RecordCase{"pain_high", kName + R"(,"initialVitals":{"pain":10.5})", "Pain must be between 0 and 10."},
        RecordCase{"pain_negative", kName + R"(,"initialVitals":{"pain":-0.5})", "Pain must be between 0 and 10."},
        RecordCase{"first_bad_allergy_only", kName + ",\"allergies\":[\"\",\"a\\tb\",\"" + repeat("x", 501) + "\"]",
                   "Allergy contains unsupported control characters."},
        RecordCase{"food_allergy", kName + ",\"dietaryProfile\":{\"foodAllergies\":[\"" + repeat("x", 501) + "\"]}",
                   "Food allergy must be 500 characters or fewer."},
        RecordCase{"restriction", kName + R"(,"dietaryProfile":{"restrictions":["no\nsalt"]})",
                   "Dietary restriction contains unsupported control characters."},
        RecordCase{"name_before_age", R"(,"name":"","age":500)", "Name is required."},
        RecordCase{"vitals_before_lists", kName + R"(,"initialVitals":{"gcs":2},"allergies":["a\tb"])",
                   "GCS must be between 3 and 15, or left blank."}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return info.param.label; });

TEST(VitalRange, RefusesValuesThatAreNotFinite) {
  // Comparisons with NaN are false, so a plain test against the two limits would let it through.
  // The infinities would fail such a test, but here they get the text about finite numbers, not
  // the one about the range.
  for (double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    auto checked = validate_vital_range("Heart rate", value, 1, 350);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "Heart rate must be a finite number.");
  }
  records::PatientRecord record = record_of(R"({"id":"PAT-1","name":"Ana"})");
  // JSON has no way to write NaN, so the field is set on the record after reading. Pain keeps its
  // own range text even for this value.
  record.initialVitals.pain = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(validate_patient_record(record).error(), "Pain must be between 0 and 10.");
  // Minus zero equals zero and so counts as left blank, although it lies below the minimum of 0.1.
  EXPECT_TRUE(validate_vital_range("Weight", -0.0, 0.1, 1000));
}

TEST(PatientIdRule, AcceptsOnlyPlainIds) {
  // The prefix is case-sensitive and may stand alone; after it come ASCII letters, digits, '-' and
  // '_'. The limit of 128 bytes includes the prefix: 4 + 124 passes, 4 + 125 does not. The last
  // case gives its length explicitly, because a plain literal would end at the zero byte and turn
  // into the valid "PAT-1".
  const std::pair<std::string, bool> cases[] = {
      {"PAT-", true},
      {"PAT-20250314-091500", true},
      {"PAT-20250314-091500-2", true},
      {"PAT-a_B-9", true},
      {"PAT-" + std::string(124, 'x'), true},  // 128 bytes
      {"PAT-" + std::string(125, 'x'), false},
      {"pat-1", false},
      {"PAT", false},
      {"", false},
      {"PAT-1.json", false},
      {"PAT-1 2", false},
      {"PAT-../x", false},
      {"PAT-a/b", false},
      {"PAT-é", false},
      {std::string("PAT-1\0", 6), false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_valid_patient_id(id), valid) << id;
}

TEST(AttachmentNameRule, AcceptsOnePlainComponent) {
  // 255 bytes with spaces and non-ASCII letters: "é" is two bytes.
  const std::string long_name = repeat("é ", 85);
  // Each unit is 3 bytes and 85 of them make 255. If the source were compiled in another encoding
  // the length would shift, and the two boundary cases below would test nothing.
  ASSERT_EQ(long_name.size(), 255u);
  // "." and ".." are refused because they name folders, while "..." is an ordinary name. Both
  // kinds of slash are refused. A letter followed by a colon reads as a drive, so "c:" fails and
  // "1:ok" passes. U+0085 is a control character outside ASCII, and the last case is not valid
  // UTF-8.
  const std::pair<std::string, bool> cases[] = {
      {"x-ray.png", true},
      {"wound photo 2.jpg", true},
      {long_name, true},
      {long_name + "x", false},
      {std::string(256, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {".hidden", true},
      {"a/b", false},
      {"a\\b", false},
      {"/etc", false},
      {"C:evil.txt", false},
      {"c:", false},
      {"1:ok", true},
      {"a\tb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\u0085b", false},
      {"a\x7F", false},
      {"\xFF\xFE", false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_attachment_name(name), safe) << name;
}

TEST(PriorityRank, OrdersT1ToT4ThenEverythingElse) {
  // T1 to T4 give 0 to 3 and the rest share 4, so they sort last. "T10" and "T1 " show that the
  // whole text is compared, not just its start. A missing triage, a priority that is no text and a
  // document that is no object also give 4 and no error.
  const std::pair<std::string_view, unsigned> cases[] = {
      {R"({"triage":{"priority":"T1"}})", 0}, {R"({"triage":{"priority":"T2"}})", 1},
      {R"({"triage":{"priority":"T4"}})", 3}, {R"({"triage":{"priority":"T5"}})", 4},
      {R"({"triage":{"priority":"T10"}})", 4}, {R"({"triage":{"priority":"t1"}})", 4},
      {R"({"triage":{"priority":"T1 "}})", 4}, {R"({"triage":{"priority":1}})", 4},
      {R"({"triage":{}})", 4},                 {R"({})", 4},
      {R"([1])", 4},
  };
  for (const auto& [document, rank] : cases) EXPECT_EQ(patient_priority_rank(parse(document)), rank) << document;
}

TEST(PatientStatuses, AreExactTexts) {
  for (std::string_view status : {"active", "stable", "critical", "transferred", "discharged"}) {
    EXPECT_TRUE(is_patient_status(status));
  }
  // Neither case nor surrounding blanks are forgiven, and an empty status is not a status.
  for (std::string_view status : {"Active", "inactive", "", " stable"}) EXPECT_FALSE(is_patient_status(status));
  // Two of the five statuses mean the patient is gone from the ward; a critical patient is still
  // there.
  EXPECT_TRUE(has_left_ward("discharged"));
  EXPECT_TRUE(has_left_ward("transferred"));
  EXPECT_FALSE(has_left_ward("critical"));
}

}  // namespace
}  // namespace kivo::commands
