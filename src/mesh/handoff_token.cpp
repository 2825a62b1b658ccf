/*
 * Issues and checks signed claims that tie a patient id to an expiry time. Signing and checking
 * both start from handoff_mac_init, so they share key and label, and both feed the MAC the JSON
 * bytes rather than their base64url form. A check goes through size and shape, then the MAC, then
 * the patient and the expiry.
 */
#include "mesh/handoff_token.hpp"

#include "commands/patient_validation.hpp"
#include "records/credential_claims.hpp"
#include "storage/install_key.hpp"
#include "text/base64.hpp"

namespace kivo::mesh {
namespace {

constexpr std::size_t kMaxCredentialBytes = 1024;
constexpr std::int64_t kExpirySlack = 60;

// Keeps a MAC made for this credential from standing for any other use of the installation
// key: 26 bytes, the last one zero.
constexpr std::string_view kDomainLabel{"KIVO discharge handoff v1\0", 26};
// The explicit length keeps the final zero byte; built from the bare literal, the view would stop
// before it at 25 bytes. Changing the label makes every credential already issued fail its check.
static_assert(kDomainLabel.size() == 26 && kDomainLabel.back() == '\0');

constexpr std::string_view kMalformed = "Malformed discharge handoff credential";

}  // namespace

Result<HmacSha256> handoff_mac_init() {
  const storage::Key* key = storage::installation_key();
  if (key == nullptr) return fail("KIVO installation key is unavailable");
  auto mac = HmacSha256::start(*key);
  if (!mac) return fail(mac.error());
  mac->update(kDomainLabel);
  return mac;
}

Result<std::string> sign_handoff_credential(std::string_view patient_id) {
  if (!commands::is_valid_patient_id(patient_id)) return fail("Invalid patient ID");
  const records::HandoffClaims claims{std::string(patient_id), credential_now() + kHandoffLifetime};
  const std::string json = records::write_handoff_claims(claims);
  auto mac = handoff_mac_init();
  if (!mac) return fail(mac.error());
  mac->update(json);
  const std::string signature = mac->finish();
  if (signature.empty()) return fail("HMAC-SHA256 is unavailable");
  return text::base64url_encode(json) + "." + text::base64url_encode(signature);
}

Status verify_handoff_credential(std::string_view credential, std::string_view patient_id) {
  if (credential.size() > kMaxCredentialBytes) return fail(std::string(kMalformed));
  // The base64url alphabet has no dot, so the first one is the separator.
  const auto dot = credential.find('.');
  if (dot == std::string_view::npos) return fail(std::string(kMalformed));
  auto payload = text::base64url_decode(credential.substr(0, dot));
  if (!payload) return fail(std::string(kMalformed));
  auto signature = text::base64url_decode(credential.substr(dot + 1));
  if (!signature) return fail(std::string(kMalformed));

  auto mac = handoff_mac_init();
  if (!mac) return fail(mac.error());
  mac->update(*payload);
  if (!mac->verify(*signature)) return fail("Invalid discharge handoff credential");

  // The claims are parsed only once the MAC has matched the exact bytes they are read from.
  auto claims = records::read_handoff_claims(*payload);
  if (!claims) return fail(std::string(kMalformed));
  if (claims->patient_id != patient_id) return fail("Discharge handoff credential is for another patient");
  const std::int64_t now = credential_now();
  if (claims->exp < now) return fail("Expired discharge handoff credential");
  // The slack allows for a clock that has stepped back since signing. Signed at 1000, exp is
  // 2593000: a clock reading 940 still passes, 939 is refused, and at the other end 2593000 passes
  // and 2593001 has expired.
  if (claims->exp > now + kHandoffLifetime + kExpirySlack) return fail("Invalid discharge handoff expiry");
  return {};
}

}  // namespace kivo::mesh
