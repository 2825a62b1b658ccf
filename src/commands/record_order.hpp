// The fixed orders in which lists of records reach the user. Each is a stable sort of
// a list the caller has loaded and filtered already: elements that compare equal keep the
// caller's order, and there is no secondary key. Texts compare byte by byte (unsigned, a
// prefix first); stored times are ordered as the text they are, never parsed. The orders hold
// no state, read nothing from storage and cannot fail. Any thread.
//
// Used by list_patients, the task board's lists and the clinical export (the shift report's
// ward sections); the stock-activity filter beside them by clear_inventory_activity.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_value.hpp"
#include "records/task_record.hpp"

namespace kivo::commands {

// Newest admission first, by the text of the top-level `admittedAt`; a missing or non-text
// value (or an element that is not an object) reads as the empty text and so comes last.
void sort_patients_by_admission(std::vector<json::Value>& patients);

// Most urgent first, by the triage rank of `triage`.`priority` ("T1" before "T4"; anything else
// after every "T4").
void sort_ward_patients_by_triage(std::vector<json::Value>& patients);

// The order value of a task priority: "critical" 0, "urgent" 1, "normal" 2, "low" 3, and 2 for
// any other text (exact, case-sensitive).
unsigned task_priority_rank(std::string_view priority);

// Most urgent first (critical, urgent, normal, low); any other priority sorts with "normal".
void sort_tasks_by_priority(std::vector<records::Task>& tasks);

// Newest first, by the text of `created_at`; an empty one comes last.
void sort_assistance_requests_newest_first(std::vector<records::Task>& tasks);

// A ward key and that ward's patients, as the shift report groups them.
using WardGroup = std::pair<std::string, std::vector<json::Value>>;

// Smallest ward key first.
void sort_ward_groups_by_key(std::vector<WardGroup>& groups);

// Copies of the activity entries that are not stock movements (records::is_stock_movement),
// in their order: what the log keeps when its stock movements are cleared.
std::vector<json::Value> filter_stock_activity(const std::vector<json::Value>& entries);

}  // namespace kivo::commands
