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

// Parses text that a test expects to be valid JSON. The failure is recorded with EXPECT because
// ASSERT cannot be used in a function that returns a value; a default value is returned instead,
// so the calling test keeps running and the report shows the text that did not parse.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// The direct text of a record for which only the id was given, shared by the tests that expect
// every other field at its default. The defaults are not all empty or zero: weight is 70, sex "U",
// status "active", spokenLanguage "English", and three of the triage fields hold "--". Any change
// to a default has to be made here too.
constexpr std::string_view kOnlyIdWritten =
    R"({"id":"PAT-1","name":"","age":0.0,"ageUnit":"years","sex":"U","weight":70.0,"pregnant":false,"allergies":[],)"
    R"("dietaryProfile":{"diet":"Regular","foodAllergies":[],"restrictions":[],"texture":"Regular",)"
    R"("feedingAssistance":false,"notes":""},"admittedAt":"","injuryTime":"","mechanism":"","regions":[],)"
    R"("wardId":"","roomNumber":"","status":"active","triage":{"priority":"--","priorityLabel":"",)"
    R"("hemoClass":"--","gcsCat":"--"},"initialVitals":{"hr":0.0,"sbp":0.0,"rr":0.0,"spo2":0.0,"gcs":0.0,)"
    R"("temp":0.0,"pain":0.0},"plan":{"march":[],"drugs":[],"rx":[],"recovery":[],"escalate":[]},"events":[],)"
    R"("notes":"","noteEntries":[],"attachmentNames":[],"nextOfKin":"","spokenLanguage":"English","publicOptIn":false})";

// Four routes must lead to the same record: an object, raw text, the array form, and the default
// record with its id filled in.
TEST(PatientRecord, OnlyIdTakesEveryDefault) {
  auto record = read_patient_record(parse(R"({"id":"PAT-1"})"));
  ASSERT_TRUE(record);
  EXPECT_EQ(*patient_record_to_json(*record), kOnlyIdWritten);
  // The same record through the other sources and as the default record.
  EXPECT_EQ(*read_record_from_text<PatientRecord>(R"({"id":"PAT-1"})"), *record);
  // The id is the first position of the array form, so a single element is enough.
  EXPECT_EQ(*read_patient_record(parse(R"(["PAT-1"])")), *record);
  // The default record has no usable id of its own, so it is set by hand before the comparison.
  PatientRecord defaults = default_record<PatientRecord>();
  defaults.id = "PAT-1";
  EXPECT_EQ(defaults, *record);
}

