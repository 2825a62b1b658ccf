/*
 * Issues, verifies and exchanges HMAC-signed mesh credentials. Signing and verification reach the
 * process key by one path, and claims are parsed only after the MAC over their bytes has matched.
 * An exchange verifies the join credential, tests who holds the client id, consumes the
 * credential, signs a session and records it as the new holder, in that order. The shared state is
 * a key cell with its holder map, reached through an atomic pointer, and a separate process-wide
 * map of consumed credentials. Session checks have two depths: signature and claims alone, or also
 * a match with the recorded holder.
 */
#include "mesh/join_token.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "text/base64.hpp"
#include "text/unicode_text.hpp"

namespace kivo::mesh {
namespace {

using records::CredentialKind;
using records::JoinClaims;

constexpr std::string_view kTarget = "app_lib::mesh::join_token";
// Tested before any decoding, so an oversized text costs neither base64 work nor a MAC.
constexpr std::size_t kMaxCredentialBytes = 2048;
// Counted in code points, not bytes: 80 letters of two bytes each fill 160 bytes and still fit.
constexpr std::size_t kMaxNameChars = 80;
// A credential may be signed a little ahead of the verifier's clock.
constexpr std::int64_t kExpirySlack = 60;

constexpr std::string_view kMalformed = "Malformed mesh credential";
constexpr std::string_view kKeyUnavailable = "Mesh credential key is unavailable";
constexpr std::string_view kClientIdHeld = "Mesh client id is held by another device";

using Key = std::array<std::uint8_t, 32>;

}  // namespace

namespace {

using Digest = std::array<std::uint8_t, 32>;

struct DigestHash {
  std::size_t operator()(const Digest& d) const noexcept {
    std::size_t h;
    // Copying the leading bytes avoids reading the array through a size_t pointer, which the
    // aliasing and alignment rules do not allow.
    std::memcpy(&h, d.data(), sizeof h);  // a SHA-256 digest is already uniform
    return h;
  }
};

// The session that holds a client id: the digest of its credential text, its exp, and whether
// the desktop window minted it.
struct Holder {
  Digest session{};
  // Inclusive: the session still holds the id in the second equal to exp, and the entry counts as
  // expired once exp < now.
  std::int64_t exp = 0;
  bool desktop = false;
};

}  // namespace

// The process key. Made at first use; a failed draw leaves the cell empty so the next use
// tries again rather than ever signing with a key that is not random.
//
// Beside it, which session holds each client id: a device picks its own id, so without this
// record any admitted device could take another's id (its roster entry, its picture, its hub
// connection and the calls aimed at it) by exchanging a new join credential under it. The
// record dies with the key, as every session it names does.
struct detail::MeshKeyCell {
  // Serialises the first draw of the key. Once ready is true, readers use the key without this
  // lock.
  std::mutex lock;
  std::atomic<bool> ready{false};
  std::array<std::uint8_t, 32> key{};

