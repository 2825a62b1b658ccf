// The public routes over HTTPS, without any field session: the family lookup board and the
// budget of each client address behind it, the lookup QR, and the refusals of the discharge
// handoff downloads. The budget itself is driven with times of the test's own.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/api/public_lookup_budget.hpp"
#include "mesh/handoff_token.hpp"
#include "mesh/lan_address.hpp"
#include "patient_routes_env.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = PublicLookupBudget::Clock;

const boost::asio::ip::address kFirst = boost::asio::ip::make_address("10.0.0.7");
const boost::asio::ip::address kSecond = boost::asio::ip::make_address("fd00::7");

// One lookup a second from one address, from 0 s to 80 s: which ones are admitted.
TEST(PublicLookupBudget, TwentyInAnySixtySecondsAndRefusalsDoNotCount) {
  PublicLookupBudget budget;
  const Clock::time_point t0{};
  std::string admitted;
  for (int second = 0; second <= 80; ++second) {
    admitted += budget.allow(kFirst, t0 + std::chrono::seconds(second)) ? 'y' : '.';
  }
  // From 60 s on, each second frees the slot of the lookup a minute before; at 80 s the
  // twenty of 60 s to 79 s fill the window again.
  EXPECT_EQ(admitted, std::string(20, 'y') + std::string(40, '.') + std::string(20, 'y') + ".");
}

TEST(PublicLookupBudget, ATimeCountsUntilItIsSixtySecondsOld) {
  PublicLookupBudget budget;
  const Clock::time_point t0{};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(budget.allow(kFirst, t0 + std::chrono::milliseconds(i)));
  EXPECT_FALSE(budget.allow(kFirst, t0 + 60s - 1ns));
  // Other addresses and the same host on another port (no port in the key) are their own.
  EXPECT_TRUE(budget.allow(kSecond, t0 + 60s - 1ns));
  EXPECT_TRUE(budget.allow(boost::asio::ip::make_address("10.0.0.8"), t0 + 60s - 1ns));
  EXPECT_TRUE(budget.allow(kFirst, t0 + 60s));
  EXPECT_FALSE(budget.allow(kFirst, t0 + 60s));
  EXPECT_TRUE(budget.allow(kFirst, t0 + 60s + 1ms));
  EXPECT_FALSE(budget.allow(kFirst, t0 + 60s + 1ms));
}

boost::asio::ip::address nth_address(unsigned n) {
  return boost::asio::ip::address_v4(0x0a000000u + n);  // 10.0.0.0 + n
}

TEST(PublicLookupBudget, AddressesArePrunedOnlyAboveTheLimitAndOnlyWhenQuiet) {
  PublicLookupBudget budget;
  const Clock::time_point t0{};
  for (unsigned n = 0; n < 1024; ++n) ASSERT_TRUE(budget.allow(nth_address(n), t0));
  // 1,024 held: no pruning, however old they are.
  EXPECT_TRUE(budget.allow(nth_address(5000), t0 + 100s));
  EXPECT_EQ(budget.addresses(), 1025u);
  // 1,025 held: every address whose newest lookup is 60 s old goes; the one at 100 s stays.
  EXPECT_TRUE(budget.allow(nth_address(6000), t0 + 159s));
  EXPECT_EQ(budget.addresses(), 2u);
  // What pruning leaves counts as before.
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(budget.allow(nth_address(6000), t0 + 159s));
  EXPECT_FALSE(budget.allow(nth_address(6000), t0 + 160s));
}

class PublicRoutes : public PatientRouteTest {
 protected:
  PublicRoutes() { public_lookup_history().clear(); }
  ~PublicRoutes() override { public_lookup_history().clear(); }

  kivo::testing::ScopedEnv link_env_{{{"KIVO_USE_SSL", "1"}, {"KIVO_FRONTEND_PORT", "7780"}}};
  mesh::ScopedLanProbeTarget lan_{"127.0.0.1"};
};