// What the declaration adds: the one required key, exact keys, the defaulted (not optional)
// presence of the rest, the nested record types, and the 26 positions of the array form.
TEST(PatientRecord, ReadingCases) {
  struct Case {
    std::string input;
    std::string expected;  // the whole direct text, or "error: " + text
  };
  // A nested record's error comes up unchanged, without the name of the outer field: eight vitals
  // report length 8, one more than the seven there are. The event ["e"] reports length 1 because
  // timestamp, at position 1, is the first required field missing. The array ["a","b",30] fills
  // id, name and age and leaves the other 23 fields at their defaults.
  const Case cases[] = {
      {"{}", "error: missing field `id`"},
      // Other spellings are unknown keys: every field keeps its default.
      {R"({"id":"PAT-1","ID":"b","public_opt_in":true,"Name":"x","age_unit":"months","initial_vitals":{}})",
       std::string(kOnlyIdWritten)},
      // Defaulted, not optional: null is refused.
      {R"({"id":"a","weight":null})", "error: invalid type: null, expected f64"},
      {R"({"id":"a","triage":null})", "error: invalid type: null, expected struct PatientTriage"},
      {R"({"id":"a","dietaryProfile":"x"})", R"(error: invalid type: string "x", expected struct DietaryProfile)"},
      {R"({"id":"a","initialVitals":[1,2,3,4,5,6,7,8]})", "error: invalid length 8, expected fewer elements in array"},
      {R"({"id":"a","plan":5})", "error: invalid type: integer `5`, expected struct PatientPlan"},
      {R"({"id":"a","events":[["e"]]})", "error: invalid length 1, expected struct PatientEvent with 5 elements"},
      {R"(["a","b",30])",
       R"({"id":"a","name":"b","age":30.0,"ageUnit":"years","sex":"U","weight":70.0,"pregnant":false,"allergies":[],)"
       R"("dietaryProfile":{"diet":"Regular","foodAllergies":[],"restrictions":[],"texture":"Regular",)"
       R"("feedingAssistance":false,"notes":""},"admittedAt":"","injuryTime":"","mechanism":"","regions":[],)"
       R"("wardId":"","roomNumber":"","status":"active","triage":{"priority":"--","priorityLabel":"",)"
       R"("hemoClass":"--","gcsCat":"--"},"initialVitals":{"hr":0.0,"sbp":0.0,"rr":0.0,"spo2":0.0,"gcs":0.0,)"
       R"("temp":0.0,"pain":0.0},"plan":{"march":[],"drugs":[],"rx":[],"recovery":[],"escalate":[]},"events":[],)"
       R"("notes":"","noteEntries":[],"attachmentNames":[],"nextOfKin":"","spokenLanguage":"English","publicOptIn":false})"},
      {"[]", "error: invalid length 0, expected struct PatientRecord with 26 elements"},
      {"true", "error: invalid type: boolean `true`, expected struct PatientRecord"},
  };
  for (const auto& c : cases) {
    auto read = read_patient_record(parse(c.input));
    // Success and failure are folded into one string, so a single comparison covers both, and a
    // case that unexpectedly succeeds shows the record it produced.
    EXPECT_EQ(read ? *patient_record_to_json(*read) : "error: " + read.error(), c.expected) << c.input;
  }
  // The array form holds all 26 fields in declaration order; one more is refused.
  const std::string all26 =
      R"(["a","n",1,"months","F",60,true,["x"],["Soft"],"2024","07:30","fall",["head"],"w","r","discharged",["T1"],[72],)"
      R"([["m"]],[["e","t","x","s"]],"nt",[1],["f.png"],"kin","Dari",true)";
  // The shared text has no closing bracket, so that it can be closed here and extended by a 27th
  // element below. Its nested records are short arrays: [72] sets only hr, and ["T1"] sets only
  // the priority. The other triage fields then come out as "" and not "--", because "--" belongs
  // to a record with no triage at all.
  auto full = read_patient_record(parse(all26 + "]"));
  EXPECT_EQ(full ? *patient_record_to_json(*full) : "error: " + full.error(),
            R"({"id":"a","name":"n","age":1.0,"ageUnit":"months","sex":"F","weight":60.0,"pregnant":true,)"
            R"("allergies":["x"],"dietaryProfile":{"diet":"Soft","foodAllergies":[],"restrictions":[],"texture":"Regular",)"
            R"("feedingAssistance":false,"notes":""},"admittedAt":"2024","injuryTime":"07:30","mechanism":"fall",)"
            R"("regions":["head"],"wardId":"w","roomNumber":"r","status":"discharged","triage":{"priority":"T1",)"
            R"("priorityLabel":"","hemoClass":"","gcsCat":""},"initialVitals":{"hr":72.0,"sbp":0.0,"rr":0.0,"spo2":0.0,)"
            R"("gcs":0.0,"temp":0.0,"pain":0.0},"plan":{"march":["m"],"drugs":[],"rx":[],"recovery":[],"escalate":[]},)"
            R"("events":[{"id":"e","timestamp":"t","type":"x","summary":"s","data":null}],"notes":"nt","noteEntries":[1],)"
            R"("attachmentNames":["f.png"],"nextOfKin":"kin","spokenLanguage":"Dari","publicOptIn":true})");
  // The length in this error is the real number of elements, 26 plus the extra one.
  EXPECT_EQ(read_patient_record(parse(all26 + ",1]")).error(), "invalid length 27, expected fewer elements in array");
}