  // Must stay separate from the key's lock: an exchange signs and verifies while holding this one,
  // and those calls go through mesh_credential_key, which can take the other.
  std::mutex holders_lock;
  std::unordered_map<std::string, Holder> holders;
};

namespace {

detail::MeshKeyCell g_process_key;
// The indirection lets ScopedFreshMeshKey swap the key and the holder map as one. The map of
// consumed credentials lies outside the cell and is not swapped.
std::atomic<detail::MeshKeyCell*> g_key_cell{&g_process_key};

// Creates the key by double-checked locking: the acquire load of ready pairs with the release
// store below, so a thread that sees true also sees all 32 bytes. The returned pointer is valid as
// long as its cell; null means the random draw failed.
const Key* mesh_credential_key() {
  detail::MeshKeyCell* cell = g_key_cell.load(std::memory_order_acquire);
  if (cell->ready.load(std::memory_order_acquire)) return &cell->key;
  std::lock_guard guard(cell->lock);
  // Tested again because another thread may have made the key while this one waited. A second draw
  // would void credentials already signed with the first.
  if (!cell->ready.load(std::memory_order_relaxed)) {
    Key drawn{};
    if (auto made = platform::random_bytes(drawn); !made) {
      log::error(kTarget, "Could not create the mesh credential key: {}", made.error().text());
      return nullptr;
    }
    cell->key = drawn;
    // The stack copy is wiped with OPENSSL_cleanse because a compiler may drop a plain memset on
    // an object about to go out of scope.
    OPENSSL_cleanse(drawn.data(), drawn.size());
    cell->ready.store(true, std::memory_order_release);
  }
  return &cell->key;
}

Result<HmacSha256> keyed_mac() {
  const Key* key = mesh_credential_key();
  if (key == nullptr) return fail(std::string(kKeyUnavailable));
  return HmacSha256::start(*key);
}

// UsedJoinCredentials: digest of a consumed join credential's text -> its exp. `broken` is
// set when an exchange failed half-way inside the lock; from then on the map cannot be trusted
// to know every consumed credential, so exchanges are refused rather than risk a second use.
struct UsedJoinCredentials {
  std::mutex lock;
  bool broken = false;
  std::unordered_map<Digest, std::int64_t, DigestHash> consumed;
};

// One map for the process, built at the first call; the language makes that initialisation
// thread-safe.
UsedJoinCredentials& used_join_credentials() {
  static UsedJoinCredentials used;
  return used;
}

// Also gives nullopt when the reported length is not 32, so a partly filled digest is not used as
// a map key.
std::optional<Digest> sha256(std::string_view text) {
  Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

// From consumed_before, `done` means that nothing stands in the way yet, not that the credential
// was consumed.
enum class Consume { done, reused, unavailable };

// Whether the credential was consumed and has not expired; nothing is recorded.
Consume consumed_before(const Digest& digest, std::int64_t now) {
  UsedJoinCredentials& used = used_join_credentials();
  std::lock_guard guard(used.lock);
  if (used.broken) return Consume::unavailable;
  const auto found = used.consumed.find(digest);
  // An expired entry may still be in the map, since only consume_join_credential purges it. For an
  // entry with exp 1000, now = 1000 gives reused and now = 1001 gives done.
  return found != used.consumed.end() && found->second >= now ? Consume::reused : Consume::done;
}

// Repeats the test of consumed_before because the lock was released in between. With test and
// insertion under one lock, two racing exchanges of the same credential cannot both get done.
Consume consume_join_credential(const Digest& digest, std::int64_t exp, std::int64_t now) {
  UsedJoinCredentials& used = used_join_credentials();
  std::lock_guard guard(used.lock);
  if (used.broken) return Consume::unavailable;
  try {
    // Keeps the map from growing without end. The test is the one by which validate_join_claims
    // calls a credential expired, so the two should change together.
    std::erase_if(used.consumed, [now](const auto& entry) { return entry.second < now; });
    if (used.consumed.contains(digest)) return Consume::reused;
    used.consumed.emplace(digest, exp);
  } catch (const std::bad_alloc&) {
    // Nothing resets this flag, so exchanges stay refused until the process restarts.
    used.broken = true;
    return Consume::unavailable;
  }
  return Consume::done;
}

// Written out because std::isalnum depends on the locale and is undefined for negative char
// values.
bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_field_role(std::string_view role) {
  return role == "medic" || role == "doctor" || role == "patient" || role == "responder" || role == "paramedic";
}

// Turns free text into a role that validation accepts: "DOCTOR" becomes "doctor", and "nurse"
// becomes "responder". "patient" also becomes "responder", because that role needs a bound patient
// id and is set only by issue_patient_credential.
std::string join_role(std::string_view role) {
  std::string lower(text::trim_white_space(role));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "medic" || lower == "doctor" || lower == "responder" || lower == "paramedic") return lower;
  return "responder";
}

// 16 random bytes, unpadded base64url; none when the system's random source failed.
std::optional<std::string> random_claim_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::random_bytes(bytes)) return std::nullopt;
  // 16 bytes are 128 bits, which at six bits a character give 22 characters.
  return text::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The MAC is taken over the raw JSON, not its base64url form, and verify_mesh_credential computes
// it over the decoded payload. A change to one side must be made on the other.
Result<std::string> sign(const JoinClaims& claims) {
  const std::string json = records::write_join_claims(claims);
  auto mac = keyed_mac();
  if (!mac) return fail(mac.error());
  mac->update(json);
  const std::string signature = mac->finish();
  // Empty means that OpenSSL failed in update or finish. Without this test the result would be a
  // credential with nothing after its dot.
  if (signature.empty()) return fail(std::string(kKeyUnavailable));
  return text::base64url_encode(json) + "." + text::base64url_encode(signature);
}

}  // namespace

