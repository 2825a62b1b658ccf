// Mesh credentials: the signed texts with which phones and tablets join the conductor.
//
// A credential is base64url(claims JSON) "." base64url(HMAC-SHA256 of those JSON bytes), both
// unpadded. The key is 32 random bytes made at the first signing or verification of this
// process and kept only in its memory, so a restart voids every credential issued before it.
// A join credential (900 s, with a random `jti` so no two are alike) is exchanged once for a
// field session credential (12 h) bound to one device; the exchange remembers the digests of
// consumed join credentials until they expire, and which session holds each client id.
//
// Every failure is a fixed error text, returned and never logged; the HTTP layer maps it to a
// status. "Now" is platform::now() in whole seconds. Any thread: the key is made once under a
// lock and read-only afterwards, and the consumed-credential map has one lock held only for
// one exchange's purge, reuse test and insertion.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "records/credential_claims.hpp"

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace kivo::mesh {

// One HMAC-SHA256 computation by OpenSSL, shared with the discharge handoff credential.
class HmacSha256 {
 public:
  static constexpr std::size_t kSize = 32;
  // Fails only when OpenSSL cannot set up the computation.
  static Result<HmacSha256> start(std::span<const std::uint8_t> key);
  HmacSha256(HmacSha256&& other) noexcept;
  HmacSha256& operator=(HmacSha256&& other) noexcept;
  ~HmacSha256();

  void update(std::string_view bytes);
  // The 32-byte MAC; empty when OpenSSL failed at any step since start.
  std::string finish();
  // finish() compared with `mac` over all 32 bytes without an early exit; false when the
  // sizes differ.
  bool verify(std::string_view mac);

 private:
  explicit HmacSha256(EVP_MAC_CTX* ctx) : ctx_(ctx) {}
  EVP_MAC_CTX* ctx_ = nullptr;
  bool failed_ = false;
};

inline constexpr std::int64_t kJoinLifetime = 900;
inline constexpr std::int64_t kSessionLifetime = 43200;

// The claims JSON and its MAC under the process key. Empty only when the key could not be
// made (the system's random source failed; logged once per attempt as an error); such a text
// is refused by every verification.
std::string sign_mesh_credential(const records::JoinClaims& claims);

// The claims of a credential whose text, MAC and claims all pass, in that order.
Result<records::JoinClaims> verify_mesh_credential(std::string_view credential);

// The name, role, expiry, client id and patient id rules of a verified credential.
Status validate_join_claims(const records::JoinClaims& claims, std::int64_t now);

// A join credential for a responder device: the name sanitised (default "Volunteer"), the role
// one of medic, doctor, responder, paramedic (anything else is responder). Never fails; see
// sign_mesh_credential for the one case in which the text is empty.
std::string issue_join_credential(std::string_view name, std::string_view role);

// A join credential with role patient bound to the patient id (default name "Patient");
// "Invalid patient ID" when the id breaks the credential patient id rule.
Result<std::string> issue_patient_credential(std::string_view name, std::string_view patient_id);

struct SessionGrant {
  std::string credential;
  records::JoinClaims claims;
};

// Consumes the join credential and returns a session credential for `client_id` with its
// claims; the new session then holds the client id until it expires. A client id held by
// another unexpired session is refused ("Mesh client id is held by another device") unless
// `held_session` is that very session (the device renewing under its own id). A refusal
// before the consumption (bad credential, session presented, bad or held client id) leaves the
// join credential usable.
Result<SessionGrant> exchange_join_credential(std::string_view join_credential, std::string_view client_id,
                                              std::optional<std::string_view> held_session = std::nullopt);

// As exchange_join_credential for the desktop window's own join credential: the window's
// session takes its client id over whatever holds it, and is marked as the window's.
Result<SessionGrant> exchange_desktop_join_credential(std::string_view join_credential, std::string_view client_id);

// Whether `session_credential` is a valid session bound to `client_id` and the one that holds
// that id now; is_desktop_session also requires that the desktop window minted it.
bool holds_client_id(std::string_view session_credential, std::string_view client_id);
bool is_desktop_session(std::string_view session_credential, std::string_view client_id);

Result<records::JoinClaims> verify_session_credential(std::string_view credential);
// As verify_session_credential, and the session must be bound to exactly `client_id`.
Result<records::JoinClaims> verify_bound_session_credential(std::string_view credential, std::string_view client_id);

// Trimmed, control characters dropped, cut to 80 characters; `fallback` when that leaves
// nothing but white space.
std::string sanitize_display_name(std::string_view name, std::string_view fallback);

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_".
bool is_valid_client_id(std::string_view client_id);
// 1 to 160 bytes of ASCII letters, digits, "_" and "-".
bool is_valid_credential_patient_id(std::string_view patient_id);

// Now as the credentials read it: whole seconds since the Unix epoch, rounded down.
std::int64_t credential_now();

namespace detail {
struct MeshKeyCell;
}

// Test seam: while alive, the process key is a fresh one made at its next use, as in a new
// run of the program; the earlier key comes back at the end. Install before starting threads
// that sign or verify, end after they stop.
class ScopedFreshMeshKey {
 public:
  ScopedFreshMeshKey();
  ~ScopedFreshMeshKey();
  ScopedFreshMeshKey(const ScopedFreshMeshKey&) = delete;
  ScopedFreshMeshKey& operator=(const ScopedFreshMeshKey&) = delete;

 private:
  detail::MeshKeyCell* cell_;
  detail::MeshKeyCell* previous_;
};

}  // namespace kivo::mesh