// Each nested record is read on its own, through its own value reader, so its required fields and
// defaults show without a patient around it.
TEST(PatientSubRecords, ReadingCases) {
  struct Case {
    // Selects the reader in run below; it is not part of the input.
    std::string record;
    std::string input;
    std::string expected;  // the direct text, or "error: " + text
  };
  // Triage requires only its priority, and any string will do, even "T9". Vitals, plan and diet
  // have no required fields, so [] or {} gives all defaults. The plan keeps march and drugs
  // elements as any JSON, null included, but rx must hold strings. An event needs its first four
  // fields; data may be left out or null, with the same result, but otherwise has to be a map. The
  // event array ["e","t","x"] therefore fails at length 3, where summary is missing.
  const Case cases[] = {
      {"triage", R"({"priority":"T9"})", R"({"priority":"T9","priorityLabel":"","hemoClass":"","gcsCat":""})"},
      {"triage", "{}", "error: missing field `priority`"},
      {"triage", R"(["T1"])", R"({"priority":"T1","priorityLabel":"","hemoClass":"","gcsCat":""})"},
      {"triage", R"(["T1","L","H","G"])", R"({"priority":"T1","priorityLabel":"L","hemoClass":"H","gcsCat":"G"})"},
      {"triage", "[]", "error: invalid length 0, expected struct PatientTriage with 4 elements"},
      {"triage", R"(["a","b","c","d","e"])", "error: invalid length 5, expected fewer elements in array"},
      {"triage", R"({"priority":"T2","hemoClass":null})", "error: invalid type: null, expected a string"},
      {"vitals", R"({"hr":72,"spo2":97.5})", R"({"hr":72.0,"sbp":0.0,"rr":0.0,"spo2":97.5,"gcs":0.0,"temp":0.0,"pain":0.0})"},
      {"vitals", "[]", R"({"hr":0.0,"sbp":0.0,"rr":0.0,"spo2":0.0,"gcs":0.0,"temp":0.0,"pain":0.0})"},
      {"vitals", "[1,2,3,4,5,6,7]", R"({"hr":1.0,"sbp":2.0,"rr":3.0,"spo2":4.0,"gcs":5.0,"temp":6.0,"pain":7.0})"},
      {"vitals", "[1,2,3,4,5,6,7,8]", "error: invalid length 8, expected fewer elements in array"},
      {"vitals", "null", "error: invalid type: null, expected struct PatientVitals"},
      {"plan", R"({"march":[{"b":1},null,3]})", R"({"march":[{"b":1},null,3],"drugs":[],"rx":[],"recovery":[],"escalate":[]})"},
      {"plan", R"({"rx":[1]})", "error: invalid type: integer `1`, expected a string"},
      {"plan", "[]", R"({"march":[],"drugs":[],"rx":[],"recovery":[],"escalate":[]})"},
      {"plan", R"([[1],[{"d":2}],["r"],["c"],["e"]])",
       R"({"march":[1],"drugs":[{"d":2}],"rx":["r"],"recovery":["c"],"escalate":["e"]})"},
      {"plan", "[[],[],[],[],[],[]]", "error: invalid length 6, expected fewer elements in array"},
      {"event", R"({"id":"e","timestamp":"t","type":"x","summary":"s"})",
       R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":null})"},
      {"event", R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":null})",
       R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":null})"},
      {"event", R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":[]})",
       "error: invalid type: sequence, expected a map"},
      {"event", R"(["e","t","x","s"])", R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":null})"},
      {"event", R"(["e","t","x"])", "error: invalid length 3, expected struct PatientEvent with 5 elements"},
      {"event", R"(["e"])", "error: invalid length 1, expected struct PatientEvent with 5 elements"},
      {"event", R"({"id":"e","type":"x","summary":"s"})", "error: missing field `timestamp`"},
      {"diet", "{}", R"({"diet":"Regular","foodAllergies":[],"restrictions":[],"texture":"Regular","feedingAssistance":false,"notes":""})"},
      {"diet", R"(["Soft",["nuts"],["salt"],"Puree",true,"n"])",
       R"({"diet":"Soft","foodAllergies":["nuts"],"restrictions":["salt"],"texture":"Puree","feedingAssistance":true,"notes":"n"})"},
      {"diet", R"(["Soft",[],[],"Puree",true,"n","x"])", "error: invalid length 7, expected fewer elements in array"},
  };
  // The return type is spelled out because the branches must agree on one type. A name that is not
  // matched falls through to the diet reader, so a new kind of record needs its own branch before
  // the last line.
  auto run = [](const std::string& record, const json::Value& v) -> std::string {
    // A generic lambda, since every reader returns a different record type; it turns the result
    // into the direct text or the marked error.
    auto text = [](auto read) { return read ? record_to_json(*read) : "error: " + read.error(); };
    if (record == "triage") return text(read_patient_triage_value(v));
    if (record == "vitals") return text(read_patient_vitals_value(v));
    if (record == "plan") return text(read_patient_plan_value(v));
    if (record == "event") return text(read_patient_event_value(v));
    return text(read_dietary_profile_value(v));
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.record, parse(c.input)), c.expected) << c.record << " " << c.input;
}