Result<HmacSha256> HmacSha256::start(std::span<const std::uint8_t> key) {
  // Fetched once and kept for the life of the process. A failed fetch is kept as well, so each
  // later start fails too.
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac == nullptr) return fail("HMAC-SHA256 is unavailable");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
  if (ctx == nullptr) return fail("HMAC-SHA256 is unavailable");
  // Takes ownership at once, so that the early return after a failed init frees ctx through the
  // destructor.
  HmacSha256 mac(ctx);
  // A writable array because the OSSL_PARAM constructor takes a char*; the size 0 passed with it
  // makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) return fail("HMAC-SHA256 is unavailable");
  return mac;
}

HmacSha256::HmacSha256(HmacSha256&& other) noexcept : ctx_(other.ctx_), failed_(other.failed_) {
  // Without this both destructors would free the same context. The moved-from object stays usable:
  // update does nothing and finish returns an empty string.
  other.ctx_ = nullptr;
}

HmacSha256& HmacSha256::operator=(HmacSha256&& other) noexcept {
  // Self-assignment has to be skipped, as the object would otherwise free its own context and go
  // on pointing at it.
  if (this != &other) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = other.ctx_;
    failed_ = other.failed_;
    other.ctx_ = nullptr;
  }
  return *this;
}

// EVP_MAC_CTX_free accepts null, so a moved-from object needs no test here.
HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(ctx_); }

void HmacSha256::update(std::string_view bytes) {
  if (ctx_ == nullptr || failed_) return;
  // The failure is latched instead of returned: finish then yields an empty string and verify
  // yields false, so callers need only look at the end result.
  if (EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) failed_ = true;
}

std::string HmacSha256::finish() {
  if (ctx_ == nullptr || failed_) return {};
  std::string mac(kSize, '\0');
  std::size_t size = 0;
  const bool done = EVP_MAC_final(ctx_, reinterpret_cast<unsigned char*>(mac.data()), &size, mac.size()) == 1;
  failed_ = true;  // a finished computation takes no more input
  if (!done || size != kSize) return {};
  return mac;
}

// Uses up the computation through finish, so a second verify on the same object returns false. The
// size test also stops the empty result of a failed computation from matching an empty `mac`.
bool HmacSha256::verify(std::string_view mac) {
  const std::string expected = finish();
  if (expected.size() != kSize || mac.size() != kSize) return false;
  return CRYPTO_memcmp(expected.data(), mac.data(), kSize) == 0;
}

// cell_ must stay declared before previous_: members are initialised in declaration order, and the
// exchange publishes cell_ while fetching the cell it replaces.
ScopedFreshMeshKey::ScopedFreshMeshKey()
    : cell_(new detail::MeshKeyCell), previous_(g_key_cell.exchange(cell_, std::memory_order_acq_rel)) {}

ScopedFreshMeshKey::~ScopedFreshMeshKey() {
  // The earlier cell goes back before this one is wiped and deleted, so the global pointer is not
  // left on freed memory. Nested scopes must end in reverse order, since each restores the cell it
  // found.
  g_key_cell.store(previous_, std::memory_order_release);
  OPENSSL_cleanse(cell_->key.data(), cell_->key.size());
  delete cell_;
}

std::int64_t credential_now() {
  return std::chrono::floor<std::chrono::seconds>(platform::now().time_since_epoch()).count();
}

std::string sign_mesh_credential(const JoinClaims& claims) {
  auto signed_text = sign(claims);
  // Drops the reason for a failure; a caller that has to report it calls sign directly, as
  // issue_patient_credential does.
  return signed_text ? std::move(*signed_text) : std::string();
}

