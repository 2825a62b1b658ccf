// The fixed orders in which lists of patient records reach the user. Each is a stable sort of
// a list the caller has loaded and filtered already: elements that compare equal keep the
// caller's order, and there is no secondary key. Texts compare byte by byte (unsigned, a
// prefix first); stored times are ordered as the text they are, never parsed. The orders hold
// no state, read nothing from storage and cannot fail. Any thread.
//
// Used by list_patients and by the clinical export (the shift report's ward sections).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "json/json_value.hpp"

namespace kivo::commands {

// Newest admission first, by the text of the top-level `admittedAt`; a missing or non-text
// value (or an element that is not an object) reads as the empty text and so comes last.
void sort_patients_by_admission(std::vector<json::Value>& patients);

// Most urgent first, by the triage rank of `triage`.`priority` ("T1" before "T4"; anything else
// after every "T4").
void sort_ward_patients_by_triage(std::vector<json::Value>& patients);

// A ward key and that ward's patients, as the shift report groups them.
using WardGroup = std::pair<std::string, std::vector<json::Value>>;

// Smallest ward key first.
void sort_ward_groups_by_key(std::vector<WardGroup>& groups);

}  // namespace kivo::commands
