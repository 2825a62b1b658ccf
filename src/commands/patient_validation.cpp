/*
 * Decides which patient data, ids and attachment names are accepted. The record checks are table
 * driven: a row pairs a label, and limits where it has them, with a small function that picks one
 * field, and validate_patient_record walks the tables through one generic check for text and one
 * for numbers, stopping at the first failure. Table order therefore decides which message a record
 * with several faults gets. Age and pain stand outside the tables, because the age limit depends
 * on the unit and a pain of 0 is not a blank.
 */
#include "commands/patient_validation.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "text/unicode_text.hpp"

namespace kivo::commands {
namespace {

using records::PatientRecord;
using text::code_point_count;
using text::has_control_character;
using text::trim_white_space;

// Shortest decimal form without a trailing ".0": 0.1, 1, 130, 1560.
std::string bound_text(double bound) { return fmt::format("{}", bound); }

// `field` is a plain function pointer, which a lambda without captures converts to, so the table
// can be constexpr. The view it returns points into the record and must not outlive it.
struct TextRule {
  std::string_view label;
  std::string_view (*field)(const PatientRecord&);
  std::size_t max_chars;
  bool required;
  bool multi_line;
};

// Both bounds are inclusive and use the field's own unit; a value of 0 passes whatever `min` says,
// because validate_vital_range takes it as blank.
struct RangeRule {
  std::string_view label;
  double (*field)(const PatientRecord&);
  double min;
  double max;
};

// Carries no limits of its own: entries of these lists share kListEntryChars, may be blank and
// must be single-line.
struct ListRule {
  std::string_view label;
  const std::vector<std::string>& (*field)(const PatientRecord&);
};

constexpr TextRule kTextRules[] = {
    {"Name", [](const PatientRecord& r) -> std::string_view { return r.name; }, 200, true, false},
    {"Family / primary contact", [](const PatientRecord& r) -> std::string_view { return r.nextOfKin; }, 500, false,
     false},
    {"Concern / mechanism", [](const PatientRecord& r) -> std::string_view { return r.mechanism; }, 5000, false, true},
    {"Notes", [](const PatientRecord& r) -> std::string_view { return r.notes; }, 20000, false, true},
    {"Diet", [](const PatientRecord& r) -> std::string_view { return r.dietaryProfile.diet; }, 100, false, false},
    {"Diet texture", [](const PatientRecord& r) -> std::string_view { return r.dietaryProfile.texture; }, 100, false,
     false},
    {"Dietary notes", [](const PatientRecord& r) -> std::string_view { return r.dietaryProfile.notes; }, 2000, false,
     true},
};

// Age comes between the texts and these; its range depends on the unit.
constexpr RangeRule kVitalRules[] = {
    {"Weight", [](const PatientRecord& r) { return r.weight; }, 0.1, 1000},
    {"Heart rate", [](const PatientRecord& r) { return r.initialVitals.hr; }, 1, 350},
    {"Systolic blood pressure", [](const PatientRecord& r) { return r.initialVitals.sbp; }, 1, 350},
    {"Respiratory rate", [](const PatientRecord& r) { return r.initialVitals.rr; }, 1, 150},
    {"SpO2", [](const PatientRecord& r) { return r.initialVitals.spo2; }, 1, 100},
    {"GCS", [](const PatientRecord& r) { return r.initialVitals.gcs; }, 3, 15},
    {"Temperature", [](const PatientRecord& r) { return r.initialVitals.temp; }, 20, 45},
};

constexpr ListRule kListRules[] = {
    {"Allergy", [](const PatientRecord& r) -> const std::vector<std::string>& { return r.allergies; }},
    {"Food allergy",
     [](const PatientRecord& r) -> const std::vector<std::string>& { return r.dietaryProfile.foodAllergies; }},
    {"Dietary restriction",
     [](const PatientRecord& r) -> const std::vector<std::string>& { return r.dietaryProfile.restrictions; }},
};

constexpr std::size_t kListEntryChars = 500;
constexpr double kMaxAgeYears = 130;
// The same limit as kMaxAgeYears in months: 130 * 12 = 1560, so an age of 200 passes in months and
// fails in years.
constexpr double kMaxAgeMonths = 130 * 12;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool is_patient_status(std::string_view status) {
  return std::find(kPatientStatuses.begin(), kPatientStatuses.end(), status) != kPatientStatuses.end();
}

bool has_left_ward(std::string_view status) { return status == "discharged" || status == "transferred"; }

Status validate_text_field(std::string_view label, std::string_view text, std::size_t max_chars, bool required,
                           bool multi_line) {
  // The checks below see only the trimmed text, so white space at the ends neither counts towards
  // the limit nor satisfies `required`.
  const std::string_view trimmed = trim_white_space(text);
  if (required && trimmed.empty()) return fail(fmt::format("{} is required.", label));
  if (code_point_count(trimmed) > max_chars) return fail(fmt::format("{} must be {} characters or fewer.", label, max_chars));
  // Reached only by an optional blank field, since a required one was refused above.
  if (trimmed.empty()) return {};
  if (has_control_character(trimmed, multi_line)) return fail(fmt::format("{} contains unsupported control characters.", label));
  return {};
}

Status validate_vital_range(std::string_view label, double value, double min, double max) {
  // Must come before the range test: NaN compares false with both bounds and would pass it.
  if (!std::isfinite(value)) return fail(fmt::format("{} must be a finite number.", label));
  // Zero leaves before the bounds are looked at. For a weight with bounds 0.1 to 1000, 0 passes as
  // blank while 0.05 is refused.
  if (value == 0) return {};
  if (value < min || value > max) {
    return fail(fmt::format("{} must be between {} and {}, or left blank.", label, bound_text(min), bound_text(max)));
  }
  return {};
}

Status validate_patient_record(const PatientRecord& record) {
  for (const TextRule& rule : kTextRules) {
    if (auto ok = validate_text_field(rule.label, rule.field(record), rule.max_chars, rule.required, rule.multi_line); !ok) {
      return ok;
    }
  }
  const double max_age = records::is_months_unit(record.ageUnit) ? kMaxAgeMonths : kMaxAgeYears;
  // With a minimum of 0, the lower bound refuses negative ages only; 0 itself is a blank age.
  if (auto ok = validate_vital_range("Age", record.age, 0, max_age); !ok) return ok;
  for (const RangeRule& rule : kVitalRules) {
    if (auto ok = validate_vital_range(rule.label, rule.field(record), rule.min, rule.max); !ok) return ok;
  }
  // Pain 0 is a real score, not a blank.
  const double pain = record.initialVitals.pain;
  // Tested here rather than through validate_vital_range, whose message would offer to leave the
  // field blank.
  if (!std::isfinite(pain) || pain < 0 || pain > 10) return fail("Pain must be between 0 and 10.");
  for (const ListRule& rule : kListRules) {
    for (const std::string& entry : rule.field(record)) {
      // The label names the list, not the entry, so the message does not tell which entry failed.
      if (auto ok = validate_text_field(rule.label, entry, kListEntryChars, false, false); !ok) return ok;
    }
  }
  return {};
}

bool is_valid_patient_id(std::string_view id) {
  // The bare prefix "PAT-" is 4 bytes long and passes. The upper bound counts bytes, which equal
  // characters here because the test below admits ASCII only.
  if (id.size() < 4 || id.size() > 128 || !id.starts_with("PAT-")) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool is_safe_attachment_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || !text::is_valid_utf8(name)) return false;
  if (name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  // "C:notes" has no separator, yet on Windows it names a place on drive C, so joining it to a
  // folder would drop that folder.
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return false;
  // Passing false refuses tab and line breaks as well, which multi-line texts may hold.
  return !has_control_character(name, false);
}

unsigned patient_priority_rank(const json::Value& document) { return records::triage_priority_rank(document); }

}  // namespace kivo::commands
