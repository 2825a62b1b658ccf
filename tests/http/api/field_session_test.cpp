// The field-session check over real HTTP, in front of stand-in routes on protected paths: the
// refusals and their texts, the rights applied to the raw path, the 405 behind the check, the
// claims a handler sees, and what public routes see.
#include "http/api/field_session.hpp"

#include <gtest/gtest.h>

#include "api_test_env.hpp"
#include "http/answers.hpp"
#include "json/json_value.hpp"
#include "platform/log.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;

// The claims the handler was given, as "<name> <role> <client id> <patient id>", or "none".
boost::asio::awaitable<Reply> whoami(RouteRequest& request) {
  // Empty when no claims were attached to the request, as on the public route; the handler must
  // test it before reading any member.
  const auto claims = request_join_identity(request);
  // A missing id prints as "-", which keeps four words in every answer: a responder on dev-9
  // without a patient reads "Ana responder dev-9 -".
  const std::string text = claims ? fmt::format("{} {} {} {}", claims->name, claims->role,
                                                claims->client_id.value_or("-"), claims->patient_id.value_or("-"))
                                  : "none";
  // The status is 200 with or without claims, so tests have to compare the body to tell the two
  // apart.
  co_return plain_text_response(200, text);
}

// The name is taken by value so that it lives in the coroutine's frame. The lambdas below return
// the awaitable before it runs, and a reference to their temporary string would dangle by then.
boost::asio::awaitable<Reply> named(std::string name) { co_return plain_text_response(200, name); }

// Two groups behind one router: the first wrapped in the field-session check, the second open. The
// paths are ones the role rights know, so the real rules decide while the handlers only report
// what reached them.
Handler stand_in_routes() {
  RouteGroup protected_group;
  protected_group.add(Verb::get, "/api/patient/me", whoami);
  protected_group.add(Verb::put, "/api/tasks/{id}", whoami);
  // This route and the next answer with fixed names instead of claims, so that the dot-segment
  // test can tell which of the two similar paths was matched.
  protected_group.add(Verb::put, "/api/patients/{id}", [](RouteRequest&) { return named("patients route"); });
  protected_group.add(Verb::put, "/api/patient/tasks/{id}", [](RouteRequest&) { return named("patient tasks route"); });
  protected_group.add(Verb::del, "/api/roster/{id}", whoami);
  // Wrapping covers this group alone. It also covers methods the group does not serve: a PATCH on
  // /api/tasks/T-1 without a credential gets 401, not 405.
  protected_group.wrap(require_field_session);
  RouteGroup public_group;
  public_group.add(Verb::get, "/open", whoami);
  std::vector<RouteGroup> groups;
  groups.push_back(std::move(protected_group));
  groups.push_back(std::move(public_group));
  return build_handler(std::move(groups), RouterOptions{});
}

// The key is declared before the server, so it is in place when the server starts and, as members
// are destroyed in reverse order, is put back only after the server has gone.
class FieldSession : public ::testing::Test {
 protected:
  // Sends any method despite its name. The headers are pasted in as they stand, so each must end
  // with \r\n or it would run into Content-Length; the target is not normalised either, which the
  // raw-path tests rely on.
  Answer get(std::string_view target, std::string_view headers = "", std::string_view method = "GET") {
    return raw_exchange(served_.port(), fmt::format("{} {} HTTP/1.1\r\nHost: t\r\n{}Content-Length: 0\r\n\r\n", method,
                                                    target, headers));
  }
  mesh::ScopedFreshMeshKey key_;
  ServedHandler served_{stand_in_routes()};
};

constexpr std::string_view kFieldRealm = R"(Bearer realm="KIVO field session")";