// Covers lists of events and the argument readers of the two patient commands, whose errors name
// both the argument and the command.
TEST(PatientSubRecords, EventListsAndTheEventArgument) {
  EXPECT_EQ(patient_events_from_value(parse("{}")).error(), "invalid type: map, expected a sequence");
  // The first event is complete, yet the list is refused because of the second one, and the
  // message does not tell which entry it was.
  EXPECT_EQ(patient_events_from_value(parse(R"([["e","t","x","s"],["e"]])")).error(),
            "invalid length 1, expected struct PatientEvent with 5 elements");
  EXPECT_EQ(patient_events_from_value(parse(R"([["e","t","x","s"],["f","t","x","s"]])"))->at(1).id, "f");
  // The argument is there but incomplete. With only the id given, timestamp is the first required
  // field missing.
  EXPECT_EQ(parse_patient_event_arg(parse(R"({"event":{"id":"e"}})")).error(),
            "invalid args `event` for command `add_patient_event`: missing field `timestamp`");
  // When the argument itself is absent, the inner message speaks of a missing required key of the
  // command, not of a missing field of the record.
  EXPECT_EQ(parse_patient_event_arg(parse("{}")).error(),
            "invalid args `event` for command `add_patient_event`: command add_patient_event missing required key event");
  // The command's other arguments, here patientId, do not disturb reading the record.
  EXPECT_EQ(parse_patient_record_arg("update_patient", "record", parse(R"({"record":{},"patientId":"a"})")).error(),
            "invalid args `record` for command `update_patient`: missing field `id`");
  // Here patientId is present but record is not, which gives the missing key message again.
  EXPECT_EQ(parse_patient_record_arg("update_patient", "record", parse(R"({"patientId":"a"})")).error(),
            "invalid args `record` for command `update_patient`: command update_patient missing required key record");
}

// A record with most fields away from their defaults, so that a field lost on the way shows up.
// Some details are there for the writers: whole numbers in float fields, 2.50 with a spare zero,
// -0.0, a repeated allergy, an escaped quote and tab, and data whose keys are not in sorted order.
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

