// Mesh credentials: the text form and its refusals, the claim rules, issuing, the one-use
// exchange (also under a race) and the session checks, with the clock pinned and a fresh
// process key per test.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mesh/join_token.hpp"
#include "platform/clock.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "text/base64.hpp"

namespace kivo::mesh {
namespace {

using records::CredentialKind;
using records::JoinClaims;

// Expected payloads spell expiries out as digits, for example 1700000900 for T + 900 and
// 1700043200 for T + 43200, so changing T means changing those literals too.
constexpr std::int64_t T = 1700000000;  // 2023-11-14T22:13:20Z

// The functions that issue, verify and exchange take no time argument. They read the scoped clock,
// so a test moves time for them by calling set_now between calls.
class Credentials : public ::testing::Test {
 protected:
  void set_now(std::int64_t seconds) { now_.store(seconds); }

  // Without a dot, find gives npos and substr takes the whole text. The marker for a failed decode
  // equals no expected payload, so it shows up as an ordinary mismatch.
  static std::string payload_of(const std::string& credential) {
    return text::base64url_decode(credential.substr(0, credential.find('.'))).value_or("<undecodable>");
  }
  // Turns either outcome into text, so a credential accepted by mistake fails the comparison as
  // "<accepted>" instead of the test asking a successful result for its error.
  static std::string error_of(const Result<JoinClaims>& verified) {
    return verified ? "<accepted>" : verified.error();
  }

