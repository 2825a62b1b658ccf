/*
 * Reads patient records and their parts from JSON values and command arguments, and writes them as
 * text or JSON values, through the templates of the record engine. Writing a whole record or a
 * single event first measures how deep its free-form JSON nests, so a refusal comes before any
 * output exists. Two small helpers stand apart: one ranks a patient straight from its JSON value,
 * the other compares an age unit.
 */
#include "records/patient_record.hpp"

#include "records/record_write.hpp"

namespace kivo::records {

namespace {

// Keeps only the message of a read error, so callers get neither the position nor the path that
// RecordReadError can carry.
template <class T>
Result<T> plain(Result<T, RecordReadError>&& read) {
  if (!read) return fail(std::move(read.error().message));
  // `read` has a name and so counts as an lvalue here; without the move the whole record would be
  // copied.
  return std::move(*read);
}

// Declared ahead because the two functions call each other, one level down at each step.
bool nests_within(const json::Value& value, int levels);

// The object itself uses one level and its members share the rest. With `levels` 1, {"a":1} fits,
// but {"a":{}} does not, since the inner object is asked to fit in 0.
bool members_nest_within(const json::Object& object, int levels) {
  // Tested before the loop, so an empty object needs a level too, and the recursion stops here on
  // deep input.
  if (levels < 1) return false;
  for (const auto& member : object) {
    if (!nests_within(member.second, levels - 1)) return false;
  }
  return true;
}

// Whether the arrays and objects of `value`, itself included, are at most `levels` deep.
// Recurses at most `levels` times, however deep the value.
bool nests_within(const json::Value& value, int levels) {
  if (const json::Object* object = value.as_object()) return members_nest_within(*object, levels);
  if (const json::Array* items = value.as_array()) {
    if (levels < 1) return false;
    for (const auto& item : *items) {
      if (!nests_within(item, levels - 1)) return false;
    }
  }
  // Texts, numbers, booleans and null open nothing, so they fit even when `levels` is 0.
  return true;
}

std::string too_deep(std::string_view what, int levels) {
  std::string out(what);
  out += " nests deeper than ";
  out += std::to_string(levels);
  out += " levels, more than a stored patient record can hold";
  return out;
}

// An event without `data` passes, as it is written as null and opens no level.
Status check_event(const PatientEvent& event) {
  if (event.data && !members_nest_within(*event.data, kEventDataLevels)) {
    return fail(too_deep("event `data`", kEventDataLevels));
  }
  return {};
}

// `levels` is what one element may use, itself included; the caller has already taken off the list
// and everything around it. An empty list passes.
Status check_elements(const std::vector<json::Value>& items, std::string_view what, int levels) {
  for (const auto& item : items) {
    if (!nests_within(item, levels)) return fail(too_deep(what, levels));
  }
  return {};
}

// The values kept as they came, at their levels in the patient file: the patient object is
// level 1, `noteEntries` level 2 and its elements level 3; `plan` 2, `march` 3, elements 4.
Status check_record(const PatientRecord& record) {
  // With a stored limit of 127, an element here may use 125 levels, and one of `march` or `drugs`
  // 124. Moving a list to another depth in the record means changing the number taken off.
  if (auto s = check_elements(record.noteEntries, "an element of `noteEntries`", kStoredNestingLimit - 2); !s) return s;
  if (auto s = check_elements(record.plan.march, "an element of `march`", kStoredNestingLimit - 3); !s) return s;
  if (auto s = check_elements(record.plan.drugs, "an element of `drugs`", kStoredNestingLimit - 3); !s) return s;
  for (const auto& event : record.events) {
    if (auto s = check_event(event); !s) return s;
  }
  return {};
}

}  // namespace

// The four texts are given by position, in the order of the struct's fields. All are strings, so
// reordering the fields would still compile and put "--" in the wrong place.
PatientTriage absent_patient_triage() { return PatientTriage{"--", "", "--", "--"}; }

Result<PatientRecord> read_patient_record(const json::Value& value) {
  return plain(read_record_from_value<PatientRecord>(value));
}
Result<PatientTriage> read_patient_triage_value(const json::Value& value) {
  return plain(read_record_from_value<PatientTriage>(value));
}
Result<PatientVitals> read_patient_vitals_value(const json::Value& value) {
  return plain(read_record_from_value<PatientVitals>(value));
}
Result<PatientPlan> read_patient_plan_value(const json::Value& value) {
  return plain(read_record_from_value<PatientPlan>(value));
}
Result<PatientEvent> read_patient_event_value(const json::Value& value) {
  return plain(read_record_from_value<PatientEvent>(value));
}
Result<DietaryProfile> read_dietary_profile_value(const json::Value& value) {
  return plain(read_record_from_value<DietaryProfile>(value));
}
Result<std::vector<PatientEvent>> patient_events_from_value(const json::Value& value) {
  return plain(records_from_value<PatientEvent>(value));
}

Result<PatientRecord> parse_patient_record_arg(std::string_view command, std::string_view key, CallArgs args) {
  return parse_record_arg<PatientRecord>(command, key, args);
}

// The nesting limit is not applied here; check_event applies it when the event is written.
Result<PatientEvent> parse_patient_event_arg(CallArgs args) {
  return parse_record_arg<PatientEvent>("add_patient_event", "event", args);
}

Result<std::string> patient_record_to_json(const PatientRecord& record) {
  if (auto s = check_record(record); !s) return fail(std::move(s.error()));
  std::string out;
  // Only a starting capacity; a longer record makes the text grow.
  out.reserve(1024);
  write_record_json(record, out);
  return out;
}

// Runs the same check as patient_record_to_json, so both forms refuse the same records.
Result<json::Value> patient_record_to_value(const PatientRecord& record) {
  if (auto s = check_record(record); !s) return fail(std::move(s.error()));
  return record_to_value(record);
}

Result<json::Value> patient_event_to_value(const PatientEvent& event) {
  if (auto s = check_event(event); !s) return fail(std::move(s.error()));
  return record_to_value(event);
}

Status write_patient_event_json(const PatientEvent& event, std::string& out) {
  // Returns before `out` is touched, so after a refusal the caller's text is as it was.
  if (auto s = check_event(event); !s) return s;
  write_record_json(event, out);
  return {};
}

json::Value patient_triage_to_value(const PatientTriage& triage) { return record_to_value(triage); }
json::Value patient_vitals_to_value(const PatientVitals& vitals) { return record_to_value(vitals); }
json::Value patient_plan_to_value(const PatientPlan& plan) { return record_to_value(plan); }
json::Value dietary_profile_to_value(const DietaryProfile& profile) { return record_to_value(profile); }
void write_patient_triage_json(const PatientTriage& triage, std::string& out) { write_record_json(triage, out); }
void write_patient_vitals_json(const PatientVitals& vitals, std::string& out) { write_record_json(vitals, out); }
void write_patient_plan_json(const PatientPlan& plan, std::string& out) { write_record_json(plan, out); }
void write_dietary_profile_json(const DietaryProfile& profile, std::string& out) { write_record_json(profile, out); }

// Works on the JSON value without building a PatientRecord. Each lookup passes null on to the
// next, so a missing key or a value of the wrong kind leaves "--", which matches no entry and
// ranks 4.
unsigned triage_priority_rank(const json::Value& patient) {
  std::string_view priority = "--";
  const json::Object* record = patient.as_object();
  const json::Value* triage = record ? record->find("triage") : nullptr;
  const json::Object* triage_object = triage ? triage->as_object() : nullptr;
  const json::Value* found = triage_object ? triage_object->find("priority") : nullptr;
  if (const std::string* text = found ? found->as_string() : nullptr) {
    if (text->size() != 2) return 4;
    // A view into the patient's own text, not a copy.
    priority = *text;
  }
  constexpr std::string_view kOrder[] = {"T1", "T2", "T3", "T4"};
  for (unsigned rank = 0; rank < 4; ++rank) {
    // The match is exact: "T2" is found at index 1 and gives 1, while "t2" falls through to 4.
    if (priority == kOrder[rank]) return rank;
  }
  return 4;
}

bool is_months_unit(std::string_view unit) {
  constexpr std::string_view kMonths = "months";
  // Equal lengths also keep `kMonths[i]` below in range.
  if (unit.size() != kMonths.size()) return false;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    char c = unit[i];
    // Folds ASCII capitals by hand, so the locale has no say: 'M' is 12 past 'A' and becomes 'm',
    // 12 past 'a'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kMonths[i]) return false;
  }
  return true;
}

}  // namespace kivo::records
