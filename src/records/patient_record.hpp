// The patient record and its five parts, declared once each for the record engine: read from
// JSON values (command arguments, HTTP bodies, stored files) and from text, written as
// compact text in declaration order (command replies) or as JSON values with sorted keys
// (the patient file, HTTP replies).
//
// Defaults of absent fields live in the tables below, not in the structs: a struct made with
// {} has empty texts and zeros; default_record<T>() gives the record as absent input reads.
// Reading checks kinds and presence only; what counts as a valid id, status or vital sign is
// for the patient operations to decide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "records/record_decl.hpp"
#include "records/record_engine.hpp"

namespace kivo::records {

struct PatientTriage {
  std::string priority;  // "T1" to "T4" take part in the triage order; "--" is none yet
  std::string priorityLabel;
  std::string hemoClass;
  std::string gcsCat;
  friend bool operator==(const PatientTriage&, const PatientTriage&) = default;
};

// 0 means not recorded.
struct PatientVitals {
  double hr = 0;
  double sbp = 0;
  double rr = 0;
  double spo2 = 0;
  double gcs = 0;
  double temp = 0;
  double pain = 0;
  friend bool operator==(const PatientVitals&, const PatientVitals&) = default;
};

struct PatientPlan {
  std::vector<json::Value> march;  // shaped by the front end; kept as they are
  std::vector<json::Value> drugs;
  std::vector<std::string> rx;
  std::vector<std::string> recovery;
  std::vector<std::string> escalate;
  friend bool operator==(const PatientPlan&, const PatientPlan&) = default;
};

struct PatientEvent {
  std::string id;
  std::string timestamp;
  std::string type;
  std::string summary;
  std::optional<json::Object> data;  // written as null when none
  friend bool operator==(const PatientEvent&, const PatientEvent&) = default;
};

struct DietaryProfile {
  std::string diet;
  std::vector<std::string> foodAllergies;
  std::vector<std::string> restrictions;
  std::string texture;
  bool feedingAssistance = false;
  std::string notes;
  friend bool operator==(const DietaryProfile&, const DietaryProfile&) = default;
};

struct PatientRecord {
  std::string id;
  std::string name;
  double age = 0;
  std::string ageUnit;
  std::string sex;
  double weight = 0;
  bool pregnant = false;
  std::vector<std::string> allergies;
  DietaryProfile dietaryProfile;
  std::string admittedAt;
  std::string injuryTime;
  std::string mechanism;
  std::vector<std::string> regions;
  std::string wardId;
  std::string roomNumber;
  std::string status;
  PatientTriage triage;
  PatientVitals initialVitals;
  PatientPlan plan;
  std::vector<PatientEvent> events;
  std::string notes;
  std::vector<json::Value> noteEntries;
  std::vector<std::string> attachmentNames;
  std::string nextOfKin;
  std::string spokenLanguage;
  bool publicOptIn = false;
  friend bool operator==(const PatientRecord&, const PatientRecord&) = default;
};

template <>
struct Record<PatientTriage> {
  static constexpr std::string_view name = "PatientTriage";
  static constexpr auto fields = std::tuple{
      required("priority", &PatientTriage::priority),
      defaulted("priorityLabel", &PatientTriage::priorityLabel),
      defaulted("hemoClass", &PatientTriage::hemoClass),
      defaulted("gcsCat", &PatientTriage::gcsCat),
  };
};

template <>
struct Record<PatientVitals> {
  static constexpr std::string_view name = "PatientVitals";
  static constexpr auto fields = std::tuple{
      defaulted("hr", &PatientVitals::hr),     defaulted("sbp", &PatientVitals::sbp),
      defaulted("rr", &PatientVitals::rr),     defaulted("spo2", &PatientVitals::spo2),
      defaulted("gcs", &PatientVitals::gcs),   defaulted("temp", &PatientVitals::temp),
      defaulted("pain", &PatientVitals::pain),
  };
};

template <>
struct Record<PatientPlan> {
  static constexpr std::string_view name = "PatientPlan";
  static constexpr auto fields = std::tuple{
      defaulted("march", &PatientPlan::march),       defaulted("drugs", &PatientPlan::drugs),
      defaulted("rx", &PatientPlan::rx),             defaulted("recovery", &PatientPlan::recovery),
      defaulted("escalate", &PatientPlan::escalate),
  };
};

template <>
struct Record<PatientEvent> {
  static constexpr std::string_view name = "PatientEvent";
  static constexpr auto fields = std::tuple{
      required("id", &PatientEvent::id),
      required("timestamp", &PatientEvent::timestamp),
      required("type", &PatientEvent::type),
      required("summary", &PatientEvent::summary),
      optional("data", &PatientEvent::data),
  };
};

template <>
struct Record<DietaryProfile> {
  static constexpr std::string_view name = "DietaryProfile";
  static constexpr auto fields = std::tuple{
      defaulted("diet", &DietaryProfile::diet, "Regular"),
      defaulted("foodAllergies", &DietaryProfile::foodAllergies),
      defaulted("restrictions", &DietaryProfile::restrictions),
      defaulted("texture", &DietaryProfile::texture, "Regular"),
      defaulted("feedingAssistance", &DietaryProfile::feedingAssistance),
      defaulted("notes", &DietaryProfile::notes),
  };
};

// The triage of a patient record whose `triage` key is absent; it differs from the triage
// that an object holding only `priority` reads as (whose other texts are empty).
PatientTriage absent_patient_triage();

template <>
struct Record<PatientRecord> {
  static constexpr std::string_view name = "PatientRecord";
  static constexpr auto fields = std::tuple{
      required("id", &PatientRecord::id),
      defaulted("name", &PatientRecord::name),
      defaulted("age", &PatientRecord::age),
      defaulted("ageUnit", &PatientRecord::ageUnit, "years"),
      defaulted("sex", &PatientRecord::sex, "U"),
      defaulted("weight", &PatientRecord::weight, 70.0),
      defaulted("pregnant", &PatientRecord::pregnant),
      defaulted("allergies", &PatientRecord::allergies),
      defaulted("dietaryProfile", &PatientRecord::dietaryProfile, &default_record<DietaryProfile>),
      defaulted("admittedAt", &PatientRecord::admittedAt),
      defaulted("injuryTime", &PatientRecord::injuryTime),
      defaulted("mechanism", &PatientRecord::mechanism),
      defaulted("regions", &PatientRecord::regions),
      defaulted("wardId", &PatientRecord::wardId),
      defaulted("roomNumber", &PatientRecord::roomNumber),
      defaulted("status", &PatientRecord::status, "active"),
      defaulted("triage", &PatientRecord::triage, &absent_patient_triage),
      defaulted("initialVitals", &PatientRecord::initialVitals),
      defaulted("plan", &PatientRecord::plan),
      defaulted("events", &PatientRecord::events),
      defaulted("notes", &PatientRecord::notes),
      defaulted("noteEntries", &PatientRecord::noteEntries),
      defaulted("attachmentNames", &PatientRecord::attachmentNames),
      defaulted("nextOfKin", &PatientRecord::nextOfKin),
      defaulted("spokenLanguage", &PatientRecord::spokenLanguage, "English"),
      defaulted("publicOptIn", &PatientRecord::publicOptIn),
  };
};

// ---- reading (error texts as record_engine.hpp makes them, without position or path)

Result<PatientRecord> read_patient_record(const json::Value& value);
Result<PatientTriage> read_patient_triage_value(const json::Value& value);
Result<PatientVitals> read_patient_vitals_value(const json::Value& value);
Result<PatientPlan> read_patient_plan_value(const json::Value& value);
Result<PatientEvent> read_patient_event_value(const json::Value& value);
Result<DietaryProfile> read_dietary_profile_value(const json::Value& value);
Result<std::vector<PatientEvent>> patient_events_from_value(const json::Value& value);

// The argument `key` (`record` for create_patient and update_patient) of `command`.
Result<PatientRecord> parse_patient_record_arg(std::string_view command, std::string_view key, CallArgs args);
// The argument `event` of add_patient_event.
Result<PatientEvent> parse_patient_event_arg(CallArgs args);

// ---- writing
//
// A stored patient file must always read back, and the reader allows at most 127 arrays
// and objects open at once. The values kept as they came (`noteEntries`, `march`, `drugs`,
// an event's `data`) could nest deeper than their place in the file leaves room for (an
// event read alone as a command argument sits two levels deeper once stored), so the
// writers refuse such a record instead of writing a file that could not be read again.

inline constexpr int kStoredNestingLimit = json::TextReader::kDepthBudget - 1;
// Levels left for an event's `data`, counting the data object itself: the patient object,
// `events` and the event take the first three.
inline constexpr int kEventDataLevels = kStoredNestingLimit - 3;

// Compact text in declaration order (the reply of create_patient and update_patient).
Result<std::string> patient_record_to_json(const PatientRecord& record);
// The object value with sorted keys that the patient file holds.
Result<json::Value> patient_record_to_value(const PatientRecord& record);
// One event, as add_patient_event appends it to the `events` of a stored patient.
Result<json::Value> patient_event_to_value(const PatientEvent& event);
// Appends one event object in compact text.
Status write_patient_event_json(const PatientEvent& event, std::string& out);

json::Value patient_triage_to_value(const PatientTriage& triage);
json::Value patient_vitals_to_value(const PatientVitals& vitals);
json::Value patient_plan_to_value(const PatientPlan& plan);
json::Value dietary_profile_to_value(const DietaryProfile& profile);
void write_patient_triage_json(const PatientTriage& triage, std::string& out);
void write_patient_vitals_json(const PatientVitals& vitals, std::string& out);
void write_patient_plan_json(const PatientPlan& plan, std::string& out);
void write_dietary_profile_json(const DietaryProfile& profile, std::string& out);

// ---- triage order

// 0 for "T1" to 3 for "T4", 4 for anything else (no triage, no priority text, another
// text); lists are ordered by ascending rank, most urgent first. Never fails.
unsigned triage_priority_rank(const json::Value& patient);

// True when the text is "months" in any mix of ASCII capital and small letters, exactly.
bool is_months_unit(std::string_view unit);

}  // namespace kivo::records
