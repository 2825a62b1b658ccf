// What the clinical documents share: the patient loading, the reading of fields from a record
// held as a generic JSON value (never the typed record, so a field of the wrong JSON type is
// simply missing and takes the document's default), XML escaping, and the written forms of
// numbers, times and triage priorities.
//
// Readers never fail: a missing key, a value of another JSON type, or a lookup inside
// something that is not an object all give the default. Texts are handed out as views into
// the record, so the record must outlive them.
// Pure functions apart from the loading (the store) and now() (the clock seam); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.hpp"
#include "platform/clock.hpp"
#include "platform/result.hpp"

namespace kivo::commands::clinical {

// The stored record of a patient: "Invalid patient ID" before any file is touched, "Patient
// not found" without its file, else the store's own reading or decryption text.
Result<json::Value> load_export_patient(std::string_view patient_id);

// The member under `key`, or nullptr (also when `value` is not an object).
const json::Value* member(const json::Value& value, std::string_view key);

// The string under `key` as stored (an empty one included), else `fallback`.
std::string_view text_or(const json::Value& value, std::string_view key, std::string_view fallback);
// The string under `key` when there is one.
const std::string* text_at(const json::Value& value, std::string_view key);
// Any JSON number as a double; 0 otherwise.
double number_at(const json::Value& value, std::string_view key);
// Yes only for JSON true.
bool flag_at(const json::Value& value, std::string_view key);
// The string items of the array under `key`, in order; none when it is not an array.
std::optional<std::vector<std::string_view>> text_list_at(const json::Value& value, std::string_view key);
// The elements of the array under `key`; nullptr when it is not an array.
const json::Array* array_at(const json::Value& value, std::string_view key);
// `triage`, `initialVitals` or `dietaryProfile`: the member, or a null value in which every
// lookup finds nothing.
const json::Value& group_at(const json::Value& value, std::string_view key);

// "&" "<" ">" '"' "'" as their five entities, in one pass; every other byte as it is.
std::string escape_xml(std::string_view text);
void append_escaped_xml(std::string_view text, std::string& out);

// The items joined with ", ", each escaped (or as they are).
std::string join_escaped(const std::vector<std::string_view>& items);
std::string join_plain(const std::vector<std::string_view>& items, std::string_view separator);

// The shortest decimal that reads back as the same double, never with an exponent and without
// a fractional part on whole values: 72, 36.6, 0.5, -3.
std::string format_number(double value);
void append_number(double value, std::string& out);

// The badge and row colour of `triage`.`priority`: "T1" "#e74c3c", "T2" "#f0a500", "T3"
// "#3fb950", "T4" "#8b949e", anything else (compared exactly) "#58a6ff".
std::string_view priority_colour(const json::Value& record);

// Local wall-clock time: "%Y-%m-%d %H:%M" (the generation time shown on pages) and
// "%Y%m%d%H%M%S" (the time slots of the C-CDA document).
std::string display_stamp(platform::SystemTime at);
std::string compact_stamp(platform::SystemTime at);

// A clinical value that was recorded: the number under `key` when it is above 0. The record
// keeps 0 for "nobody measured it" (the intake's placeholder, an empty weight), so 0, a
// negative number and anything that is not a number are not recorded.
std::optional<double> recorded_number(const json::Value& value, std::string_view key);
// The number, or "—" (one em dash) for a value not recorded; `unit` follows a recorded one only.
std::string number_or_dash(std::optional<double> value, std::string_view unit = {});

// The vital signs as last recorded: each the newest reading of the care log's "vitals" events
// (the typed values under `data`, or for an entry without data its "HR: 95 | SpO2: 97"
// summary), else the admission value of `initialVitals` above 0, else not recorded.
struct RecordedVitals {
  std::optional<double> hr, sbp, rr, spo2, gcs, temp, pain;
  bool any() const { return hr || sbp || rr || spo2 || gcs || temp || pain; }
};
RecordedVitals latest_vitals(const json::Value& record);
// Only what the care log's vitals events recorded (admission values left out).
RecordedVitals logged_vitals(const json::Value& record);

// The medications the care log recorded as given, oldest first, each once: a "medication"
// event's typed drug, dose and route, or its summary when it carries no drug name.
std::vector<std::string> logged_medications(const json::Value& record);

// Every ASCII digit of the text, in order.
std::string ascii_digits(std::string_view text);

}  // namespace kivo::commands::clinical
