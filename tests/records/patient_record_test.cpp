// The patient record and its parts: defaults, the readers' particular cases, both written
// forms and their orders, read-back of written records, the nesting refusal that keeps
// every stored file readable, and the triage order.
#include "records/patient_record.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "records/record_write.hpp"

namespace kivo::records {
namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

constexpr std::string_view kOnlyIdWritten =
    R"({"id":"PAT-1","name":"","age":0.0,"ageUnit":"years","sex":"U","weight":70.0,"pregnant":false,"allergies":[],)"
    R"("dietaryProfile":{"diet":"Regular","foodAllergies":[],"restrictions":[],"texture":"Regular",)"
    R"("feedingAssistance":false,"notes":""},"admittedAt":"","injuryTime":"","mechanism":"","regions":[],)"
    R"("wardId":"","roomNumber":"","status":"active","triage":{"priority":"--","priorityLabel":"",)"
    R"("hemoClass":"--","gcsCat":"--"},"initialVitals":{"hr":0.0,"sbp":0.0,"rr":0.0,"spo2":0.0,"gcs":0.0,)"
    R"("temp":0.0,"pain":0.0},"plan":{"march":[],"drugs":[],"rx":[],"recovery":[],"escalate":[]},"events":[],)"
    R"("notes":"","noteEntries":[],"attachmentNames":[],"nextOfKin":"","spokenLanguage":"English","publicOptIn":false})";

TEST(PatientRecord, OnlyIdTakesEveryDefault) {
  auto record = read_patient_record(parse(R"({"id":"PAT-1"})"));
  ASSERT_TRUE(record);
  EXPECT_EQ(*patient_record_to_json(*record), kOnlyIdWritten);
  // The same record through the other sources and as the default record.
  EXPECT_EQ(*read_record_from_text<PatientRecord>(R"({"id":"PAT-1"})"), *record);
  EXPECT_EQ(*read_patient_record(parse(R"(["PAT-1"])")), *record);
  PatientRecord defaults = default_record<PatientRecord>();
  defaults.id = "PAT-1";
  EXPECT_EQ(defaults, *record);
}

TEST(PatientRecord, ReadingCases) {
  struct Case {
    std::string input;
    std::string expected;  // "error: " + text, or a fragment of the direct text
  };
  const Case cases[] = {
      {"{}", "error: missing field `id`"},
      {R"({"id":""})", R"({"id":"","name":"")"},
      {R"({"id":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"id":"a","age":3})", R"("age":3.0,)"},
      {R"({"id":"a","age":2.5})", R"("age":2.5,)"},
      {R"({"id":"a","age":"3"})", R"(error: invalid type: string "3", expected f64)"},
      {R"({"id":"a","weight":null})", "error: invalid type: null, expected f64"},
      {R"({"id":"a","pregnant":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"id":"a","pregnant":"true"})", R"(error: invalid type: string "true", expected a boolean)"},
      {R"({"id":"a","allergies":["x",1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"id":"a","allergies":"x"})", R"(error: invalid type: string "x", expected a sequence)"},
      {R"({"id":"a","noteEntries":[1,"x",null,{"b":1}]})", R"("noteEntries":[1,"x",null,{"b":1}],)"},
      {R"({"id":"a","noteEntries":{}})", "error: invalid type: map, expected a sequence"},
      {R"({"id":"a","ID":"b","public_opt_in":true})", R"("publicOptIn":false})"},
      // Ascending key order: `age` is met before `weight`, whatever the text order.
      {R"({"weight":"w","age":"a","id":"x"})", R"(error: invalid type: string "a", expected f64)"},
      {R"({"id":"a","triage":null})", "error: invalid type: null, expected struct PatientTriage"},
      {R"({"id":"a","dietaryProfile":"x"})", R"(error: invalid type: string "x", expected struct DietaryProfile)"},
      {R"({"id":"a","events":{}})", "error: invalid type: map, expected a sequence"},
      {R"({"id":"a","triage":{"priority":"T2"}})",
       R"("triage":{"priority":"T2","priorityLabel":"","hemoClass":"","gcsCat":""})"},
      {R"({"id":"a","triage":{"Priority":"T2"}})", "error: missing field `priority`"},
      {R"(["a","b",30])", R"({"id":"a","name":"b","age":30.0,"ageUnit":"years")"},
      {"[]", "error: invalid length 0, expected struct PatientRecord with 26 elements"},
      {"true", "error: invalid type: boolean `true`, expected struct PatientRecord"},
      // A repeated key in text that was parsed into a value first: the later one.
      {R"({"id":"first","id":"second"})", R"({"id":"second",)"},
  };
  for (const auto& c : cases) {
    auto read = read_patient_record(parse(c.input));
    std::string got = read ? *patient_record_to_json(*read) : "error: " + read.error();
    if (c.expected.starts_with("error: ")) {
      EXPECT_EQ(got, c.expected) << c.input;
    } else {
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.input << "\n" << got;
    }
  }
  // The array form holds all 26 fields in declaration order; one more is refused.
  const std::string all26 =
      R"(["a","n",1,"years","U",70,true,["x"],{},"","","",[],"w","r","active",["T1"],[72],[],[],"",[],[],"",)"
      R"("English",true)";
  auto full = read_patient_record(parse(all26 + "]"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->triage.priority, "T1");
  EXPECT_EQ(full->initialVitals.hr, 72.0);
  EXPECT_TRUE(full->publicOptIn);
  EXPECT_EQ(read_patient_record(parse(all26 + ",1]")).error(), "invalid length 27, expected fewer elements in array");
}

TEST(PatientSubRecords, ReadingCases) {
  struct Case {
    std::string record;
    std::string input;
    std::string expected;  // the direct text, or "error: " + text
  };
  const Case cases[] = {
      {"triage", R"({"priority":"T9"})", R"({"priority":"T9","priorityLabel":"","hemoClass":"","gcsCat":""})"},
      {"triage", "{}", "error: missing field `priority`"},
      {"triage", R"(["T1"])", R"({"priority":"T1","priorityLabel":"","hemoClass":"","gcsCat":""})"},
      {"triage", "[]", "error: invalid length 0, expected struct PatientTriage with 4 elements"},
      {"triage", R"(["a","b","c","d","e"])", "error: invalid length 5, expected fewer elements in array"},
      {"triage", R"({"priority":"T2","hemoClass":null})", "error: invalid type: null, expected a string"},
      {"triage", "5", "error: invalid type: integer `5`, expected struct PatientTriage"},
      {"vitals", R"({"hr":72,"spo2":97.5})", R"({"hr":72.0,"sbp":0.0,"rr":0.0,"spo2":97.5,"gcs":0.0,"temp":0.0,"pain":0.0})"},
      {"vitals", R"({"hr":"72"})", R"(error: invalid type: string "72", expected f64)"},
      {"vitals", "[]", R"({"hr":0.0,"sbp":0.0,"rr":0.0,"spo2":0.0,"gcs":0.0,"temp":0.0,"pain":0.0})"},
      {"vitals", "[1,2,3,4,5,6,7,8]", "error: invalid length 8, expected fewer elements in array"},
      {"vitals", "null", "error: invalid type: null, expected struct PatientVitals"},
      {"plan", R"({"march":[{"b":1},null,3]})", R"({"march":[{"b":1},null,3],"drugs":[],"rx":[],"recovery":[],"escalate":[]})"},
      {"plan", R"({"rx":[1]})", "error: invalid type: integer `1`, expected a string"},
      {"plan", R"({"rx":"x"})", R"(error: invalid type: string "x", expected a sequence)"},
      {"plan", "[]", R"({"march":[],"drugs":[],"rx":[],"recovery":[],"escalate":[]})"},
      {"event", R"({"id":"e","timestamp":"t","type":"x","summary":"s"})",
       R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":null})"},
      {"event", R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":null})",
       R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":null})"},
      {"event", R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":{"b":1,"a":[2]}})",
       R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":{"a":[2],"b":1}})"},
      {"event", R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":[]})",
       "error: invalid type: sequence, expected a map"},
      {"event", R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":"d"})",
       R"(error: invalid type: string "d", expected a map)"},
      {"event", R"(["e","t","x","s"])", R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":null})"},
      {"event", R"(["e","t","x"])", "error: invalid length 3, expected struct PatientEvent with 5 elements"},
      {"event", R"(["e"])", "error: invalid length 1, expected struct PatientEvent with 5 elements"},
      {"event", R"({"id":"e","type":"x","summary":"s"})", "error: missing field `timestamp`"},
      {"diet", "{}", R"({"diet":"Regular","foodAllergies":[],"restrictions":[],"texture":"Regular","feedingAssistance":false,"notes":""})"},
      {"diet", R"({"diet":""})", R"({"diet":"","foodAllergies":[],"restrictions":[],"texture":"Regular","feedingAssistance":false,"notes":""})"},
      {"diet", R"({"feedingAssistance":"yes"})", R"(error: invalid type: string "yes", expected a boolean)"},
      {"diet", R"({"unknown":[1,{"deep":{}}]})", R"({"diet":"Regular","foodAllergies":[],"restrictions":[],"texture":"Regular","feedingAssistance":false,"notes":""})"},
  };
  auto run = [](const std::string& record, const json::Value& v) -> std::string {
    auto text = [](auto read) { return read ? record_to_json(*read) : "error: " + read.error(); };
    if (record == "triage") return text(read_patient_triage_value(v));
    if (record == "vitals") return text(read_patient_vitals_value(v));
    if (record == "plan") return text(read_patient_plan_value(v));
    if (record == "event") return text(read_patient_event_value(v));
    return text(read_dietary_profile_value(v));
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.record, parse(c.input)), c.expected) << c.record << " " << c.input;
}

TEST(PatientSubRecords, EventListsAndTheEventArgument) {
  EXPECT_EQ(patient_events_from_value(parse("{}")).error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(patient_events_from_value(parse(R"([["e","t","x","s"],["e"]])")).error(),
            "invalid length 1, expected struct PatientEvent with 5 elements");
  EXPECT_EQ(patient_events_from_value(parse(R"([["e","t","x","s"],["f","t","x","s"]])"))->at(1).id, "f");
  EXPECT_EQ(parse_patient_event_arg(parse(R"({"event":{"id":"e"}})")).error(),
            "invalid args `event` for command `add_patient_event`: missing field `timestamp`");
  EXPECT_EQ(parse_patient_event_arg(parse("{}")).error(),
            "invalid args `event` for command `add_patient_event`: command add_patient_event missing required key event");
  EXPECT_EQ(parse_patient_record_arg("update_patient", "record", parse(R"({"record":{},"patientId":"a"})")).error(),
            "invalid args `record` for command `update_patient`: missing field `id`");
  EXPECT_EQ(parse_patient_record_arg("update_patient", "record", parse(R"({"patientId":"a"})")).error(),
            "invalid args `record` for command `update_patient`: command update_patient missing required key record");
}

constexpr std::string_view kFullRecord = R"({
  "id": "PAT-7", "name": "Ana \"Nan\" Q/é\t", "age": 7, "ageUnit": "Months", "sex": "F", "weight": 21.5,
  "pregnant": false, "allergies": ["latex", "latex"],
  "dietaryProfile": {"diet": "Soft", "foodAllergies": ["nuts"], "restrictions": [], "texture": "Puree",
                     "feedingAssistance": true, "notes": "n"},
  "admittedAt": "2024-06-01T08:00:00Z", "injuryTime": "07:30", "mechanism": "fall", "regions": ["head", "arm"],
  "wardId": "ward-1", "roomNumber": "3", "status": "discharged",
  "triage": {"priority": "T2", "priorityLabel": "Urgent", "hemoClass": "II", "gcsCat": "mild"},
  "initialVitals": {"hr": 72, "sbp": 110.5, "rr": 18, "spo2": 97.5, "gcs": 15, "temp": 36.6, "pain": 3},
  "plan": {"march": [{"m": "ok", "n": 3}, null, 3], "drugs": [{"name": "x", "mg": 2.50}], "rx": ["a"],
           "recovery": [], "escalate": ["b"]},
  "events": [{"id": "e1", "timestamp": "t1", "type": "note", "summary": "s", "data": {"b": 1, "a": -2}},
             {"id": "e2", "timestamp": "t2", "type": "vitals", "summary": "", "data": null}],
  "notes": "", "noteEntries": [{"text": "x", "at": 1}, "plain", 12, -0.0, true],
  "attachmentNames": ["x-ray.png"], "nextOfKin": "Bo", "spokenLanguage": "Dari", "publicOptIn": true
})";

