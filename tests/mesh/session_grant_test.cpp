// The desktop window's own field session: the name and role clamped as the join link's are,
// the answer exactly that of the session exchange, join links of the same second left usable,
// and the client ids it refuses, with the clock pinned and a fresh process key per test.
#include <gtest/gtest.h>

#include "json/json_write.hpp"
#include "mesh/join_token.hpp"
#include "mesh/session_grant.hpp"
#include "platform/clock.hpp"

namespace kivo::mesh {
namespace {

constexpr std::int64_t T = 1700000000;  // 2023-11-14T22:13:20Z

class DesktopSession : public ::testing::Test {
 protected:
  platform::ScopedClock clock_{[] { return platform::SystemTime(std::chrono::seconds(T)); }};
  ScopedFreshMeshKey key_;
};

std::string token_of(const json::Value& answer) {
  const json::Value* token = answer.as_object() ? answer.as_object()->find("access_token") : nullptr;
  return token && token->as_string() ? *token->as_string() : "<none>";
}

TEST_F(DesktopSession, NameAndRoleAreClampedAsTheJoinLinksAre) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> role;
    std::string answer_name;
    std::string answer_role;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "Volunteer", "responder"},
      {"  ", "", "Volunteer", "responder"},
      {"José Ávila", "Doctor", "José Ávila", "doctor"},
      {" Ann\x01 ", "PARAMEDIC", "Ann", "paramedic"},
      {"Ann", "medic", "Ann", "medic"},
      // A responder's credential never carries the patient role, nor any role of its own.
      {"Ann", "patient", "Ann", "responder"},
      {"Ann", "conductor", "Ann", "responder"},
      {std::string(90, 'x'), std::nullopt, std::string(80, 'x'), "responder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>") + " / " + c.role.value_or("<none>"));
    auto answer = desktop_field_session("node-lx2a9k-4f7q", c.name, c.role);
    ASSERT_TRUE(answer) << answer.error();
    const std::string token = token_of(*answer);
    EXPECT_EQ(json::write_compact(*answer),
              R"({"access_token":")" + token + R"(","client_id":"node-lx2a9k-4f7q","expires_at":1700043200,"name":")" +
                  c.answer_name + R"(","patient_id":null,"role":")" + c.answer_role + R"(","token_type":"Bearer"})");
    // The credential is a session for exactly this client, with the claims the answer names.
    auto claims = verify_bound_session_credential(token, "node-lx2a9k-4f7q");
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->name, c.answer_name);
    EXPECT_EQ(claims->role, c.answer_role);
    EXPECT_EQ(claims->exp, T + 43200);
    EXPECT_EQ(verify_bound_session_credential(token, "node-other").error(), "Mesh credential is bound to another client");
  }
}

// The window's join credential of this second and the join link a code shows this second are
// for the same name and role: minting must not use that link up.
TEST_F(DesktopSession, AJoinLinkOfTheSameSecondStaysUsable) {
  const std::string shown = issue_join_credential("Volunteer", "responder");
  ASSERT_TRUE(desktop_field_session("desk-1", std::nullopt, std::nullopt));
  ASSERT_TRUE(desktop_field_session("desk-1", std::nullopt, std::nullopt)) << "and minting again at once works";
  auto scanned = exchange_join_credential(shown, "phone-1");
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(scanned->claims.client_id, "phone-1");
  EXPECT_EQ(exchange_join_credential(shown, "phone-2").error(), "Mesh join credential has already been used")
      << "the link itself is still used once";
}

TEST_F(DesktopSession, ClientIdsTheSessionCannotBindAreRefused) {
  const std::string longest(128, 'a');
  EXPECT_TRUE(desktop_field_session(longest, std::nullopt, std::nullopt));
  EXPECT_TRUE(desktop_field_session("a.b_c-9", std::nullopt, std::nullopt));
  for (const std::string& id : {std::string(), std::string(129, 'a'), std::string("node 1"), std::string("nöde"),
                                std::string("node/1")}) {
    SCOPED_TRACE(id);
    auto refused = desktop_field_session(id, "Ann", "medic");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid mesh client id");
  }
}

TEST_F(DesktopSession, TheAnswerIsTheExchangesAnswer) {
  auto grant = exchange_join_credential(issue_join_credential("Rosa", "doctor"), "tab-3");
  ASSERT_TRUE(grant);
  const std::string token = grant->credential;
  EXPECT_EQ(json::write_compact(session_grant_json(std::move(*grant))),
            R"({"access_token":")" + token +
                R"(","client_id":"tab-3","expires_at":1700043200,"name":"Rosa","patient_id":null,"role":"doctor",)"
                R"("token_type":"Bearer"})");
  auto patient = exchange_join_credential(issue_patient_credential("Lee", "PAT-7").value(), "bed-2");
  ASSERT_TRUE(patient);
  const std::string patient_token = patient->credential;
  EXPECT_EQ(json::write_compact(session_grant_json(std::move(*patient))),
            R"({"access_token":")" + patient_token +
                R"(","client_id":"bed-2","expires_at":1700043200,"name":"Lee","patient_id":"PAT-7","role":"patient",)"
                R"("token_type":"Bearer"})");
}

}  // namespace
}  // namespace kivo::mesh
