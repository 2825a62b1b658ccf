// Runs the built `kivo-probe record|arg|query` as a shell user would: the checks of the
// record engine's issue and of the operational and model records, and the usage errors of
// the three subcommands.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

using ProbeRun = kivo::testing::ProgramRun;

// `args` is put on the shell command line as it is (quote what needs quoting).
ProbeRun run_probe(const std::string& args, std::string_view input) {
  // The command goes through a shell so that the quoting inside `args` works: 'limit=%2B20'
  // arrives as one word without its quotes, and '' arrives as an empty word. The probe's own path
  // is put in single quotes here, so a space in it does not split it. The first piece is made a
  // std::string because two plain literals cannot be joined with +.
  return kivo::testing::run_program("/bin/sh", {"-c", std::string("'") + KIVO_PROBE_PATH + "' " + args}, input);
}

// One run and its expected result. There is no field for the exit code: the loops derive it from
// `out`, so a row that expects a failure must have an `out` that begins with "error: ". The rows
// are filled by position, which fixes the order of the fields.
struct Case {
  // Starts with the subcommand and is already quoted for the shell. Quoting decides what is
  // tested: `query Nope ''` passes an empty query string and gets as far as the record name, while
  // `query ActivityParams` passes none and gets the usage error.
  std::string args;
  // Stays empty for the query rows, which carry their data in `args`, and for the --bytes rows.
  std::string input;
  // Compared exactly, so the order of keys counts, and there is no newline at the end because
  // print_ok adds none.
  std::string out;  // the whole output
};

// Pins three rules: absent fields of a patient record are filled with defaults, except `id`, which
// must be given; --text-path puts the field's path before the message and the position after it;
// and query values are percent-decoded before they are read as numbers.
TEST(ProbeRecords, IssueChecks) {
  // In the `client_id` row the column is that of the wrong value: the brace is column 1, the
  // quoted key 2 to 12, the colon 13 and the 5 is column 14. In the `limit` rows %2B20 decodes to
  // +20, which reads as 20, while an empty value is an error and does not count as an absent
  // limit.
  const Case cases[] = {
      {"record PatientRecord --value", "{\"id\":\"PAT-1\"}\n",
       R"({"id":"PAT-1","name":"","age":0.0,"ageUnit":"years","sex":"U","weight":70.0,"pregnant":false,"allergies":[],)"
       R"("dietaryProfile":{"diet":"Regular","foodAllergies":[],"restrictions":[],"texture":"Regular",)"
       R"("feedingAssistance":false,"notes":""},"admittedAt":"","injuryTime":"","mechanism":"","regions":[],)"
       R"("wardId":"","roomNumber":"","status":"active","triage":{"priority":"--","priorityLabel":"",)"
       R"("hemoClass":"--","gcsCat":"--"},"initialVitals":{"hr":0.0,"sbp":0.0,"rr":0.0,"spo2":0.0,"gcs":0.0,)"
       R"("temp":0.0,"pain":0.0},"plan":{"march":[],"drugs":[],"rx":[],"recovery":[],"escalate":[]},"events":[],)"
       R"("notes":"","noteEntries":[],"attachmentNames":[],"nextOfKin":"","spokenLanguage":"English","publicOptIn":false})"},
      {"record PatientRecord --value", "{}\n", "error: missing field `id`"},
      {"record SessionExchangeRequest --text-path", "{\"client_id\":5}\n",
       "error: client_id: invalid type: integer `5`, expected a string at line 1 column 14"},
      {"query ActivityParams 'limit=%2B20'", "", R"({"limit":20})"},
      {"query ActivityParams 'limit='", "", "error: limit: cannot parse integer from empty string"},
  };
  // Each row starts its own process, so no state passes from one row to the next, and the EXPECT
  // checks let the later rows run after a failure.
  for (const auto& c : cases) {
    ProbeRun run = run_probe(c.args, c.input);
    EXPECT_EQ(run.out, c.out) << c.args;
    // Follows the probe's convention: a failure is reported on standard output with exit code 1,
    // so the expected text alone tells which code is due.
    EXPECT_EQ(run.exit_code, c.out.starts_with("error: ") ? 1 : 0) << c.args;
  }
}