// The target is a route that would answer 200, so each 401 comes from the check in front of it.
TEST_F(FieldSession, RefusalsBeforeAnyRoute) {
  // Correctly signed but of the wrong kind, so it passes the signature check and is stopped by the
  // kind check.
  const std::string join = mesh::issue_join_credential("Ana", "medic");
  std::string tampered = session_for("medic");
  // A character inside the signature: the last one also carries padding bits.
  char& changed = tampered[tampered.size() - 5];
  // Always changes the character, and to a letter that is valid in the encoding, so the credential
  // still parses and fails on its signature rather than its form.
  changed = changed == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string headers;
    const char* error;
  };
  // The cases go deeper step by step: header missing, header form, credential form, signature,
  // kind. The error text shows which step refused, so a reordering of the checks would surface
  // here.
  const Case cases[] = {
      {"no header", "", "Missing field session credential"},
      {"empty value", "Authorization:\r\n", "Malformed field session credential"},
      {"scheme in lower case", fmt::format("Authorization: bearer {}\r\n", session_for("medic")),
       "Malformed field session credential"},
      {"two spaces after the scheme", fmt::format("Authorization: Bearer  {}\r\n", session_for("medic")),
       "Malformed field session credential"},
      {"the scheme alone", "Authorization: Bearer \r\n", "Malformed field session credential"},
      {"shorter than 8 bytes", "Authorization: Bearer\r\n", "Malformed field session credential"},
      {"another scheme", "Authorization: Basic YWxpY2U6cHc=\r\n", "Malformed field session credential"},
      {"a byte outside visible ASCII", "Authorization: Bearer abc\xc3\xa9\r\n", "Malformed field session credential"},
      {"not a credential", "Authorization: Bearer abc.def!\r\n", "Malformed mesh credential"},
      {"a signature that does not match", bearer(tampered) + "\r\n", "Invalid mesh credential"},
      {"a join credential", bearer(join) + "\r\n", "Expected a field session credential"},
      // Only the first header counts.
      {"a good credential after a bad one",
       fmt::format("Authorization: Basic x\r\nAuthorization: Bearer {}\r\n", session_for("medic")),
       "Malformed field session credential"},
  };
  for (const Case& c : cases) {
    const Answer answer = get("/api/patient/me", c.headers);
    EXPECT_EQ(answer.status, 401) << c.what;
    // Doubled braces are fmt's escape for a single one, so the expected body is {"error":"..."}
    // exactly.
    EXPECT_EQ(answer.body, fmt::format(R"({{"error":"{}"}})", c.error)) << c.what;
    EXPECT_EQ(answer.header("Content-Type"), "application/json") << c.what;
    EXPECT_EQ(answer.header("WWW-Authenticate"), kFieldRealm) << c.what;
  }
}

// The header rules on values the HTTP parsers would not let through (a DEL or NUL byte).
TEST(BearerCredential, ValuesByteByByte) {
  struct Case {
    std::string value;
    // The mark folds the two outcomes into one string, so a credential returned where an error was
    // due cannot pass unnoticed.
    std::string expected;  // the credential, or "!" and the error
  };
  // A tab is allowed inside the value but not as its first character. The NUL case gives its
  // length, 10, because a plain literal would end at the NUL and read as the valid "Bearer a"; the
  // \x1f literal is split so that the following c is not taken as another hex digit.
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"Bearer a\tb c", "a\tb c"},
      {"Bearer x", "x"},
      {"Bearer ", "!Malformed field session credential"},
      {"Bearer  abc", "!Malformed field session credential"},
      {"Bearer \tabc", "!Malformed field session credential"},
      {"Bearer abc\x7f", "!Malformed field session credential"},
      {std::string("Bearer a\0c", 10), "!Malformed field session credential"},
      {"Bearer a\x1f" "c", "!Malformed field session credential"},
      {"Bearer \xc3\xa9t\xc3\xa9", "!Malformed field session credential"},
      {"BEARER abc", "!Malformed field session credential"},
      {"Bearerabc", "!Malformed field session credential"},
      {"", "!Malformed field session credential"},
  };
  for (const Case& c : cases) {
    RequestMessage message;
    message.set(boost::beast::http::field::authorization, c.value);
    auto credential = bearer_credential(message);
    EXPECT_EQ(credential ? std::string(*credential) : "!" + credential.error(), c.expected) << c.value;
  }
  // A header that is absent is "Missing", while one present with an empty value, the last case
  // above, is "Malformed".
  EXPECT_EQ(bearer_credential(RequestMessage()).error(), "Missing field session credential");
}

TEST_F(FieldSession, AdmittedRequestsCarryTheClaims) {
  EXPECT_EQ(get("/api/patient/me", bearer(session_for("responder", "dev-9")) + "\r\n").body, "Ana responder dev-9 -");
  EXPECT_EQ(get("/api/patient/me", bearer(session_for("patient", "bed-2", "P-7")) + "\r\n").body,
            "Ana patient bed-2 P-7");
  // A tab inside the value is allowed, and belongs to the credential.
  EXPECT_EQ(get("/api/patient/me", "Authorization: Bearer abc\tdef\r\n").body,
            R"({"error":"Malformed mesh credential"})");
}