  // Declared before clock_, whose callback reads it: members are built in order and destroyed in
  // reverse, so the value outlives the clock. It is atomic because the racing test exchanges from
  // several threads.
  std::atomic<std::int64_t> now_{T};
  platform::ScopedClock clock_{[this] { return platform::SystemTime(std::chrono::seconds(now_.load())); }};
  // GoogleTest builds a new fixture object for each test, so credentials signed in one test do not
  // verify in the next.
  ScopedFreshMeshKey key_;
};

// The two empty optionals are the client id and the patient id. `jti` is left at its default, so
// issued claims must pass through without_jti before they can equal this value.
JoinClaims join_claims(std::string name, std::string role, std::int64_t exp) {
  return JoinClaims{std::move(name), std::move(role), exp, CredentialKind::join, std::nullopt, std::nullopt};
}

// An issued join credential's claims with its random `jti` checked for shape and set aside.
JoinClaims without_jti(JoinClaims claims) {
  // EXPECT is used because ASSERT can only return from a void function. The check therefore does
  // not stop the function, and the `if` below guards the dereference.
  EXPECT_TRUE(claims.jti.has_value());
  if (claims.jti) {
    // 22 characters is what 16 bytes take in unpadded base64url: 128 bits at 6 per character,
    // rounded up.
    EXPECT_EQ(claims.jti->size(), 22u) << *claims.jti;
    EXPECT_EQ(claims.jti->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  // Once cleared, the claims can be compared as a whole struct, which also catches an unexpected
  // client or patient id.
  claims.jti.reset();
  return claims;
}

// The payload JSON up to its `jti` value, which is random.
std::string before_jti(const std::string& payload) { return payload.substr(0, payload.find(R"("jti":")")); }

// Pins the exact member order and spelling of the JSON. The optional ids stand between `kind` and
// `jti`, and a session carries no `jti` at all, so its payload can be compared whole.
TEST_F(Credentials, IssuedCredentialIsCompactClaimsAndA43CharacterMac) {
  const std::string credential = issue_join_credential("Ann", "medic");
  const auto dot = credential.find('.');
  ASSERT_NE(dot, std::string::npos);
  const std::string payload = payload_of(credential);
  EXPECT_EQ(before_jti(payload), R"({"name":"Ann","role":"medic","exp":1700000900,"kind":"join",)");
  // The 31 characters are 7 for the key, its colon and the opening quote, 22 for the value, and 2
  // for the closing quote and brace. The sum also proves that nothing follows `jti`.
  EXPECT_EQ(payload.size(), before_jti(payload).size() + 31) << payload;  // "jti":"<22>"}
  // 43 characters hold a 32-byte MAC without padding: 256 bits at 6 per character is 42.67,
  // rounded up.
  EXPECT_EQ(credential.size() - dot - 1, 43u);
  EXPECT_EQ(credential.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
            std::string::npos);
  EXPECT_EQ(without_jti(verify_mesh_credential(credential).value()), join_claims("Ann", "medic", T + 900));

  const auto patient = issue_patient_credential("Rosa", "PAT-7").value();
  EXPECT_EQ(before_jti(payload_of(patient)),
            R"({"name":"Rosa","role":"patient","exp":1700000900,"kind":"join","patient_id":"PAT-7",)");
  // The session's expiry is 43200 seconds after the exchange, while the name, role and patient id
  // come over from the join credential.
  const auto session = exchange_join_credential(patient, "tab-3").value();
  EXPECT_EQ(payload_of(session.credential),
            R"({"name":"Rosa","role":"patient","exp":1700043200,"kind":"session","client_id":"tab-3",)"
            R"("patient_id":"PAT-7"})");
}

// Two refusals are told apart. "Malformed" covers the text itself: the single dot, the alphabet,
// no padding, no stray bits and the length. "Invalid" means the text could be decoded but its MAC
// does not match the payload, which includes MACs of the wrong length and an empty one.
TEST_F(Credentials, DamagedTextsAreRefusedNeverAccepted) {
  const std::string good = issue_join_credential("Ann", "medic");
  const std::string payload = good.substr(0, good.find('.'));
  const std::string mac = good.substr(good.find('.') + 1);
  std::string mac_with_trailing_bits = mac;
  // 32 bytes leave two unused bits in the last character; set one of them.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // A valid last character carries 4 data bits and two zero bits, so its index is a multiple of 4
  // and at most 60; adding 1 stays inside the alphabet. 'A' becomes 'B', for example. A lenient
  // decoder would read the same 32 bytes from both, giving one credential two spellings.
  mac_with_trailing_bits.back() = alphabet[alphabet.find(mac.back()) + 1];
  std::string other_mac = mac;
  // The conditional guarantees a real change even when the MAC already starts with 'A'. The result
  // is still well formed, so the refusal has to come from the comparison.
  other_mac[0] = other_mac[0] == 'A' ? 'B' : 'A';
  const std::string forged_payload =
      text::base64url_encode(R"({"name":"Ann","role":"doctor","exp":1700000900,"kind":"join"})");
  // 1503 payload bytes and a 43-character MAC: exactly 2048 characters.
  const std::string long_payload = text::base64url_encode(std::string(1503, 'a'));
  // Well formed as 43 characters with no spare bits set, so the row that uses it gets past the
  // text checks and fails on the MAC.
  const std::string zero_mac(43, 'A');

  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "Malformed mesh credential"},
      {payload + mac, "Malformed mesh credential"},
      {payload + "=." + mac, "Malformed mesh credential"},
      {payload + "." + mac + "=", "Malformed mesh credential"},
      {payload + "." + mac + ".", "Malformed mesh credential"},
      {"+" + payload.substr(1) + "." + mac, "Malformed mesh credential"},
      {payload + " ." + mac, "Malformed mesh credential"},
      {payload + "." + mac_with_trailing_bits, "Malformed mesh credential"},
      {payload + "." + other_mac, "Invalid mesh credential"},
      {forged_payload + "." + mac, "Invalid mesh credential"},
      {payload + "." + text::base64url_encode(std::string(31, 'x')), "Invalid mesh credential"},
      {payload + "." + text::base64url_encode(std::string(33, 'x')), "Invalid mesh credential"},
      {payload + ".", "Invalid mesh credential"},
      {long_payload + "." + zero_mac, "Invalid mesh credential"},  // 2048: examined
      {long_payload + "." + text::base64url_encode(std::string(33, '\0')), "Malformed mesh credential"},  // 2049
  };
  // The indexes count rows from zero, so a row inserted above these two must shift them. The
  // 33-byte MAC encodes to 44 characters, one more than 43, which moves the text from 2048 to
  // 2049. The same MAC behind the short payload is merely "Invalid", so it is the total length
  // that decides.
  ASSERT_EQ(cases[13].text.size(), 2048u);
  ASSERT_EQ(cases[14].text.size(), 2049u);
  for (const auto& c : cases) EXPECT_EQ(error_of(verify_mesh_credential(c.text)), c.error) << c.text;
}

// Rules are applied as name, role, expiry, client id, patient id, and the first broken one is
// reported. Rows with two faults pin this: an empty name with role "nurse" and a past expiry
// reports the name, and a join credential at T + 961 with a client id reports the expiry.
TEST_F(Credentials, ClaimRulesInTheirOrder) {
  const std::string n80(80, 'n');
  std::string e80;
  // Each "é" is two bytes in UTF-8, so this name is 160 bytes but 80 characters. It must pass,
  // which shows that the limit counts characters.
  for (int i = 0; i < 80; ++i) e80 += "é";
  const std::string c128(128, 'c');
  const std::string p160(160, 'p');
  // The patient id defaults to none, so rows for other roles can leave it out.
  auto session = [](std::string role, std::int64_t exp, std::optional<std::string> client,
                    std::optional<std::string> patient = std::nullopt) {
    return JoinClaims{"Ann", std::move(role), exp, CredentialKind::session, std::move(client), std::move(patient)};
  };
  // Takes the claims by value and returns the changed copy. It can build combinations that issuing
  // would not produce, such as a join credential with a client id.
  auto with_ids = [](JoinClaims c, std::optional<std::string> client, std::optional<std::string> patient) {
    c.client_id = std::move(client);
    c.patient_id = std::move(patient);
    return c;
  };
  // Expiry may lie from now up to the lifetime plus 60 seconds: T to T + 960 for a join
  // credential, T to T + 43260 for a session. The rows sit on each limit and one second outside
  // it.
  struct Case {
    JoinClaims claims;
    const char* error;  // "" for valid
  } cases[] = {
      {join_claims(n80, "medic", T + 900), ""},
      {join_claims(e80, "medic", T + 900), ""},
      {join_claims(" Ann ", "medic", T + 900), ""},
      {join_claims(n80 + "n", "medic", T + 900), "Invalid mesh credential name"},
      {join_claims("", "medic", T + 900), "Invalid mesh credential name"},
      {join_claims(" \t ", "medic", T + 900), "Invalid mesh credential name"},
      {join_claims("A\x01", "medic", T + 900), "Invalid mesh credential name"},
      {join_claims("A\tB", "medic", T + 900), "Invalid mesh credential name"},
      {join_claims("A\xc2\x85" "B", "medic", T + 900), "Invalid mesh credential name"},  // U+0085
      {join_claims("", "nurse", T - 1), "Invalid mesh credential name"},
      {join_claims("Ann", "Medic", T + 900), "Invalid mesh credential role"},
      {join_claims("Ann", " medic", T + 900), "Invalid mesh credential role"},
      {join_claims("Ann", "nurse", T - 1), "Invalid mesh credential role"},
      {join_claims("Ann", "", T + 900), "Invalid mesh credential role"},
      {join_claims("Ann", "doctor", T), ""},
      {join_claims("Ann", "doctor", T - 1), "Expired mesh credential"},
      {join_claims("Ann", "paramedic", T + 960), ""},
      {join_claims("Ann", "paramedic", T + 961), "Invalid mesh credential expiry"},
      {with_ids(join_claims("Ann", "responder", T + 900), "dev-1", std::nullopt),
       "Join credential must not bind a client id"},
      {with_ids(join_claims("Ann", "responder", T + 961), "dev-1", std::nullopt), "Invalid mesh credential expiry"},
      {session("medic", T + 43260, "dev-1"), ""},
      {session("medic", T + 43260, c128), ""},
      {session("medic", T + 43261, "dev-1"), "Invalid mesh credential expiry"},
      {session("medic", T + 43200, std::nullopt), "Session credential requires a valid client id"},
      {session("medic", T + 43200, ""), "Session credential requires a valid client id"},
      {session("medic", T + 43200, "a/b"), "Session credential requires a valid client id"},
      {session("medic", T + 43200, c128 + "c"), "Session credential requires a valid client id"},
      {session("medic", T + 43200, std::nullopt, "PAT-1"), "Session credential requires a valid client id"},
      {session("medic", T + 43200, "dev-1", "PAT-1"), "Only patient credentials may bind a patient ID"},
      {with_ids(join_claims("Ann", "responder", T + 900), std::nullopt, "PAT-1"),
       "Only patient credentials may bind a patient ID"},
      {with_ids(join_claims("Ann", "patient", T + 900), std::nullopt, std::nullopt),
       "Patient credential requires a valid patient ID"},
      {with_ids(join_claims("Ann", "patient", T + 900), std::nullopt, "PAT.1"),
       "Patient credential requires a valid patient ID"},
      {with_ids(join_claims("Ann", "patient", T + 900), std::nullopt, ""),
       "Patient credential requires a valid patient ID"},
      {with_ids(join_claims("Ann", "patient", T + 900), std::nullopt, p160 + "p"),
       "Patient credential requires a valid patient ID"},
      {with_ids(join_claims("Ann", "patient", T + 900), std::nullopt, p160), ""},
      {session("patient", T + 43200, "dev-1", "PAT-1"), ""},
  };
  for (const auto& c : cases) {
    const std::string json = records::write_join_claims(c.claims);
    // This call is given the time explicitly, while the verification below reads the pinned clock.
    // Both must mean T for the two results to agree.
    const auto checked = validate_join_claims(c.claims, T);
    EXPECT_EQ(checked ? "" : checked.error(), std::string(c.error)) << json;
    // The same rules decide what a verification of the signed claims says.
    const auto verified = verify_mesh_credential(sign_mesh_credential(c.claims));
    // Accepted claims must come back unchanged, so " Ann " keeps its spaces: verification does not
    // clean names as issuing does. The default claims stand in for a refusal, so that it fails the
    // comparison. Refused rows rely on sign_mesh_credential signing claims that break the rules.
    if (*c.error == '\0') {
      EXPECT_EQ(verified.value_or(JoinClaims{}), c.claims) << json;
    } else {
      EXPECT_EQ(error_of(verified), c.error) << json;
    }
  }
}

// The credential is issued at T and expires at T + 900. That second still counts as valid and the
// next does not.
TEST_F(Credentials, ExpiryIsInclusiveOfNow) {
  const std::string credential = issue_join_credential("Ann", "medic");
  set_now(T + 900);
  EXPECT_TRUE(verify_mesh_credential(credential));
  set_now(T + 901);
  EXPECT_EQ(error_of(verify_mesh_credential(credential)), "Expired mesh credential");
  // A verifier whose clock runs behind the issuer's still accepts up to 60 seconds.
  set_now(T - 60);
  EXPECT_TRUE(verify_mesh_credential(credential));
  // Seen from T - 61 the expiry is 961 seconds ahead, one more than the 900 plus 60 allowed, so it
  // is refused as too distant.
  set_now(T - 61);
  EXPECT_EQ(error_of(verify_mesh_credential(credential)), "Invalid mesh credential expiry");
}

TEST_F(Credentials, ARestartVoidsEveryCredential) {
  const std::string join = issue_join_credential("Ann", "medic");
  const std::string session = exchange_join_credential(issue_join_credential("Bo", "doctor"), "dev-1")->credential;
  {
    // Replaces the process key for this block. The fixture's key is back in force when the block
    // ends, as the last check of the test requires.
    ScopedFreshMeshKey next_run;
    EXPECT_EQ(error_of(verify_mesh_credential(join)), "Invalid mesh credential");
    EXPECT_EQ(error_of(verify_session_credential(session)), "Invalid mesh credential");
  }
  EXPECT_TRUE(verify_mesh_credential(join));
}

// The name is trimmed, stripped of control characters, cut to 80 characters, and replaced by
// "Volunteer" if blank. With 79 x, a control character and "yz", removal comes before the cut, so
// the "y" still fits. The role is trimmed and lowercased; whatever is not a known role becomes
// "responder", and so does "patient", which needs an id that this function does not take.
TEST_F(Credentials, IssuingChoosesTheRoleAndCleansTheName) {
  struct Case {
    std::string name;
    const char* role;
    std::string want_name;
    const char* want_role;
  } cases[] = {
      {"Ann", "medic", "Ann", "medic"},
      {"Ann", "Doctor", "Ann", "doctor"},
      {"Ann", "  PARAMEDIC \t", "Ann", "paramedic"},
      {"Ann", "responder", "Ann", "responder"},
      {"Ann", "patient", "Ann", "responder"},
      {"Ann", "nurse", "Ann", "responder"},
      {"Ann", "", "Ann", "responder"},
      {"Ann", "medic,doctor", "Ann", "responder"},
      {"   ", "medic", "Volunteer", "medic"},
      {"", "medic", "Volunteer", "medic"},
      {"  Ann Lee \n", "medic", "Ann Lee", "medic"},
      {"A\x01 B\x7f", "medic", "A B", "medic"},
      {"\x01 Ann", "medic", " Ann", "medic"},  // trimmed before the control character went
      {"\x01 \x02", "medic", "Volunteer", "medic"},
      {std::string(200, 'x'), "medic", std::string(80, 'x'), "medic"},
      {std::string(79, 'x') + "\x01" + "yz", "medic", std::string(79, 'x') + "y", "medic"},
      {"José Ávila", "medic", "José Ávila", "medic"},
  };
  for (const auto& c : cases) {
    // Verifying the result also proves that the cleaned name and role satisfy the claim rules,
    // which refuse blank, overlong or control-bearing names.
    const auto claims = verify_mesh_credential(issue_join_credential(c.name, c.role));
    ASSERT_TRUE(claims) << c.name << " / " << c.role << ": " << claims.error();
    EXPECT_EQ(without_jti(*claims), join_claims(c.want_name, c.want_role, T + 900)) << c.name << " / " << c.role;
  }
}

TEST_F(Credentials, SanitizedNamesFallBackWhenNothingIsLeft) {
  EXPECT_EQ(sanitize_display_name("", "Patient"), "Patient");
  EXPECT_EQ(sanitize_display_name("\u2003\u00a0", "Patient"), "Patient");  // Unicode white space
  // Only the escape character goes. The rest of the terminal sequence is printable and stays as
  // text.
  EXPECT_EQ(sanitize_display_name("\x1b[31m", "Patient"), "[31m");
  // 90 characters of two bytes each. The cut leaves 80 whole characters, 160 bytes, so it must not
  // count bytes or split a character.
  std::string long_accented;
  for (int i = 0; i < 90; ++i) long_accented += "é";
  std::string cut;
  for (int i = 0; i < 80; ++i) cut += "é";
  EXPECT_EQ(sanitize_display_name(long_accented, "Patient"), cut);
}

// An unusable patient id is refused, unlike a name, which is repaired. Shortening or cleaning an
// id could make it point to a different patient.
TEST_F(Credentials, PatientCredentialsBindTheirId) {
  EXPECT_EQ(without_jti(verify_mesh_credential(issue_patient_credential("", "PAT-1").value()).value()),
            (JoinClaims{"Patient", "patient", T + 900, CredentialKind::join, std::nullopt, "PAT-1"}));
  const std::string p160(160, 'p');
  EXPECT_EQ(verify_mesh_credential(issue_patient_credential(" Rosa ", p160).value())->patient_id, p160);
  for (const std::string& id : {std::string(161, 'p'), std::string("PAT.1"), std::string(""), std::string("PAT 1"),
                               std::string("PAT-é")}) {
    const auto issued = issue_patient_credential("Rosa", id);
    EXPECT_EQ(issued ? "<issued>" : issued.error(), "Invalid patient ID") << id;
  }
}

// The clock moves 10 seconds between issue and exchange, so the expected expiry, T + 43210, shows
// that the session's lifetime does not start at the join credential's issue.
TEST_F(Credentials, AJoinCredentialIsExchangedOnce) {
  const std::string join = issue_join_credential("Ann", "medic");
  set_now(T + 10);
  const auto grant = exchange_join_credential(join, "dev-1");
  ASSERT_TRUE(grant) << grant.error();
  const JoinClaims expected{"Ann", "medic", T + 10 + 43200, CredentialKind::session, "dev-1", std::nullopt};
  EXPECT_EQ(grant->claims, expected);
  EXPECT_EQ(verify_session_credential(grant->credential).value(), expected);
  EXPECT_EQ(verify_bound_session_credential(grant->credential, "dev-1").value(), expected);

  // Even the client that won cannot repeat the exchange. "dev-1" is also held by then and no
  // session is shown, yet the reported reason is the spent credential, so that check comes before
  // the one on the id.
  for (const char* client : {"dev-1", "dev-2"}) {
    const auto again = exchange_join_credential(join, client);
    EXPECT_EQ(again ? "<exchanged>" : again.error(), "Mesh join credential has already been used") << client;
  }
  // The session lasts 12 hours from the exchange.
  set_now(T + 10 + 43200);
  EXPECT_TRUE(verify_session_credential(grant->credential));
  set_now(T + 10 + 43201);
  EXPECT_EQ(error_of(verify_session_credential(grant->credential)), "Expired mesh credential");
}

// The client id is checked before the credential is marked as used. Otherwise a mistyped id would
// cost the user the credential.
TEST_F(Credentials, RefusalsBeforeTheExchangeLeaveTheCredentialUsable) {
  const std::string join = issue_join_credential("Ann", "medic");
  for (const std::string& client : {std::string(129, 'c'), std::string("a/b"), std::string(""), std::string("dev 1"),
                                   std::string("dév")}) {
    const auto refused = exchange_join_credential(join, client);
    EXPECT_EQ(refused ? "<exchanged>" : refused.error(), "Invalid mesh client id") << client;
  }
  const auto session = exchange_join_credential(join, std::string(128, 'c') + "").value();
  EXPECT_EQ(session.claims.client_id, std::string(128, 'c'));

  // The session credential is genuine and unexpired, so what refuses it is its kind.
  const auto presented = exchange_join_credential(session.credential, "dev-1");
  EXPECT_EQ(presented ? "<exchanged>" : presented.error(), "Expected a mesh join credential");
  const auto malformed = exchange_join_credential("nonsense", "dev-1");
  EXPECT_EQ(malformed ? "<exchanged>" : malformed.error(), "Malformed mesh credential");
}

TEST_F(Credentials, SessionChecksKnowTheKindAndTheClient) {
  const std::string join = issue_join_credential("Ann", "medic");
  EXPECT_EQ(error_of(verify_session_credential(join)), "Expected a field session credential");
  // A join credential has no client id to match, yet the answer names the kind, so the kind is
  // checked before the binding.
  EXPECT_EQ(error_of(verify_bound_session_credential(join, "dev-1")), "Expected a field session credential");
  const auto session = exchange_join_credential(join, "Dev-1").value();
  // The binding is an exact comparison: case counts, a trailing space is not trimmed, and an empty
  // id does not act as a wildcard.
  for (const char* other : {"dev-1", "DEV-1", "Dev-1 ", "Dev-2", ""}) {
    EXPECT_EQ(error_of(verify_bound_session_credential(session.credential, other)),
              "Mesh credential is bound to another client")
        << other;
  }
  EXPECT_EQ(error_of(verify_bound_session_credential("x", "Dev-1")), "Malformed mesh credential");
}

TEST_F(Credentials, PatientCredentialExchangesIntoAPatientSession) {
  const auto session = exchange_join_credential(issue_patient_credential("Rosa", "PAT-7").value(), "tab-3").value();
  EXPECT_EQ(session.claims, (JoinClaims{"Rosa", "patient", T + 43200, CredentialKind::session, "tab-3", "PAT-7"}));
}

// Within one second the name, role and expiry are equal, so `jti` alone separates the claims.
// Without it the second person's credential would match the first and be refused as already used.
TEST_F(Credentials, CredentialsOfOneSecondForOneNameAndRoleAreDistinctAndEachExchangesOnce) {
  const std::string first = issue_join_credential("Ann", "medic");
  const std::string second = issue_join_credential("Ann", "medic");
  const std::string patient_first = issue_patient_credential("Rosa", "PAT-7").value();
  const std::string patient_second = issue_patient_credential("Rosa", "PAT-7").value();
  EXPECT_NE(first, second);
  EXPECT_NE(patient_first, patient_second);
  EXPECT_TRUE(exchange_join_credential(first, "phone-1"));
  EXPECT_TRUE(exchange_join_credential(second, "phone-2"));
  EXPECT_TRUE(exchange_join_credential(patient_first, "tab-1"));
  EXPECT_TRUE(exchange_join_credential(patient_second, "tab-2"));
  EXPECT_EQ(exchange_join_credential(second, "phone-3").error(), "Mesh join credential has already been used");
}

// An id is held by one session at a time. To take a held id through exchange_join_credential, the
// caller must show the session that holds it at that moment.
TEST_F(Credentials, AClientIdBelongsToTheSessionThatTookItUntilThatSessionExpires) {
  const auto victim = exchange_join_credential(issue_join_credential("Ann", "medic"), "phone-a").value();
  EXPECT_TRUE(holds_client_id(victim.credential, "phone-a"));

  // Another device, with a join credential of its own, cannot take the id, whatever it shows.
  const std::string intruder_join = issue_join_credential("Eve", "doctor");
  // A genuine session, but for another id. Showing it for "phone-a" must fail just as showing
  // nothing or nonsense does.
  const auto intruder = exchange_join_credential(issue_join_credential("Eve", "doctor"), "phone-b").value();
  for (const std::optional<std::string_view> shown :
       {std::optional<std::string_view>(), std::optional<std::string_view>(intruder.credential),
        std::optional<std::string_view>("nonsense")}) {
    const auto refused = exchange_join_credential(intruder_join, "phone-a", shown);
    EXPECT_EQ(refused ? "<exchanged>" : refused.error(), "Mesh client id is held by another device");
  }
  EXPECT_TRUE(holds_client_id(victim.credential, "phone-a"));
  EXPECT_FALSE(holds_client_id(intruder.credential, "phone-a"));
  // The refusal left the intruder's join credential unspent: under an id of its own it works.
  EXPECT_TRUE(exchange_join_credential(intruder_join, "phone-c"));

  // The holder renews under its own id by showing its session; the new session holds it then.
  set_now(T + 100);
  // The clock was moved first because sessions carry no `jti`: a renewal in the same second would
  // have the same claims as the old session, and the two could not be told apart below.
  const auto renewed =
      exchange_join_credential(issue_join_credential("Ann", "medic"), "phone-a", victim.credential).value();
  EXPECT_TRUE(holds_client_id(renewed.credential, "phone-a"));
  // The old session has not reached its expiry, T + 43200, but renewal has already taken the id
  // from it. Showing it again therefore does not help either.
  EXPECT_FALSE(holds_client_id(victim.credential, "phone-a"));
  EXPECT_EQ(exchange_join_credential(issue_join_credential("Ann", "medic"), "phone-a", victim.credential).error(),
            "Mesh client id is held by another device");

  // Once the holding session has expired the id is free again.
  set_now(T + 100 + 43201);
  // The renewed session expires at T + 43300 and is still valid in that second, so the id becomes
  // free one second later, the time set above.
  const auto later = exchange_join_credential(issue_join_credential("Bo", "medic"), "phone-a");
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(holds_client_id(later->credential, "phone-a"));
}

// exchange_desktop_join_credential takes the id without being shown the holder's session. The
// earlier device loses the id at once and cannot win it back with its unexpired session.
TEST_F(Credentials, TheDesktopWindowTakesItsIdOverAndIsKnownAsTheWindow) {
  const auto device = exchange_join_credential(issue_join_credential("Ann", "medic"), "desk-1").value();
  // The same id obtained by an ordinary exchange does not count as the window, so the mark comes
  // from the way the session was made and not from the id.
  EXPECT_FALSE(is_desktop_session(device.credential, "desk-1"));
  const auto window = exchange_desktop_join_credential(issue_join_credential("Lead", "doctor"), "desk-1").value();
  EXPECT_TRUE(is_desktop_session(window.credential, "desk-1"));
  EXPECT_FALSE(is_desktop_session(window.credential, "desk-2"));
  EXPECT_FALSE(holds_client_id(device.credential, "desk-1"));
  EXPECT_EQ(exchange_join_credential(issue_join_credential("Ann", "medic"), "desk-1", device.credential).error(),
            "Mesh client id is held by another device");
}

TEST_F(Credentials, SixteenRacingExchangesHaveOneWinner) {
  const std::string join = issue_join_credential("Ann", "medic");
  std::atomic<int> ready{0};
  // Sized before the threads start, so each one writes its own element without a lock and the
  // vector does not reallocate under them.
  std::vector<std::string> outcomes(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // `i` is captured by value because the loop changes it while threads are running; the rest is
    // shared by reference and outlives the joins below. Each thread waits until all 16 have
    // arrived, so that the exchanges overlap.
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 16) std::this_thread::yield();
      // Each thread uses its own client id, so a loser cannot be refused because the id is held.
      // The one remaining reason is the spent credential.
      const auto grant = exchange_join_credential(join, "dev-" + std::to_string(i));
      outcomes[i] = grant ? "won" : grant.error();
    });
  }
  // The outcomes may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  int won = 0;
  for (const auto& outcome : outcomes) {
    if (outcome == "won") {
      ++won;
    } else {
      EXPECT_EQ(outcome, "Mesh join credential has already been used");
    }
  }
  EXPECT_EQ(won, 1);
}

TEST_F(Credentials, WithoutRandomBytesNothingIsSignedWithAWeakKey) {
  // Signed under a key that is gone when the lambda returns. The fixture's own key has not been
  // used yet, and this test depends on that: the key is made at first use, so the fault below can
  // still hit its creation.
  const std::string from_earlier_run = [] {
    ScopedFreshMeshKey other;
    return issue_join_credential("Ann", "medic");
  }();
  {
    // A nonzero return makes the operation fail with that errno. Zero lets every other operation
    // run as usual.
    platform::ScopedFault no_random([](platform::Op op, const std::filesystem::path&) {
      return op == platform::Op::random ? EIO : 0;
    });
    log::Capture capture;
    // This function returns a plain string, so failure appears as an empty one and callers must
    // check for it. The patient variant reports an error instead.
    EXPECT_EQ(issue_join_credential("Ann", "medic"), "");
    const auto patient = issue_patient_credential("Rosa", "PAT-1");
    EXPECT_EQ(patient ? "<issued>" : patient.error(), "Mesh credential key is unavailable");
    // Well-formed text needs the key to be judged, so the missing key is the answer. "x" is
    // refused on its form before the key is needed.
    EXPECT_EQ(error_of(verify_mesh_credential(from_earlier_run)), "Mesh credential key is unavailable");
    EXPECT_EQ(error_of(verify_mesh_credential("x")), "Malformed mesh credential");
    EXPECT_TRUE(capture.contains(log::Level::error, "Could not create the mesh credential key: "));
  }
  // The next use after the fault makes the key.
  const std::string credential = issue_join_credential("Ann", "medic");
  // The failed attempt is not remembered: the key is made on this later use, without a restart.
  EXPECT_TRUE(verify_mesh_credential(credential)) << credential;
  EXPECT_EQ(error_of(verify_mesh_credential(from_earlier_run)), "Invalid mesh credential");
}

// Needs neither clock nor key, so it does without the fixture. The two kinds of id differ in the
// dot, which a client id may contain and a patient id may not, and in length, 128 against 160. The
// row with an embedded NUL passes its length of 3, since the literal alone would end at "a".
TEST(CredentialRules, ClientAndPatientIdCharacters) {
  struct Case {
    std::string id;
    bool client;
    bool patient;
  } cases[] = {
      {"a", true, true},
      {"dev-1_A.b", true, false},
      {"PAT-1_x", true, true},
      {std::string(128, 'x'), true, true},
      {std::string(129, 'x'), false, true},
      {std::string(160, 'x'), false, true},
      {std::string(161, 'x'), false, false},
      {"", false, false},
      {"a b", false, false},
      {"a/b", false, false},
      {"a:b", false, false},
      {"a~b", false, false},
      {"é", false, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_client_id(c.id), c.client) << c.id;
    EXPECT_EQ(is_valid_credential_patient_id(c.id), c.patient) << c.id;
  }
}

}  // namespace
}  // namespace kivo::mesh