// Covers how the ways of reading differ. With --text a repeated key is an error, while with
// --value the last one wins, as `id` does with "f". With --as-value the keys come out in
// alphabetical order instead of the record's own. An array fills the fields by position, and the
// missing ones of PatientTriage become "", although a new PatientRecord holds "--" there.
TEST(ProbeRecords, SourcesFormsAndUsage) {
  // Columns count from 1 and point to where the parser stopped: the second `exp` ends at column
  // 36, and the bracket after the stray comma is column 67. A null `weight` is refused although an
  // absent one gets its default. In a query, + is a space, %C3%A9 is é, and the last of two
  // `session` values is kept.
  const Case cases[] = {
      {"record PatientTriage --value --as-value", R"(["T1","x"])",
       R"({"gcsCat":"","hemoClass":"","priority":"T1","priorityLabel":"x"})"},
      {"record JoinClaims --text", R"({"kind":"join","exp":1,"role":"r","name":"n"})",
       R"({"name":"n","role":"r","exp":1,"kind":"join"})"},
      {"record JoinClaims --text", R"({"name":"n","role":"r","exp":1,"exp":2,"kind":"join"})",
       "error: duplicate field `exp` at line 1 column 36"},
      {"record PatientEvent --value", R"({"id":"e","timestamp":"t","type":"x","summary":"s","id":"f"})",
       R"({"id":"f","timestamp":"t","type":"x","summary":"s","data":null})"},
      {"record PatientEvent --text-path", R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":{"a":[1,]}})",
       "error: data.a: trailing comma at line 1 column 67"},
      {"record PatientRecord --value", "[1,", "error: EOF while parsing a value at line 1 column 3"},
      {"arg update_patient record", R"({"patientId":"p"})",
       "error: invalid args `record` for command `update_patient`: command update_patient missing required key record"},
      {"arg update_patient record", R"({"record":{"id":"p","weight":null}})",
       "error: invalid args `record` for command `update_patient`: invalid type: null, expected f64"},
      {"arg add_patient_event event", R"({"event":["e","t","x","s"]})",
       R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":null})"},
      {"arg create_patient record --bytes", "",
       "error: invalid args `record` for command `create_patient`: command create_patient expected a value for key "
       "record but the IPC call used a bytes payload"},
      {"query HandoffExportParams ''", "", "error: missing field `handoff`"},
      {"query PublicLookupParams 'name=caf%C3%A9+2'", "", R"({"name":"café 2"})"},
      {"query map 'session=a&session=b'", "", R"({"session":"b"})"},
      {"record Nope --value", "{}", "error: unknown record type"},
      {"record PatientRecord --json", "{}", "error: usage: kivo-probe record TYPE --value|--text|--text-path [--as-value]"},
      {"record PatientRecord", "{}", "error: usage: kivo-probe record TYPE --value|--text|--text-path [--as-value]"},
      {"arg update_patient", "{}", "error: usage: kivo-probe arg COMMAND KEY [--bytes]"},
      {"arg update_patient patientId", "{}", "error: unknown command argument"},
      {"query Nope ''", "", "error: unknown query record"},
      {"query ActivityParams", "", "error: usage: kivo-probe query RECORD 'QUERY-STRING'"},
  };
  for (const auto& c : cases) {
    ProbeRun run = run_probe(c.args, c.input);
    // The input is part of the message because several rows have the same `args`, such as the two
    // for `arg update_patient record`.
    EXPECT_EQ(run.out, c.out) << c.args << " <<< " << c.input;
    EXPECT_EQ(run.exit_code, c.out.starts_with("error: ") ? 1 : 0) << c.args;
  }
}