TEST_F(FieldSession, QueryStringsDoNotChangeTheDecision) {
  const std::string patient = bearer(session_for("patient", "bed-2", "P-7")) + "\r\n";
  // The exact path /api/patient/me is what a patient may read, so the query must be cut off before
  // the rights are asked; role=medic in it must not replace the role of the signed claims.
  const Answer answer = get("/api/patient/me?session=x&join=y&role=medic", patient);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "Ana patient bed-2 P-7");
}

TEST_F(FieldSession, RoleRefusalIs403WithoutChallenge) {
  // PUT on this path is a registered route, so the refusal comes from the role rights and not from
  // the router.
  const Answer answer = get("/api/patients/P-1", bearer(session_for("patient", "bed-2", "P-7")) + "\r\n", "PUT");
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, R"({"error":"This action requires a clinical field credential"})");
  // The credential itself was good, and a challenge would ask the client for another; only the 401
  // answers carry one.
  EXPECT_EQ(answer.header("WWW-Authenticate"), std::nullopt);
}

// One unserved method, three answers: 401 without a credential, 405 for a medic whose rights let
// it through to the router, and 403 for a responder, who is stopped before the router can list the
// allowed methods.
TEST_F(FieldSession, UnservedMethodIsRefusedOnlyAfterTheCheck) {
  const Answer none = get("/api/tasks/T-1", "", "PATCH");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, R"({"error":"Missing field session credential"})");
  const Answer medic = get("/api/tasks/T-1", bearer(session_for("medic")) + "\r\n", "PATCH");
  EXPECT_EQ(medic.status, 405);
  EXPECT_EQ(medic.header("Allow"), "PUT");
  EXPECT_EQ(get("/api/tasks/T-1", bearer(session_for("responder")) + "\r\n", "PATCH").status, 403);
}

TEST_F(FieldSession, ResponderDeletesItsOwnRosterEntryOnly) {
  const std::string responder = bearer(session_for("responder", "dev-9")) + "\r\n";
  // The body is the handler's own, which proves that the request passed the check and reached the
  // route.
  EXPECT_EQ(get("/api/roster/dev-9", responder, "DELETE").body, "Ana responder dev-9 -");
  EXPECT_EQ(get("/api/roster/dev-8", responder, "DELETE").status, 403);
  // The raw path is compared: an encoded form of the same id is another id.
  EXPECT_EQ(get("/api/roster/dev%2D9", responder, "DELETE").status, 403);
}

TEST_F(FieldSession, DotSegmentsReachNoOtherRoute) {
  // A patient may PUT under /api/patient/tasks/; the same text never becomes /api/patients/.
  const std::string patient = bearer(session_for("patient", "bed-2", "P-7")) + "\r\n";
  // The rights let this through, since the text starts with the patient's own prefix. The router
  // then finds no match, because {id} stands for one segment and several follow. Resolving the
  // dots between the two steps would answer "patients route" instead.
  const Answer answer = get("/api/patient/tasks/../../patients/P-1", patient, "PUT");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(get("/api/patient/tasks/T-1", patient, "PUT").body, "patient tasks route");
  // Encoded slashes do not split the path, so the whole tail is one {id} and stays on the
  // patient's route.
  EXPECT_EQ(get("/api/patient/tasks/%2E%2E%2F%2E%2E%2Fpatients%2FP-1", patient, "PUT").body, "patient tasks route");
}

TEST_F(FieldSession, PublicRoutesNeverSeeClaims) {
  // Even a valid credential yields no claims here: they are attached by the check, and this group
  // is not wrapped in it.
  EXPECT_EQ(get("/open", bearer(session_for("medic")) + "\r\n").body, "none");
  EXPECT_EQ(get("/open", "Authorization: nonsense\r\n").body, "none");
}

TEST_F(FieldSession, NothingIsLogged) {
  // Made before the first request, so that it sees the lines of all three: one admitted, one
  // refused for its credential, one ending in 405.
  log::Capture capture;
  const std::string credential = session_for("medic");
  (void)get("/api/patient/me?join=SECRET-QUERY", bearer(credential) + "\r\n");
  (void)get("/api/patient/me?session=SECRET-QUERY", "Authorization: Bearer SECRET-VALUE\r\n");
  (void)get("/api/tasks/T-1?handoff=SECRET-QUERY", bearer(credential) + "\r\n", "PATCH");
  // The rule is about content: a line may appear, as long as it holds no query value, header value
  // or credential.
  for (const log::Captured& line : capture.lines()) {
    EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(credential), std::string::npos) << line.message;
  }
}

}  // namespace
}  // namespace kivo::http::api