// Reads the full record once, writes it in both forms, compares each with its exact text, and
// reads both back.
TEST(PatientWrite, BothFormsHoldTheSameMembersInTheirOrders) {
  // Inside kept values the spelling is not preserved, only the number: 2.50 comes out as 2.5,
  // while 3 stays 3 and -0.0 keeps its sign. Their keys are sorted even in the direct text, so
  // data read as b, a is written as a, b. The repeated allergy is kept twice.
  auto record = read_patient_record(parse(kFullRecord));
  ASSERT_TRUE(record);
  const std::string text = *patient_record_to_json(*record);
  const json::Value value = *patient_record_to_value(*record);

  // Direct text: declaration order; whole floats keep ".0", numbers inside kept values stay
  // as read.
  EXPECT_EQ(text,
            R"({"id":"PAT-7","name":"Ana \"Nan\" Q/é\t","age":7.0,"ageUnit":"Months","sex":"F","weight":21.5,)"
            R"("pregnant":false,"allergies":["latex","latex"],"dietaryProfile":{"diet":"Soft","foodAllergies":["nuts"],)"
            R"("restrictions":[],"texture":"Puree","feedingAssistance":true,"notes":"n"},)"
            R"("admittedAt":"2024-06-01T08:00:00Z","injuryTime":"07:30","mechanism":"fall","regions":["head","arm"],)"
            R"("wardId":"ward-1","roomNumber":"3","status":"discharged","triage":{"priority":"T2","priorityLabel":"Urgent",)"
            R"("hemoClass":"II","gcsCat":"mild"},"initialVitals":{"hr":72.0,"sbp":110.5,"rr":18.0,"spo2":97.5,"gcs":15.0,)"
            R"("temp":36.6,"pain":3.0},"plan":{"march":[{"m":"ok","n":3},null,3],"drugs":[{"mg":2.5,"name":"x"}],)"
            R"("rx":["a"],"recovery":[],"escalate":["b"]},"events":[{"id":"e1","timestamp":"t1","type":"note",)"
            R"("summary":"s","data":{"a":-2,"b":1}},{"id":"e2","timestamp":"t2","type":"vitals","summary":"","data":null}],)"
            R"("notes":"","noteEntries":[{"at":1,"text":"x"},"plain",12,-0.0,true],"attachmentNames":["x-ray.png"],)"
            R"("nextOfKin":"Bo","spokenLanguage":"Dari","publicOptIn":true})");
  // Value form: sorted keys at every level.
  EXPECT_EQ(json::write_compact(value),
            R"({"admittedAt":"2024-06-01T08:00:00Z","age":7.0,"ageUnit":"Months","allergies":["latex","latex"],)"
            R"("attachmentNames":["x-ray.png"],"dietaryProfile":{"diet":"Soft","feedingAssistance":true,)"
            R"("foodAllergies":["nuts"],"notes":"n","restrictions":[],"texture":"Puree"},"events":[{"data":{"a":-2,"b":1},)"
            R"("id":"e1","summary":"s","timestamp":"t1","type":"note"},{"data":null,"id":"e2","summary":"",)"
            R"("timestamp":"t2","type":"vitals"}],"id":"PAT-7","initialVitals":{"gcs":15.0,"hr":72.0,"pain":3.0,)"
            R"("rr":18.0,"sbp":110.5,"spo2":97.5,"temp":36.6},"injuryTime":"07:30","mechanism":"fall",)"
            R"("name":"Ana \"Nan\" Q/é\t","nextOfKin":"Bo","noteEntries":[{"at":1,"text":"x"},"plain",12,-0.0,true],)"
            R"("notes":"","plan":{"drugs":[{"mg":2.5,"name":"x"}],"escalate":["b"],"march":[{"m":"ok","n":3},null,3],)"
            R"("recovery":[],"rx":["a"]},"pregnant":false,"publicOptIn":true,"regions":["head","arm"],"roomNumber":"3",)"
            R"("sex":"F","spokenLanguage":"Dari","status":"discharged","triage":{"gcsCat":"mild","hemoClass":"II",)"
            R"("priority":"T2","priorityLabel":"Urgent"},"wardId":"ward-1","weight":21.5})");

  // Each form reads back as the record that was written: the file as the store writes it
  // (pretty), and the direct text.
  EXPECT_EQ(*read_patient_record(parse(json::write_pretty(value))), *record);
  // Record equality compares more than the written text would, so a value changed by writing
  // cannot hide behind a matching string.
  EXPECT_EQ(*read_record_from_text<PatientRecord>(text), *record);
}