Result<JoinClaims> verify_mesh_credential(std::string_view credential) {
  if (credential.size() > kMaxCredentialBytes) return fail(std::string(kMalformed));
  // The base64url alphabet has no dot, so the first one marks the end of the payload.
  const auto dot = credential.find('.');
  if (dot == std::string_view::npos) return fail(std::string(kMalformed));
  auto payload = text::base64url_decode(credential.substr(0, dot));
  if (!payload) return fail(std::string(kMalformed));
  auto signature = text::base64url_decode(credential.substr(dot + 1));
  if (!signature) return fail(std::string(kMalformed));

  auto mac = keyed_mac();
  if (!mac) return fail(mac.error());
  mac->update(*payload);
  if (!mac->verify(*signature)) return fail("Invalid mesh credential");

  auto claims = records::read_join_claims(*payload);
  if (!claims) return fail(std::string(kMalformed));
  // The clock is read at each verification, so a text that passed earlier can fail later with no
  // change to it.
  if (auto valid = validate_join_claims(*claims, credential_now()); !valid) return fail(valid.error());
  return claims;
}

// The first rule broken decides the error text. Both ends of exp are bounded, so a correctly
// signed credential with too distant an expiry is refused as well.
Status validate_join_claims(const JoinClaims& claims, std::int64_t now) {
  const std::string& name = claims.name;
  // sanitize_display_name shapes issued names to these limits; loosening it without changing this
  // test would produce credentials that fail verification.
  if (text::code_point_count(name) > kMaxNameChars || text::trim_white_space(name).empty() ||
      text::has_control_character(name, false)) {
    return fail("Invalid mesh credential name");
  }
  if (!is_field_role(claims.role)) return fail("Invalid mesh credential role");
  if (claims.exp < now) return fail("Expired mesh credential");
  if (claims.kind == CredentialKind::session) {
    // With now = 1000 a session may expire at 1000 + 43200 + 60 = 44260 at the latest.
    if (claims.exp > now + kSessionLifetime + kExpirySlack) return fail("Invalid mesh credential expiry");
    if (!claims.client_id || !is_valid_client_id(*claims.client_id)) {
      return fail("Session credential requires a valid client id");
    }
  } else {
    // With now = 1000 the latest accepted expiry is 1000 + 900 + 60 = 1960.
    if (claims.exp > now + kJoinLifetime + kExpirySlack) return fail("Invalid mesh credential expiry");
    if (claims.client_id) return fail("Join credential must not bind a client id");
  }
  // Together with the next test this makes a patient id present exactly when the role is patient.
  if (claims.role != "patient" && claims.patient_id) return fail("Only patient credentials may bind a patient ID");
  if (claims.role == "patient" && (!claims.patient_id || !is_valid_credential_patient_id(*claims.patient_id))) {
    return fail("Patient credential requires a valid patient ID");
  }
  return {};
}

std::string issue_join_credential(std::string_view name, std::string_view role) {
  JoinClaims claims;
  claims.name = sanitize_display_name(name, "Volunteer");
  claims.role = join_role(role);
  claims.exp = credential_now() + kJoinLifetime;
  claims.kind = CredentialKind::join;
  claims.jti = random_claim_id();
  // Without a jti, two credentials issued in the same second for the same name and role would have
  // the same text, and consuming one would spend both.
  if (!claims.jti) return std::string();
  return sign_mesh_credential(claims);
}

Result<std::string> issue_patient_credential(std::string_view name, std::string_view patient_id) {
  // The same rule is applied at verification, so a bad id is reported at issue rather than when
  // the device tries to join.
  if (!is_valid_credential_patient_id(patient_id)) return fail("Invalid patient ID");
  JoinClaims claims;
  claims.name = sanitize_display_name(name, "Patient");
  claims.role = "patient";
  claims.exp = credential_now() + kJoinLifetime;
  claims.kind = CredentialKind::join;
  claims.patient_id = std::string(patient_id);
  claims.jti = random_claim_id();
  if (!claims.jti) return fail(std::string(kKeyUnavailable));
  return sign(claims);
}