// Checks defaults, number types and error paths for the other records. An integer is accepted
// where a float is expected (3 becomes 3.0), but 4.0 is refused for an i32, and 256 is refused for
// a u8, which ends at 255. Two spellings of one field, `replyTo` and `reply_to`, count as a
// duplicate even with --value, because they are different keys in the object.
TEST(ProbeRecords, OperationalAndModelRecordChecks) {
  // The temperature prints as 0.7 in the record's own form but as 0.699999988079071 with
  // --as-value, where the 32-bit float is widened to a double. The number in "invalid length" is
  // not always the count of elements given: the AlertRequest row passes three and reports 4. A
  // missing field is noticed only when its object closes, so `lang` is reported at column 50, the
  // closing brace of the second segment.
  const Case cases[] = {
      {"record Task --value", "{\"title\":\"x\"}\n",
       R"({"id":"","title":"x","description":"","priority":"normal","status":"open","assignee_id":"",)"
       R"("assignee_name":"","created_by":"","created_by_id":"","created_at":"","updated_at":"","due_hint":"",)"
       R"("category":"","escalate_at":"","request_kind":"","request_id":"","patient_id":"",)"
       R"("requester_client_id":"","location_snapshot":"","assistance_type":""})"},
      {"record Task --value --as-value", "{\"title\":\"x\"}",
       R"({"assignee_id":"","assignee_name":"","assistance_type":"","category":"","created_at":"","created_by":"",)"
       R"("created_by_id":"","description":"","due_hint":"","escalate_at":"","id":"","location_snapshot":"",)"
       R"("patient_id":"","priority":"normal","request_id":"","request_kind":"","requester_client_id":"",)"
       R"("status":"open","title":"x","updated_at":""})"},
      {"record InferenceRequest --value", "[\"x\"]\n",
       R"({"prompt":"x","system":"","maxTokens":2048,"temperature":0.7,"persona":"","stream":false,"imageB64":null,)"
       R"("requestId":null,"modelId":"medgemma"})"},
      {"record InferenceRequest --value --as-value", R"({"prompt":"x"})",
       R"({"imageB64":null,"maxTokens":2048,"modelId":"medgemma","persona":"","prompt":"x","requestId":null,)"
       R"("stream":false,"system":"","temperature":0.699999988079071})"},
      {"record InferenceRequest --text", R"({"prompt":"x","prompt":"y"})", "error: duplicate field `prompt` at line 1 column 22"},
      {"record WardConfig --value", "{\"id\":\"w\",\"name\":\"n\",\"columns\":4.0,\"rooms\":[]}\n",
       "error: invalid type: floating point `4.0`, expected i32"},
      {"record WardConfig --text-path", R"({"id":"w","name":"n","columns":4,"rooms":[1]})",
       "error: rooms[0]: invalid type: integer `1`, expected a string at line 1 column 43"},
      {"record RosterMember --value", R"({"name":"Bo"})",
       R"({"id":"","name":"Bo","role":"responder","skills":[],"status":"available","assigned_task":"","joined_at":"",)"
       R"("notes":"","avatar_url":""})"},
      {"record ChatMessage --value", R"({"sender_name":"a","sender_role":"r","message":"m","replyTo":"x","reply_to":"y"})",
       "error: duplicate field `reply_to`"},
      {"record InventoryItem --value --as-value", R"(["i","n",1,0,"c",[]])",
       R"({"alternatives":[],"bestBefore":"","category":"c","dietaryTags":[],"id":"i","locationId":"loc-1",)"
       R"("minThreshold":0,"name":"n","purpose":"medical","quantity":1,"unit":"units"})"},
      {"record InventoryRestock --value", "[]", "error: invalid length 0, expected struct InventoryRestock with 1 element"},
      {"record AlertRequest --value", R"(["w","3",[]])", "error: invalid length 4, expected struct AlertRequest with 6 elements"},
      {"record CallTranslateChunk --value", R"({"audio_data":[1,2]})",
       R"({"audio_data":[1,2],"target_lang":"en","source_lang":"auto","mode":"subtitles","speed":1.0})"},
      {"record LiveSegmentRequest --value", R"({"session_id":"s","audio_data":[256],"segment_id":1})",
       "error: invalid value: integer `256`, expected u8"},
      {"record MultiSynthRequest --text-path", R"({"segments":[{"text":"a","lang":"en"},{"text":"b"}]})",
       "error: segments[1]: missing field `lang` at line 1 column 50"},
      {"record HealthResponse --value", R"(["ready","/m",false,null,true,true,true])",
       R"({"status":"waiting","models_dir":"/m","llm_ready":false,"llm_model":null,"tts_ready":true,"stt_ready":true,)"
       R"("translation_ready":true})"},
      {"record TranscriptionResult --value", R"(["t","en",3])", R"({"text":"t","language":"en","duration_seconds":3.0})"},
      {"arg create_task task", R"({"task":"x"})",
       R"(error: invalid args `task` for command `create_task`: invalid type: string "x", expected struct Task)"},
      {"arg inference_complete request", R"({"request":{}})",
       "error: invalid args `request` for command `inference_complete`: missing field `prompt`"},
      {"arg add_inventory_item item", R"({"item":{"id":"i","name":"n","quantity":1,"minThreshold":0,"category":"c"}})",
       "error: invalid args `item` for command `add_inventory_item`: missing field `alternatives`"},
      {"arg consume_inventory restock", R"({"id":"i","restock":{"amount":-2}})", R"({"amount":-2})"},
      {"arg save_ward_config config", R"({"config":{"id":"w","name":"n","columns":1,"rooms":null}})",
       "error: invalid args `config` for command `save_ward_config`: invalid type: null, expected a sequence"},
      {"arg translate_text request", R"({"request":{"text":"hi"}})",
       "error: invalid args `request` for command `translate_text`: missing field `target`"},
      {"arg distribution_download_all requests", R"({"requests":[]})", "[]"},
      {"arg distribution_download_all requests", R"({"requests":[["ai","u"],["stt"]]})",
       "error: invalid args `requests` for command `distribution_download_all`: invalid length 1, expected struct "
       "DownloadRequest with 2 elements"},
      {"arg mesh_announcement req --bytes", "",
       "error: invalid args `req` for command `mesh_announcement`: command mesh_announcement expected a value for key req "
       "but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    ProbeRun run = run_probe(c.args, c.input);
    EXPECT_EQ(run.out, c.out) << c.args << " <<< " << c.input;
    // A row that expects an empty list, such as `requests` with "[]", is a success and needs exit
    // code 0.
    EXPECT_EQ(run.exit_code, c.out.starts_with("error: ") ? 1 : 0) << c.args;
  }
}

}  // namespace