TEST(PatientWrite, BothFormsHoldTheSameMembersInTheirOrders) {
  auto record = read_patient_record(parse(kFullRecord));
  ASSERT_TRUE(record);
  const std::string text = *patient_record_to_json(*record);
  const json::Value value = *patient_record_to_value(*record);

  // Direct text: declaration order, id first, publicOptIn last; whole floats keep ".0",
  // numbers inside kept values stay as read.
  EXPECT_TRUE(text.starts_with(R"({"id":"PAT-7","name":"Ana \"Nan\" Q/é\t","age":7.0,)")) << text;
  EXPECT_TRUE(text.ends_with(R"("publicOptIn":true})")) << text;
  EXPECT_NE(text.find(R"("initialVitals":{"hr":72.0,"sbp":110.5,)"), std::string::npos);
  EXPECT_NE(text.find(R"("march":[{"m":"ok","n":3},null,3])"), std::string::npos);
  EXPECT_NE(text.find(R"("data":{"a":-2,"b":1}},{"id":"e2","timestamp":"t2","type":"vitals","summary":"","data":null}])"),
            std::string::npos);

  // Value form: sorted keys at every level.
  std::vector<std::string> keys;
  for (const auto& member : *value.as_object()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"admittedAt", "age", "ageUnit", "allergies", "attachmentNames",
                                            "dietaryProfile", "events", "id", "initialVitals", "injuryTime",
                                            "mechanism", "name", "nextOfKin", "noteEntries", "notes", "plan",
                                            "pregnant", "publicOptIn", "regions", "roomNumber", "sex",
                                            "spokenLanguage", "status", "triage", "wardId", "weight"}));
  const std::string compact = json::write_compact(value);
  for (std::string_view fragment : {
           R"("triage":{"gcsCat":"mild","hemoClass":"II","priority":"T2","priorityLabel":"Urgent"})",
           R"("initialVitals":{"gcs":15.0,"hr":72.0,"pain":3.0,"rr":18.0,"sbp":110.5,"spo2":97.5,"temp":36.6})",
           R"("plan":{"drugs":[{"mg":2.5,"name":"x"}],"escalate":["b"],"march":[{"m":"ok","n":3},null,3],"recovery":[],"rx":["a"]})",
           R"("events":[{"data":{"a":-2,"b":1},"id":"e1","summary":"s","timestamp":"t1","type":"note"},)",
           R"("dietaryProfile":{"diet":"Soft","feedingAssistance":true,"foodAllergies":["nuts"],"notes":"n","restrictions":[],"texture":"Puree"})",
       }) {
    EXPECT_NE(compact.find(fragment), std::string::npos) << fragment;
  }

  // Each form reads back as the record that was written: the file as the store writes it
  // (pretty), and the direct text.
  EXPECT_EQ(*read_patient_record(parse(json::write_pretty(value))), *record);
  EXPECT_EQ(*read_record_from_text<PatientRecord>(text), *record);
}

