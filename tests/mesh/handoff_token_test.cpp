// The discharge handoff credential with a known installation key, so that a credential can be
// written here independently of the code under test and compared whole.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "../storage/storage_test_env.hpp"
#include "mesh/handoff_token.hpp"
#include "platform/clock.hpp"
#include "text/base64.hpp"

namespace kivo::mesh {
namespace {

// The fixture's clock starts at this second, and the literal expiries in the claims below are
// counted from it: 1702592000 is T + 2592000, which is 30 days of 86400 seconds. Changing T means
// recomputing those literals and the expected credential text.
constexpr std::int64_t T = 1700000000;  // 2023-11-14T22:13:20Z

// HMAC-SHA256 under 32 bytes of 'k', over the label and the claims bytes.
std::string forge(std::string_view claims_json) {
  // Must equal the key the fixture installs. With another key a forged credential would be refused
  // at its MAC, and the cases about its claims would no longer reach the claims.
  const std::string key(32, 'k');
  // The explicit length keeps the NUL that ends the label: 25 visible characters and one zero
  // byte. Built from the pointer alone, the string would stop before the NUL and the MAC would
  // come out different.
  std::string input("KIVO discharge handoff v1\0", 26);
  input += claims_json;
  unsigned char mac[32];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &size);
  // The claims are encoded as given, without being parsed, so a test can put a valid MAC on text
  // the signer would not write, such as a repeated member or trailing characters.
  return text::base64url_encode(claims_json) + "." +
         text::base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), size));
}

class Handoff : public ::testing::Test {
 protected:
  void set_now(std::int64_t seconds) { now_.store(seconds); }

  // Declared before the clock because the clock's lambda reads it through `this`; destruction runs
  // in reverse, so the clock override goes first. set_now therefore takes effect at the next
  // reading of the time.
  std::atomic<std::int64_t> now_{T};
  platform::ScopedClock clock_{[this] { return platform::SystemTime(std::chrono::seconds(now_.load())); }};
  storage::ScopedKeyCell key_{storage::testing::key_of('k')};
};

// Turns success into a text of its own, so that accepted and refused cases can share one table and
// one comparison.
std::string error_of(const Status& status) { return status ? "<good>" : status.error(); }

TEST_F(Handoff, SignedCredentialIsTheClaimsAndTheirLabelledMac) {
  const std::string expected =
      "eyJwYXRpZW50X2lkIjoiUEFULTAwMSIsImV4cCI6MTcwMjU5MjAwMH0.GVvDDgEB-pTxBQBE218XQ06YkjC2KSJ6gDM18FJV3oo";
  // Comparing the whole text pins the member order, the spacing of the claims and the unpadded
  // encoding, and the next line shows that forge arrives at the same bytes by its own route.
  EXPECT_EQ(sign_handoff_credential("PAT-001").value(), expected);
  EXPECT_EQ(forge(R"({"patient_id":"PAT-001","exp":1702592000})"), expected);
  EXPECT_TRUE(verify_handoff_credential(expected, "PAT-001"));
}

TEST_F(Handoff, SigningNeedsAStorePatientId) {
  for (const char* id : {"123", "pat-1", "PAT_1", "PAT-1.2", "PAT-1/2", "", "PAT"}) {
    const auto signed_text = sign_handoff_credential(id);
    EXPECT_EQ(signed_text ? "<signed>" : signed_text.error(), "Invalid patient ID") << id;
  }
  // The prefix alone is enough, and the length limit counts it: 4 + 124 = 128 characters pass, 4 +
  // 125 = 129 do not.
  EXPECT_TRUE(sign_handoff_credential("PAT-"));
  EXPECT_TRUE(sign_handoff_credential("PAT-" + std::string(124, 'x')));
  EXPECT_FALSE(sign_handoff_credential("PAT-" + std::string(125, 'x')));
}