namespace {

// The join credential's text, MAC, claims and kind, and the client id, in that order.
Result<JoinClaims> verify_join_for(std::string_view join_credential, std::string_view client_id) {
  auto join = verify_mesh_credential(join_credential);
  if (!join) return fail(join.error());
  if (join->kind != CredentialKind::join) return fail("Expected a mesh join credential");
  if (!is_valid_client_id(client_id)) return fail("Invalid mesh client id");
  return join;
}

Result<SessionGrant> session_for(JoinClaims join, std::string_view client_id) {
  JoinClaims session;
  session.name = std::move(join.name);
  session.role = std::move(join.role);
  // The lifetime runs from the exchange, not from the issue or expiry of the join credential.
  session.exp = credential_now() + kSessionLifetime;
  session.kind = CredentialKind::session;
  session.client_id = std::string(client_id);
  session.patient_id = std::move(join.patient_id);
  auto credential = sign(session);
  if (!credential) return fail(credential.error());
  return SessionGrant{std::move(*credential), std::move(session)};
}

}  // namespace

namespace {

// Decides whether exchange_for makes a held id prove its session, and is recorded in the new
// Holder.
enum class Claim { device, desktop };

// The exchange proper, under the holders' lock from the holder test to the new holder, so
// two exchanges racing for one free id cannot both win it. Lock order: holders, then the
// used-credential map; nothing takes them the other way.
Result<SessionGrant> exchange_for(std::string_view join_credential, std::string_view client_id,
                                  std::optional<std::string_view> held_session, Claim claim) {
  // Done before the holders' lock is taken, so a text that fails verification does not hold up
  // other exchanges.
  auto join = verify_join_for(join_credential, client_id);
  if (!join) return fail(join.error());

  const std::int64_t now = credential_now();
  const auto digest = sha256(join_credential);
  if (!digest) return fail("Mesh admission state is unavailable");

  // Loaded once and used to the end, so that the lock taken and the map changed belong to the same
  // cell.
  detail::MeshKeyCell* cell = g_key_cell.load(std::memory_order_acquire);
  std::lock_guard holders_guard(cell->holders_lock);
  const std::string id(client_id);
  // After this purge, a holder found below has not expired at `now`; an id whose session has run
  // out is free to any device.
  std::erase_if(cell->holders, [now](const auto& entry) { return entry.second.exp < now; });
  // A spent credential is named as such whatever id it is presented for.
  if (const Consume before = consumed_before(*digest, now); before != Consume::done) {
    return fail(before == Consume::reused ? "Mesh join credential has already been used"
                                          : "Mesh admission state is unavailable");
  }
  if (auto held = cell->holders.find(id); held != cell->holders.end() && claim == Claim::device) {
    // Only the holder itself renews: it shows the session the id is held by.
    const auto shown = held_session ? sha256(*held_session) : std::nullopt;
    // The order of the tests matters: `shown` has a value only if held_session has one, so both
    // dereferences are valid once the first test passes. The digest comparison does not stop at
    // the first difference, and a matching text must still verify as a session for this id.
    if (!shown || CRYPTO_memcmp(shown->data(), held->second.session.data(), shown->size()) != 0 ||
        !verify_bound_session_credential(*held_session, client_id)) {
      return fail(std::string(kClientIdHeld));
    }
  }

  // Once this yields done the credential is spent, and a failure further down does not give it
  // back. A refusal that should leave it usable belongs above this point.
  switch (consume_join_credential(*digest, join->exp, now)) {
    case Consume::unavailable:
      return fail("Mesh admission state is unavailable");
    case Consume::reused:
      return fail("Mesh join credential has already been used");
    case Consume::done:
      break;
  }
  auto grant = session_for(std::move(*join), client_id);
  if (!grant) return fail(grant.error());
  const auto session_digest = sha256(grant->credential);
  if (!session_digest) return fail("Mesh admission state is unavailable");
  try {
    // Replaces any earlier holder. After a renewal or a takeover by the desktop window, a
    // different older session text still passes verification until it expires but no longer
    // matches in holder_shown.
    cell->holders.insert_or_assign(id, Holder{*session_digest, grant->claims.exp, claim == Claim::desktop});
  } catch (const std::bad_alloc&) {
    return fail("Mesh admission state is unavailable");
  }
  return grant;
}

// The holder of `client_id` when `session` is its credential text and has not expired.
std::optional<Holder> holder_shown(std::string_view session, std::string_view client_id) {
  const auto shown = sha256(session);
  if (!shown) return std::nullopt;
  detail::MeshKeyCell* cell = g_key_cell.load(std::memory_order_acquire);
  std::lock_guard guard(cell->holders_lock);
  auto held = cell->holders.find(std::string(client_id));
  // Expiry is tested here because only an exchange purges the map, so an entry can outlast its
  // session.
  if (held == cell->holders.end() || held->second.exp < credential_now()) return std::nullopt;
  if (CRYPTO_memcmp(shown->data(), held->second.session.data(), shown->size()) != 0) return std::nullopt;
  // Returned as a copy, since the entry may be replaced or erased as soon as the lock is released.
  return held->second;
}

}  // namespace

