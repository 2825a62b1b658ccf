// The rules patient data passes before it is stored, and the names that may reach the disk.
//
// validate_patient_record runs the field checks of a whole record in a fixed order and
// reports the first failure with its fixed English text ("Name is required.", "Age must be
// between 0 and 130, or left blank.", ...); every text holds "required", "must be" or
// "unsupported", which the HTTP layer answers with 400. Lengths are counted in code points
// after trimming White_Space; the record itself is never changed.
//
// is_valid_patient_id and is_safe_attachment_name guard every path built from a caller's
// text: an id that passes holds only ASCII letters, digits, "_" and "-" after "PAT-", and a
// name that passes is one plain path component, so neither can leave its folder. They report
// nothing themselves; callers choose the text.
//
// Pure functions without shared state: any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "records/patient_record.hpp"

namespace kivo::commands {

// The patient statuses, byte for byte; a record without one counts as "active".
inline constexpr std::array<std::string_view, 5> kPatientStatuses = {"active", "stable", "critical", "transferred",
                                                                       "discharged"};
bool is_patient_status(std::string_view status);
// "discharged" and "transferred": the patient is no longer in its ward.
bool has_left_ward(std::string_view status);

// One text check: trimmed, then "<label> is required." (only when `required`), "<label> must be
// <limit> characters or fewer.", "<label> contains unsupported control characters." (tab,
// line feed and carriage return allowed when `multi_line`).
Status validate_text_field(std::string_view label, std::string_view text, std::size_t max_chars, bool required,
                           bool multi_line);

// One number check where 0 means blank: "<label> must be a finite number." or "<label> must be
// between <min> and <max>, or left blank.", bounds in their shortest decimal form.
Status validate_vital_range(std::string_view label, double value, double min, double max);

Status validate_patient_record(const records::PatientRecord& record);

// 4 to 128 bytes, beginning "PAT-", then only ASCII letters, digits, "_" and "-".
bool is_valid_patient_id(std::string_view id);

// 1 to 255 bytes of UTF-8 without control characters, no "/" or "\", no drive prefix
// (a letter and ":"), and not "." or "..".
bool is_safe_attachment_name(std::string_view name);

// The triage sort key of a stored patient document: 0 for "T1" to 3 for "T4", 4 otherwise.
unsigned patient_priority_rank(const json::Value& document);

}  // namespace kivo::commands