// The expected texts fix the order of the checks: length and encoding, then the MAC, then the
// shape of the claims, then the patient, and the expiry last. That is why the expired credential
// of PAT-002 is reported as another patient's.
TEST_F(Handoff, VerificationTextsInTheirOrder) {
  const std::string good = sign_handoff_credential("PAT-001").value();
  const std::string payload = good.substr(0, good.find('.'));
  const std::string mac = good.substr(good.find('.') + 1);
  // The expiry cases sit on both edges. An expiry equal to the current second still passes and one
  // second earlier is expired; at the far end T + 2592000 + 60 passes and 61 does not, so an
  // expiry may lie 60 seconds beyond the thirty days.
  struct Case {
    std::string text;
    const char* patient;
    const char* error;
  } cases[] = {
      {good, "PAT-001", "<good>"},
      {good, "PAT-002", "Discharge handoff credential is for another patient"},
      {good, "pat-001", "Discharge handoff credential is for another patient"},
      {good, "PAT-001 ", "Discharge handoff credential is for another patient"},
      {payload + mac, "PAT-001", "Malformed discharge handoff credential"},
      {payload + "=." + mac, "PAT-001", "Malformed discharge handoff credential"},
      {payload + "." + mac + "=", "PAT-001", "Malformed discharge handoff credential"},
      {payload + "." + mac + ".x", "PAT-001", "Malformed discharge handoff credential"},
      {payload + "." + text::base64url_encode(std::string(31, 'x')), "PAT-001", "Invalid discharge handoff credential"},
      {payload + "." + text::base64url_encode(std::string(33, 'x')), "PAT-001", "Invalid discharge handoff credential"},
      {forge(R"({"patient_id":"PAT-002","exp":1702592000})").substr(0, payload.size() + 1) + mac, "PAT-002",
       "Invalid discharge handoff credential"},
      // A MAC over the claims without the label is not this credential's MAC.
      {payload + "." +
           [] {
             unsigned char out[32];
             unsigned int size = 0;
             const std::string key(32, 'k');
             const std::string json = R"({"patient_id":"PAT-001","exp":1702592000})";
             HMAC(EVP_sha256(), key.data(), 32, reinterpret_cast<const unsigned char*>(json.data()), json.size(), out,
                  &size);
             return text::base64url_encode(std::string_view(reinterpret_cast<const char*>(out), size));
           }(),
       "PAT-001", "Invalid discharge handoff credential"},
      {forge(R"({"patient_id":"PAT-001"})"), "PAT-001", "Malformed discharge handoff credential"},
      {forge(R"({"patient_id":"PAT-001","exp":"1702592000"})"), "PAT-001", "Malformed discharge handoff credential"},
      {forge(R"({"patient_id":"PAT-001","exp":1702592000} x)"), "PAT-001", "Malformed discharge handoff credential"},
      {forge(R"({"patient_id":"PAT-001","exp":1702592000,"exp":1702592000})"), "PAT-001",
       "Malformed discharge handoff credential"},
      {forge(R"({"exp":1702592000,"patient_id":"PAT-001","ward":"W1"})"), "PAT-001", "<good>"},
      {forge(R"({"patient_id":"PAT-001","exp":1700000000})"), "PAT-001", "<good>"},
      {forge(R"({"patient_id":"PAT-001","exp":1699999999})"), "PAT-001", "Expired discharge handoff credential"},
      {forge(R"({"patient_id":"PAT-001","exp":1702592060})"), "PAT-001", "<good>"},
      {forge(R"({"patient_id":"PAT-001","exp":1702592061})"), "PAT-001", "Invalid discharge handoff expiry"},
      {forge(R"({"patient_id":"PAT-002","exp":1699999999})"), "PAT-001",
       "Discharge handoff credential is for another patient"},
      {std::string(1025, 'A'), "PAT-001", "Malformed discharge handoff credential"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(verify_handoff_credential(c.text, c.patient)), c.error) << c.text;

  // 1024 bytes are examined: a well-formed text of that length fails only at its MAC.
  const std::string at_limit = text::base64url_encode(std::string(735, 'a')) + "." + std::string(43, 'A');
  ASSERT_EQ(at_limit.size(), 1024u);
  EXPECT_EQ(error_of(verify_handoff_credential(at_limit, "PAT-001")), "Invalid discharge handoff credential");
  // The extra character makes the MAC part 44 characters, or 33 bytes, which the table above
  // reports as invalid. Getting the malformed text instead shows that the length limit was applied
  // first.
  EXPECT_EQ(error_of(verify_handoff_credential(at_limit + "A", "PAT-001")), "Malformed discharge handoff credential");
}

TEST_F(Handoff, LivesThirtyDaysAndCanBeUsedAgain) {
  const std::string credential = sign_handoff_credential("PAT-001").value();
  set_now(T + 29 * 86400);
  EXPECT_TRUE(verify_handoff_credential(credential, "PAT-001"));
  // The repeated call is deliberate: a successful verification must not use the credential up.
  EXPECT_TRUE(verify_handoff_credential(credential, "PAT-001"));
  set_now(T + 2592000);
  EXPECT_TRUE(verify_handoff_credential(credential, "PAT-001"));
  set_now(T + 2592001);
  EXPECT_EQ(error_of(verify_handoff_credential(credential, "PAT-001")), "Expired discharge handoff credential");
}

TEST_F(Handoff, WithoutTheInstallationKeyOnlyTheTextIsChecked) {
  const std::string good = sign_handoff_credential("PAT-001").value();
  // Hides the fixture's key for the rest of this test. The credential has to be signed before this
  // line, as signing fails from here on.
  storage::ScopedKeyCell unavailable{std::nullopt};
  const auto signed_text = sign_handoff_credential("PAT-001");
  EXPECT_EQ(signed_text ? "<signed>" : signed_text.error(), "KIVO installation key is unavailable");
  EXPECT_EQ(error_of(verify_handoff_credential(good, "PAT-001")), "KIVO installation key is unavailable");
  EXPECT_EQ(error_of(verify_handoff_credential(good + "=", "PAT-001")), "Malformed discharge handoff credential");
  EXPECT_EQ(error_of(verify_handoff_credential("no-dot", "PAT-001")), "Malformed discharge handoff credential");
  // The patient id rule comes before the key.
  const auto bad_id = sign_handoff_credential("bad");
  EXPECT_EQ(bad_id ? "<signed>" : bad_id.error(), "Invalid patient ID");
}

TEST_F(Handoff, AnotherInstallationKeyVoidsTheCredential) {
  const std::string good = sign_handoff_credential("PAT-001").value();
  storage::ScopedKeyCell other{storage::testing::key_of('z')};
  EXPECT_EQ(error_of(verify_handoff_credential(good, "PAT-001")), "Invalid discharge handoff credential");
}

// The key file of the data directory is what survives a restart of the program.
class HandoffAcrossRestarts : public storage::testing::DataDirTest {};

// This fixture sets no fixed key, so the test holds only if the second key cell finds the key that
// signed the credential.
TEST_F(HandoffAcrossRestarts, ACredentialOutlivesTheProcessKeyCell) {
  const std::string credential = sign_handoff_credential("PAT-001").value();
  storage::ScopedKeyCell next_run;  // loads the key again from the data directory
  EXPECT_TRUE(verify_handoff_credential(credential, "PAT-001"));
}

}  // namespace
}  // namespace kivo::mesh