Result<SessionGrant> exchange_join_credential(std::string_view join_credential, std::string_view client_id,
                                              std::optional<std::string_view> held_session) {
  return exchange_for(join_credential, client_id, held_session, Claim::device);
}

Result<SessionGrant> exchange_desktop_join_credential(std::string_view join_credential, std::string_view client_id) {
  // No held session is passed because the desktop claim skips the holder test.
  return exchange_for(join_credential, client_id, std::nullopt, Claim::desktop);
}

bool holds_client_id(std::string_view session_credential, std::string_view client_id) {
  return verify_bound_session_credential(session_credential, client_id) &&
         holder_shown(session_credential, client_id).has_value();
}

bool is_desktop_session(std::string_view session_credential, std::string_view client_id) {
  if (!verify_bound_session_credential(session_credential, client_id)) return false;
  const auto holder = holder_shown(session_credential, client_id);
  return holder && holder->desktop;
}

Result<JoinClaims> verify_session_credential(std::string_view credential) {
  auto claims = verify_mesh_credential(credential);
  if (!claims) return fail(claims.error());
  // Both kinds are signed with the same key, so without this test a join credential would pass as
  // a session.
  if (claims->kind != CredentialKind::session) return fail("Expected a field session credential");
  return claims;
}

Result<JoinClaims> verify_bound_session_credential(std::string_view credential, std::string_view client_id) {
  auto claims = verify_session_credential(credential);
  if (!claims) return fail(claims.error());
  if (claims->client_id != client_id) return fail("Mesh credential is bound to another client");
  return claims;
}

std::string sanitize_display_name(std::string_view name, std::string_view fallback) {
  const std::string_view trimmed = text::trim_white_space(name);
  std::string kept;
  std::size_t count = 0;
  // Steps by code point, so the cut at 80 does not split a UTF-8 sequence. Dropped control
  // characters are not counted: 80 letters with a tab among them keep all 80.
  for (std::size_t at = 0; at < trimmed.size() && count < kMaxNameChars;) {
    const text::CodePoint cp = text::code_point_at(trimmed, at);
    // An ill-formed sequence has no code point to classify, so it is kept, counted as one, and
    // left to utf8_with_replacement at the end.
    const bool control = cp.value != text::kIllFormed && text::is_control_character(static_cast<char32_t>(cp.value));
    if (!control) {
      kept.append(trimmed.substr(cp.begin, cp.end - cp.begin));
      ++count;
    }
    at = cp.end;
  }
  // Dropped control characters can leave only the white space between them; such a name
  // would fail the blank test of every verification, so it counts as nothing left.
  if (text::trim_white_space(kept).empty()) return std::string(fallback);
  return text::utf8_with_replacement(std::move(kept));
}

bool is_valid_client_id(std::string_view client_id) {
  if (client_id.empty() || client_id.size() > 128) return false;
  for (char c : client_id) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool is_valid_credential_patient_id(std::string_view patient_id) {
  if (patient_id.empty() || patient_id.size() > 160) return false;
  for (char c : patient_id) {
    // No dot is allowed here, unlike in client ids: "a.b" is a valid client id but not a valid
    // patient id.
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace kivo::mesh