TEST_F(PublicRoutes, TheBoardFindsOptedInPatientsByName) {
  store("PAT-1", R"({"id":"PAT-1","name":"Ana Lima","wardId":"W1","roomNumber":"12","publicOptIn":true})");
  store("PAT-2", R"({"id":"PAT-2","name":"Anabel Souza","wardId":"W2","public_opt_in":true})");
  store("PAT-3", R"({"id":"PAT-3","name":"Ana Hidden","wardId":"W1","roomNumber":"3"})");
  const Answer found = call("GET", "/api/public/patients?name=ANA", "");
  expect_answer(found, 200, kJson,
                R"([{"name":"Ana Lima","roomNumber":"12","ward":"W1"},{"name":"Anabel Souza","roomNumber":"","ward":"W2"}])",
                "found");
  EXPECT_EQ(found.header("Cache-Control"), "no-store");
  EXPECT_EQ(call("GET", "/api/public/patients?name=lim%61", "").body, R"([{"name":"Ana Lima","roomNumber":"12","ward":"W1"}])");
  // A session changes nothing: the board is the same for everyone.
  EXPECT_EQ(call("GET", "/api/public/patients?name=hidden", "doctor").body, "[]");
}

TEST_F(PublicRoutes, TheTwentyFirstLookupWithinAMinuteIsRefused) {
  store("PAT-1", R"({"id":"PAT-1","name":"Ana Lima","publicOptIn":true})");
  // Refused queries are not charged; short and missing names are.
  for (int i = 0; i < 3; ++i) {
    expect_answer(call("GET", "/api/public/patients?name=ab&name=cd", ""), 400, kPlain,
                  "Failed to deserialize query string: duplicate field `name`", "repeated");
  }
  for (std::string_view path : {"/api/public/patients", "/api/public/patients?name=a", "/api/public/patients?name=%20b%20"}) {
    expect_answer(call("GET", path, ""), 200, kJson, "[]", path);
  }
  for (int i = 3; i < 20; ++i) ASSERT_EQ(call("GET", "/api/public/patients?name=ab", "").status, 200) << i;
  const Answer refused = call("GET", "/api/public/patients?name=ab", "");
  expect_answer(refused, 429, kJson, R"({"error":"Too many family lookup requests"})", "21st");
  EXPECT_EQ(refused.header("Retry-After"), "60");
  EXPECT_EQ(refused.header("Cache-Control"), "no-store");
  EXPECT_EQ(call("GET", "/api/public/patients?name=lima", "doctor").status, 429);
}

TEST_F(PublicRoutes, TheQrLeadsToTheLookupPage) {
  const Answer got = call("GET", "/api/public/qr?anything=1", "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  const json::Value answer = json::parse(got.body).value();
  EXPECT_EQ(*answer.as_object()->find("url")->as_string(), "https://127.0.0.1:7780/lookup");
  EXPECT_TRUE(answer.as_object()->find("qr_image")->as_string()->starts_with("data:image/svg+xml;base64,"));
  EXPECT_EQ(answer.as_object()->size(), 2u);
}

TEST_F(PublicRoutes, HandoffDownloadsRefuseEveryCredentialButTheRightOne) {
  store("PAT-1", R"({"id":"PAT-1","name":"Ana Lima"})");
  store("PAT-2", R"({"id":"PAT-2","name":"Bo"})");
  const std::string mine = mesh::sign_handoff_credential("PAT-1").value();
  const std::string theirs = mesh::sign_handoff_credential("PAT-2").value();
  // One character of the MAC changed (not the last, whose spare bits the decoder refuses).
  std::string forged = mine;
  char& first_of_mac = forged[forged.find('.') + 1];
  first_of_mac = first_of_mac == 'A' ? 'B' : 'A';
  struct Case {
    std::string query;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {"?handoff=" + theirs, 401, "Discharge handoff credential is for another patient"},
      {"?handoff=nodot", 401, "Malformed discharge handoff credential"},
      {"?handoff=" + forged, 401, "Invalid discharge handoff credential"},
      {"?handoff=" + std::string(1025, 'a') + ".b", 401, "Malformed discharge handoff credential"},
      {"?lang=en", 400, "Failed to deserialize query string: missing field `handoff`"},
  };
  for (std::string_view route : {"export", "ccda"}) {
    for (const Case& c : cases) {
      const std::string path = fmt::format("/api/public/handoff/PAT-1/{}{}", route, c.query);
      const Answer got = call("GET", path, "");
      expect_answer(got, c.status, kPlain, c.body, path);
      EXPECT_EQ(got.header("WWW-Authenticate"), std::nullopt) << path;
    }
  }
  // Thirty days and a second later the same link is dead.
  set_now(mesh::testing::at(std::chrono::seconds(mesh::kHandoffLifetime + 1)));
  expect_answer(call("GET", "/api/public/handoff/PAT-1/export?handoff=" + mine, ""), 401, kPlain,
                "Expired discharge handoff credential", "expired");
}

}  // namespace
}  // namespace kivo::http::api