TEST(PatientWrite, SubRecordAndEventWriters) {
  PatientEvent event{"e", "t", "x", "s", std::nullopt};
  std::string out;
  ASSERT_TRUE(write_patient_event_json(event, out));
  EXPECT_EQ(out, R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":null})");
  EXPECT_EQ(json::write_compact(*patient_event_to_value(event)), R"({"data":null,"id":"e","summary":"s","timestamp":"t","type":"x"})");
  PatientVitals vitals;
  vitals.hr = std::nan("");
  vitals.pain = 80;
  EXPECT_EQ(json::write_compact(patient_vitals_to_value(vitals)),
            R"({"gcs":0.0,"hr":null,"pain":80.0,"rr":0.0,"sbp":0.0,"spo2":0.0,"temp":0.0})");
  out.clear();
  write_patient_vitals_json(vitals, out);
  EXPECT_EQ(out, R"({"hr":null,"sbp":0.0,"rr":0.0,"spo2":0.0,"gcs":0.0,"temp":0.0,"pain":80.0})");
}

// {"a": ... {"a": {}} ...} with `levels` objects.
json::Value nest(int levels) {
  json::Value v = json::Object();
  for (int i = 1; i < levels; ++i) v = json::Object::from_members({{"a", std::move(v)}});
  return v;
}

