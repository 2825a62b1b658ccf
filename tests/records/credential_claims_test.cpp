// Claims of the mesh credentials and the session exchange body: read from the payload text,
// written as the exact bytes the MAC is computed over.
#include "records/credential_claims.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kivo::records {
namespace {

// Success and failure share one expected text, so accepted and refused payloads can stand in the
// same table.
struct Case {
  std::string payload;
  std::string expected;  // the claims written again, or "error: " + the error text with its position
};

// Written claims start with a brace, so they cannot be mistaken for a text that starts with
// "error: ".
std::string round_trip(const Result<JoinClaims>& read) { return read ? write_join_claims(*read) : "error: " + read.error(); }

// The written order is fixed as name, role, exp, kind, client_id, patient_id, jti, whatever the
// input looked like. A change of order or spacing would change the bytes that the MAC covers.
TEST(JoinClaims, ReadAndWrittenAgain) {
  // A null id counts as absent and is not written, but an empty text is present and is. Columns
  // count from 1: `["n","r",1]` fails at its closing bracket, column 11, and the eighth element of
  // the overlong array starts at column 34. An unknown kind is reported at the end of its value, a
  // missing field at the closing brace.
  const Case cases[] = {
      {R"({"name":"Ana","role":"medic","exp":1700000000,"kind":"join"})",
       R"({"name":"Ana","role":"medic","exp":1700000000,"kind":"join"})"},
      // Key order of the input plays no part; absent ids are left out when written.
      {R"( {"kind":"session","exp":-1,"role":"r","name":"n","extra":{"x":[1,2]}} )",
       R"({"name":"n","role":"r","exp":-1,"kind":"session"})"},
      {R"({"name":"n","role":"r","exp":1,"kind":"session","client_id":null,"patient_id":"p"})",
       R"({"name":"n","role":"r","exp":1,"kind":"session","patient_id":"p"})"},
      {R"({"name":"n","role":"r","exp":1,"kind":"join","client_id":""})",
       R"({"name":"n","role":"r","exp":1,"kind":"join","client_id":""})"},
      {R"(["n","r",1,"session","dev-1",null])", R"({"name":"n","role":"r","exp":1,"kind":"session","client_id":"dev-1"})"},
      {R"(["n","r",1,"join"])", R"({"name":"n","role":"r","exp":1,"kind":"join"})"},
      {R"(["n","r",1])", "error: invalid length 3, expected struct JoinClaims with 7 elements at line 1 column 11"},
      // the seventh element is the credential's own random id
      {R"(["n","r",1,"join",null,null,"Jx"])", R"({"name":"n","role":"r","exp":1,"kind":"join","jti":"Jx"})"},
      {R"(["n","r",1,"join",null,null,null,null])", "error: trailing characters at line 1 column 34"},
      // The kind's names, exactly.
      {R"({"name":"n","role":"r","exp":1,"kind":"Join"})",
       "error: unknown variant `Join`, expected `join` or `session` at line 1 column 44"},
      {R"({"name":"n","role":"r","exp":9223372036854775808,"kind":"join"})",
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 48"},
      {R"({"Name":"n","role":"r","exp":1,"kind":"join"})", "error: missing field `name` at line 1 column 45"},
      {R"({"name":"n","kind":"join"})", "error: missing field `role` at line 1 column 26"},
      {R"({"name":"n","role":"r","exp":1})", "error: missing field `kind` at line 1 column 31"},
      {R"("claims")", R"(error: invalid type: string "claims", expected struct JoinClaims at line 1 column 8)"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(read_join_claims(c.payload)), c.expected) << c.payload;
}

TEST(HandoffClaims, ReadAndWritten) {
  // The unknown `x` is skipped, a negative expiry is accepted as a number, and patient_id is
  // written first although it came last.
  EXPECT_EQ(write_handoff_claims(*read_handoff_claims(R"({"exp":-5,"x":1,"patient_id":"PAT-1"})")),
            R"({"patient_id":"PAT-1","exp":-5})");
  EXPECT_EQ(*read_handoff_claims(R"(["p",2])"), (HandoffClaims{"p", 2}));
  // Column 18 is the closing brace, the first point at which `exp` is known to be missing.
  EXPECT_EQ(read_handoff_claims(R"({"patient_id":"p"})").error(), "missing field `exp` at line 1 column 18");
  EXPECT_EQ(read_handoff_claims(R"(["p"])").error(),
            "invalid length 1, expected struct HandoffClaims with 2 elements at line 1 column 5");
}

TEST(SessionExchange, ErrorsThroughThePathLayer) {
  // An error inside a field is prefixed with the field's name, as in "client_id: invalid type".
  // Errors about the body as a whole, such as a missing field or a wrong length, have no prefix.
  // An empty body is reported at column 0, since no character was read.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"client_id":"dev-1","name":"x"})", "dev-1"},
      {R"({"client_id":5})", "error: client_id: invalid type: integer `5`, expected a string at line 1 column 14"},
      {"{}", "error: missing field `client_id` at line 1 column 2"},
      {"[]", "error: invalid length 0, expected struct SessionExchangeRequest with 1 element at line 1 column 2"},
      {R"(["dev-1"])", "dev-1"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [body, expected] : cases) {
    auto read = read_session_exchange_request(body);
    // The record has a single field, so comparing the id alone covers a successful read.
    EXPECT_EQ(read ? read->client_id : "error: " + read.error(), expected) << body;
  }
}

}  // namespace
}  // namespace kivo::records
