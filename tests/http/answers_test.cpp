// Error texts to statuses, and the JSON and plain-text answers every route writes.
#include "http/answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/credential_claims.hpp"
#include "records/patient_record.hpp"

namespace kivo::http {
namespace {

namespace bhttp = boost::beast::http;

struct StatusCase {
  std::string text;
  int status;
};

// The rows that hold two fragments fix the order of the search: 404 first, then 409, 403, 503 and
// 400, with 500 when nothing matches. "notfound" gives 500 because the fragment includes its
// space.
TEST(StatusForError, FirstFragmentFoundInAsciiLowerCaseDecides) {
  const std::vector<StatusCase> cases = {
      {"Patient not found", 404},
      {"PATIENT NOT FOUND", 404},
      {"Invalid patient ID: not found", 404},  // "not found" comes before "invalid"
      {"Patient ID already exists. Use update to modify.", 409},
      {"Download already in progress", 409},
      {"Edit conflict on ward", 409},
      {"Forbidden: ward already exists", 409},  // "already" before "forbidden"
      {"Caller does not own this roster entry", 403},
      {"forbidden", 403},
      {"Role not authorized for this route", 403},
      {"Mesh write rejected", 403},
      {"mesh WRITE REJECTED", 403},
      {"Model not loaded", 503},
      {"Model NOT READY", 503},
      {"Speech service unavailable; invalid state", 503},  // "unavailable" before "invalid"
      {"Invalid patient ID", 400},
      {"Unsupported language", 400},
      {"Age must be a number", 400},
      {"Unknown ward", 400},
      {"Name is required", 400},
      {"Missing client id", 400},
      {"Cannot delete the last ward", 400},
      {"Message is empty", 400},
      {"", 500},
      {"Disk full", 500},
      {"notfound", 500},
      // Only A-Z are lower-cased: a dotted capital I or a Kelvin sign never becomes "i" or "k".
      {"\xC4\xB0nvalid patient", 500},
      {"UN\xE2\x84\xAANOWN ward", 500},
  };
  // The text is printed in quotes on a failure, so that the empty case can still be told apart.
  for (const StatusCase& c : cases) EXPECT_EQ(status_for_error(c.text), c.status) << '"' << c.text << '"';
}

struct Expected {
  unsigned status;
  std::string content_type;
  std::string body;
};

// Compares status, content type and body together, and checks that the reply is an ordinary answer
// and not a connection upgrade.
void expect_answer(const Reply& reply, const Expected& want) {
  EXPECT_EQ(reply.response.result_int(), want.status);
  EXPECT_EQ(reply.response[bhttp::field::content_type], want.content_type);
  EXPECT_EQ(reply.response.body(), want.body);
  EXPECT_FALSE(reply.upgrade);
}

// Here the caller chooses the status and the text is not searched for one: a message that begins
// with "Missing" keeps the 401 it was given.
TEST(JsonAnswers, ErrorBodyKeepsTheTextAsWritten) {
  expect_answer(json_error_response(404, "Patient not found"), {404, "application/json", R"({"error":"Patient not found"})"});
  expect_answer(json_error_with_message(401, "Missing field session credential"),
                {401, "application/json", R"({"error":"Missing field session credential"})"});
  expect_answer(json_error_response(500, "Bad \"x\"\n\tJosé"), {500, "application/json", "{\"error\":\"Bad \\\"x\\\"\\n\\tJosé\"}"});
}

// A failed result is answered from its text alone, whether it would have held a value, a record or
// a list. The search ignores ASCII case, but the body keeps the capitals of the original.
TEST(JsonAnswers, ErrorResultTakesTheStatusOfItsText) {
  expect_answer(json_response(Result<json::Value>(fail("Patient not found"))),
                {404, "application/json", R"({"error":"Patient not found"})"});
  expect_answer(json_response(Result<records::HandoffClaims>(fail("Model NOT READY"))),
                {503, "application/json", R"({"error":"Model NOT READY"})"});
  expect_answer(json_response(Result<std::vector<json::Value>>(fail("disk full"))),
                {500, "application/json", R"({"error":"disk full"})"});
}

TEST(JsonAnswers, ValuesAreWrittenCompact) {
  // The keys are set as b, then a, and come out as a, then b, so the order of the output does not
  // depend on the order of insertion.
  json::Object object;
  object.set("b", json::Array{1, "two", nullptr});
  object.set("a", json::Object());
  expect_answer(json_response(Result<json::Value>(json::Value(object))),
                {200, "application/json", R"({"a":{},"b":[1,"two",null]})"});
  // This form takes its status from the caller, whereas a successful result is always answered
  // with 200 in these tests.
  expect_answer(json_value_response(json::Value(true), 201), {201, "application/json", "true"});
  expect_answer(json_response(Result<std::vector<json::Value>>(std::vector<json::Value>{"x", 2.5})),
                {200, "application/json", R"(["x",2.5])"});
  // An empty list is written as [] with status 200; it is neither null nor an error.
  expect_answer(json_response(Result<std::vector<json::Value>>(std::vector<json::Value>{})), {200, "application/json", "[]"});
}

TEST(JsonAnswers, RecordsComeOutInSortedKeyOrder) {
  // Declared as patient_id, exp.
  expect_answer(json_response(Result<records::HandoffClaims>(records::HandoffClaims{"P-1", 1700000000})),
                {200, "application/json", R"({"exp":1700000000,"patient_id":"P-1"})"});
  // The last field is left empty and its key is missing from the answer altogether, not written as
  // null. The credential kind is written as its name.
  records::JoinClaims claims{"Ana", "medic", 5, records::CredentialKind::session, "dev-1", std::nullopt};
  expect_answer(json_response(Result<records::JoinClaims>(claims)),
                {200, "application/json", R"({"client_id":"dev-1","exp":5,"kind":"session","name":"Ana","role":"medic"})"});
}

// Nested records such as the dietary profile and the triage are sorted like the top level. Whole
// numbers in the decimal fields keep their ".0", as in 70.0 for the weight, so clients see the
// same number form throughout.
TEST(JsonAnswers, PatientKeysAreSortedAtEveryLevelAndATooDeepPatientIs500) {
  records::PatientRecord patient = records::default_record<records::PatientRecord>();
  patient.id = "P-7";
  expect_answer(
      json_response(Result<records::PatientRecord>(patient)),
      {200, "application/json",
       R"({"admittedAt":"","age":0.0,"ageUnit":"years","allergies":[],"attachmentNames":[],)"
       R"("dietaryProfile":{"diet":"Regular","feedingAssistance":false,"foodAllergies":[],"notes":"","restrictions":[],"texture":"Regular"},)"
       R"("events":[],"id":"P-7","initialVitals":{"gcs":0.0,"hr":0.0,"pain":0.0,"rr":0.0,"sbp":0.0,"spo2":0.0,"temp":0.0},)"
       R"("injuryTime":"","mechanism":"","name":"","nextOfKin":"","noteEntries":[],"notes":"",)"
       R"("plan":{"drugs":[],"escalate":[],"march":[],"recovery":[],"rx":[]},"pregnant":false,"publicOptIn":false,)"
       R"("regions":[],"roomNumber":"","sex":"U","spokenLanguage":"English","status":"active",)"
       R"("triage":{"gcsCat":"--","hemoClass":"--","priority":"--","priorityLabel":""},"wardId":"","weight":70.0})"});

  // The innermost empty array is one level and the loop wraps it 124 times, which makes 125: one
  // more than an element of the plan may have.
  json::Value nested = json::Array{};
  for (int i = 0; i < 124; ++i) nested = json::Array{std::move(nested)};  // 125 levels
  patient.plan.march.push_back(std::move(nested));
  // The result itself is a success, yet the answer is a 500 whose error names the field and the
  // limit. A record that cannot be written must not leave as a 200 with part of a body.
  expect_answer(json_response(Result<records::PatientRecord>(patient)),
                {500, "application/json",
                 R"({"error":"Could not serialize response: an element of `march` nests deeper than 124 levels, more than a stored patient record can hold"})"});
}

// The text is sent without JSON quoting, and an empty one still carries the plain-text content
// type.
TEST(PlainTextAnswers, BodyAsGiven) {
  expect_answer(plain_text_response(403, "Not your entry"), {403, "text/plain; charset=utf-8", "Not your entry"});
  expect_answer(plain_text_response(400, ""), {400, "text/plain; charset=utf-8", ""});
}

}  // namespace
}  // namespace kivo::http