// A stored patient file must read back: kept values may not nest deeper than their place
// in the file leaves room for, whichever writer is used.
TEST(PatientWrite, RefusesWhatAStoredFileCouldNotHold) {
  auto with_event_data = [](int levels) {
    PatientRecord r = default_record<PatientRecord>();
    r.events.push_back(PatientEvent{"e", "t", "x", "s", std::move(*nest(levels).as_object())});
    return r;
  };
  const std::string data_error = "event `data` nests deeper than 124 levels, more than a stored patient record can hold";

  // The event that fits: the patient file it ends up in (patient, events, event, data)
  // parses back and reads.
  PatientRecord fits = with_event_data(kEventDataLevels);
  auto stored = patient_record_to_value(fits);
  ASSERT_TRUE(stored);
  auto reread = json::parse(json::write_pretty(*stored));
  ASSERT_TRUE(reread) << reread.error().text();
  EXPECT_EQ(*read_patient_record(*reread), fits);
  std::string out;
  EXPECT_TRUE(write_patient_event_json(fits.events[0], out));
  EXPECT_TRUE(patient_event_to_value(fits.events[0]));
  EXPECT_TRUE(patient_record_to_json(fits));

  // One level more could be written by the plain converter, but never read again.
  PatientRecord too_deep = with_event_data(kEventDataLevels + 1);
  EXPECT_EQ(json::parse(json::write_pretty(record_to_value(too_deep))).error().message, "recursion limit exceeded");
  EXPECT_EQ(patient_record_to_value(too_deep).error(), data_error);
  EXPECT_EQ(patient_record_to_json(too_deep).error(), data_error);
  EXPECT_EQ(patient_event_to_value(too_deep.events[0]).error(), data_error);
  EXPECT_EQ(write_patient_event_json(too_deep.events[0], out).error(), data_error);

  // The event as add_patient_event receives it: deep enough to be a valid argument, too
  // deep to be stored. Reading accepts it; writing refuses it.
  json::Value args = json::Object::from_members({{"event", json::Object::from_members({
      {"id", "e"}, {"timestamp", "t"}, {"type", "x"}, {"summary", "s"}, {"data", nest(kEventDataLevels + 1)}})}});
  ASSERT_TRUE(json::parse(json::write_compact(args)));
  auto event = parse_patient_event_arg(args);
  ASSERT_TRUE(event);
  EXPECT_EQ(patient_event_to_value(*event).error(), data_error);

  // The other kept values, each at its own level in the file.
  PatientRecord r = default_record<PatientRecord>();
  r.noteEntries = {nest(125)};
  EXPECT_TRUE(patient_record_to_value(r));
  r.noteEntries = {json::Value(1), nest(126)};
  EXPECT_EQ(patient_record_to_value(r).error(),
            "an element of `noteEntries` nests deeper than 125 levels, more than a stored patient record can hold");
  r.noteEntries.clear();
  r.plan.drugs = {nest(124)};
  EXPECT_TRUE(patient_record_to_json(r));
  r.plan.march = {json::Value(json::Array{nest(124)})};
  EXPECT_EQ(patient_record_to_json(r).error(),
            "an element of `march` nests deeper than 124 levels, more than a stored patient record can hold");
}