// The writers of the parts are called directly, with values that a parsed record would not
// contain, such as NaN.
TEST(PatientWrite, SubRecordAndEventWriters) {
  // An event without data is written with an explicit null, in the direct text as well as in the
  // value form.
  PatientEvent event{"e", "t", "x", "s", std::nullopt};
  std::string out;
  ASSERT_TRUE(write_patient_event_json(event, out));
  EXPECT_EQ(out, R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":null})");
  EXPECT_EQ(json::write_compact(*patient_event_to_value(event)), R"({"data":null,"id":"e","summary":"s","timestamp":"t","type":"x"})");
  PatientVitals vitals;
  // JSON has no NaN, so both writers turn it into null. Such a text does not read back as vitals,
  // since these fields refuse null.
  vitals.hr = std::nan("");
  // The writers do no range check; a pain of 80 goes out as it is.
  vitals.pain = 80;
  EXPECT_EQ(json::write_compact(patient_vitals_to_value(vitals)),
            R"({"gcs":0.0,"hr":null,"pain":80.0,"rr":0.0,"sbp":0.0,"spo2":0.0,"temp":0.0})");
  // The buffer still holds the event written above, so it is emptied to leave only the vitals in
  // the comparison.
  out.clear();
  write_patient_vitals_json(vitals, out);
  EXPECT_EQ(out, R"({"hr":null,"sbp":0.0,"rr":0.0,"spo2":0.0,"gcs":0.0,"temp":0.0,"pain":80.0})");
}

// {"a": ... {"a": {}} ...} with `levels` objects.
json::Value nest(int levels) {
  // The innermost empty object already counts as one level, which is why the loop starts at 1:
  // nest(1) is {} and nest(3) is {"a":{"a":{}}}.
  json::Value v = json::Object();
  // Each pass moves the value built so far into a new outer object, so nothing is copied as the
  // depth grows.
  for (int i = 1; i < levels; ++i) v = json::Object::from_members({{"a", std::move(v)}});
  return v;
}