TEST(TriageOrder, RankOfAPatientValue) {
  struct Case {
    std::string patient;
    unsigned rank;
  };
  const Case cases[] = {
      {R"({"triage":{"priority":"T1"}})", 0},
      {R"({"triage":{"priority":"T2"}})", 1},
      {R"({"triage":{"priority":"T3"}})", 2},
      {R"({"triage":{"priority":"T4"}})", 3},
      {R"({"triage":{"priority":"T5"}})", 4},
      {R"({"triage":{"priority":"t1"}})", 4},
      {R"({"triage":{"priority":"T1 "}})", 4},
      {R"({"triage":{"priority":""}})", 4},
      {R"({"triage":{"priority":"--"}})", 4},
      {R"({"triage":{"priority":1}})", 4},
      {R"({"triage":{}})", 4},
      {R"({"triage":"T1"})", 4},
      {R"({"priority":"T1"})", 4},
      {R"(["T1"])", 4},
      {"null", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(triage_priority_rank(parse(c.patient)), c.rank) << c.patient;
  // A record that was read without a triage has the "--" of the record default.
  EXPECT_EQ(triage_priority_rank(*patient_record_to_value(*read_patient_record(parse(R"({"id":"a"})")))), 4u);
}

TEST(TriageOrder, MonthsUnit) {
  const std::pair<std::string_view, bool> cases[] = {
      {"months", true},  {"MoNtHs", true}, {"MONTHS", true}, {"month", false},   {"mo", false},
      {"months ", false}, {" months", false}, {"", false},   {"monthss", false}, {"mönths", false},
  };
  for (const auto& [unit, months] : cases) EXPECT_EQ(is_months_unit(unit), months) << unit;
}

}  // namespace
}  // namespace kivo::records