// A stored patient file must read back: kept values may not nest deeper than their place
// in the file leaves room for, whichever writer is used.
TEST(PatientWrite, RefusesWhatAStoredFileCouldNotHold) {
  // Builds a default record with one event whose data has the given depth. The map is moved out of
  // a temporary that lives until the end of the statement, so the pointer from as_object is still
  // valid when it is used.
  auto with_event_data = [](int levels) {
    PatientRecord r = default_record<PatientRecord>();
    r.events.push_back(PatientEvent{"e", "t", "x", "s", std::move(*nest(levels).as_object())});
    return r;
  };
  // The limit is spelled out in the expected message, so changing kEventDataLevels means changing
  // this text as well. It follows from the place in the file: the patient, the events list and the
  // event use 3 levels, and 3 + 124 = 127 is the deepest that still parses.
  const std::string data_error = "event `data` nests deeper than 124 levels, more than a stored patient record can hold";

  // The event that fits: the patient file it ends up in (patient, events, event, data)
  // parses back and reads.
  PatientRecord fits = with_event_data(kEventDataLevels);
  // Starts the full path of a stored file: record to value, value to pretty text, text parsed
  // again, and the result read as a record equal to the first.
  auto stored = patient_record_to_value(fits);
  ASSERT_TRUE(stored);
  auto reread = json::parse(json::write_pretty(*stored));
  // Stops the test here if parsing failed, because the next line uses the parsed value; the
  // parser's own message is printed.
  ASSERT_TRUE(reread) << reread.error().text();
  EXPECT_EQ(*read_patient_record(*reread), fits);
  std::string out;
  // The remaining writers must accept the same depth. If one had a stricter limit, an event could
  // pass in one place and be refused in another.
  EXPECT_TRUE(write_patient_event_json(fits.events[0], out));
  EXPECT_TRUE(patient_event_to_value(fits.events[0]));
  EXPECT_TRUE(patient_record_to_json(fits));

  // One level more could be written by the plain converter, but never read again.
  PatientRecord too_deep = with_event_data(kEventDataLevels + 1);
  // One more level makes 3 + 125 = 128, which the parser refuses. The plain record_to_value does
  // not check depth, so it can produce a file that cannot be opened again; the checks below exist
  // to prevent that.
  EXPECT_EQ(json::parse(json::write_pretty(record_to_value(too_deep))).error().message, "recursion limit exceeded");
  // All four checked writers return the same message, whether they are given the whole record or
  // only the event, so the limit does not depend on the route taken.
  EXPECT_EQ(patient_record_to_value(too_deep).error(), data_error);
  EXPECT_EQ(patient_record_to_json(too_deep).error(), data_error);
  EXPECT_EQ(patient_event_to_value(too_deep.events[0]).error(), data_error);
  EXPECT_EQ(write_patient_event_json(too_deep.events[0], out).error(), data_error);

  // The event as add_patient_event receives it: deep enough to be a valid argument, too
  // deep to be stored. Reading accepts it; writing refuses it.
  json::Value args = json::Object::from_members({{"event", json::Object::from_members({
      {"id", "e"}, {"timestamp", "t"}, {"type", "x"}, {"summary", "s"}, {"data", nest(kEventDataLevels + 1)}})}});
  // As an argument the data sits under only two levels, the arguments and the event, so 2 + 125 =
  // 127 still parses. In the patient file the same data would reach 128.
  ASSERT_TRUE(json::parse(json::write_compact(args)));
  auto event = parse_patient_event_arg(args);
  ASSERT_TRUE(event);
  // The refusal comes while the event is turned into a value, before it is part of any patient
  // record.
  EXPECT_EQ(patient_event_to_value(*event).error(), data_error);

  // The other kept values, each at its own level in the file.
  PatientRecord r = default_record<PatientRecord>();
  // A note entry lies under the patient and the list only, so it may have one level more than
  // event data: 2 + 125 = 127.
  r.noteEntries = {nest(125)};
  EXPECT_TRUE(patient_record_to_value(r));
  // The first element is a plain number and the second is too deep, which shows that the check
  // goes on past the first element. The message names the field but not the position.
  r.noteEntries = {json::Value(1), nest(126)};
  EXPECT_EQ(patient_record_to_value(r).error(),
            "an element of `noteEntries` nests deeper than 125 levels, more than a stored patient record can hold");
  // Removes the entry that is too deep, as it would otherwise make the writes below fail as well.
  r.noteEntries.clear();
  // Plan elements lie under the patient, the plan and the list, so 124 levels are the most that
  // fit, as for event data.
  r.plan.drugs = {nest(124)};
  EXPECT_TRUE(patient_record_to_json(r));
  // Arrays count as levels too: one array around 124 objects makes 125. The drugs element is still
  // exactly at its limit, so the error has to come from march.
  r.plan.march = {json::Value(json::Array{nest(124)})};
  EXPECT_EQ(patient_record_to_json(r).error(),
            "an element of `march` nests deeper than 124 levels, more than a stored patient record can hold");
}

// The rank is taken from a patient in value form, not from a record, so it has to cope with any
// shape of JSON.
TEST(TriageOrder, RankOfAPatientValue) {
  struct Case {
    std::string patient;
    // T1 to T4 give 0 to 3, and everything else gives 4, after all known priorities.
    unsigned rank;
  };
  // The match is exact: "t1" and "T1 " with a trailing space both get 4. So does anything without
  // a string at triage.priority, such as a number, an empty triage, a triage that is itself a
  // string, a priority at the top level, an array or null. None of these is an error.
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

// The unit counts as months only if the whole text is "months", in any mix of upper and lower
// case.
TEST(TriageOrder, MonthsUnit) {
  // There is no trimming and no prefix match, so a space on either side, "month", "mo" and
  // "monthss" all fail. The case with ö shows that a similar letter is not taken for the plain
  // one.
  const std::pair<std::string_view, bool> cases[] = {
      {"months", true},  {"MoNtHs", true}, {"MONTHS", true}, {"month", false},   {"mo", false},
      {"months ", false}, {" months", false}, {"", false},   {"monthss", false}, {"mönths", false},
  };
  // The unit is printed with a failure, as the cases differ only in small details such as a
  // trailing space.
  for (const auto& [unit, months] : cases) EXPECT_EQ(is_months_unit(unit), months) << unit;
}

}  // namespace
}  // namespace kivo::records
