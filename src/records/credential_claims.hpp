// The claims inside the mesh's credentials and the body of the session exchange. The mesh
// writes the claims with these writers before it signs them (the MAC covers exactly these
// bytes, so they are never written twice) and reads them only after the MAC was checked.
// Lengths, roles, expiry windows and which kind may carry which id are the mesh's checks on
// the record read, not the reader's. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/result.hpp"
#include "records/record_decl.hpp"

namespace kivo::records {

// join for join and patient-device credentials, session for field session credentials.
enum class CredentialKind { join, session };

template <>
struct EnumNames<CredentialKind> {
  static constexpr std::array<std::string_view, 2> names = {"join", "session"};
};

struct JoinClaims {
  std::string name;
  std::string role;
  std::int64_t exp = 0;  // seconds since 1970-01-01T00:00:00Z
  CredentialKind kind = CredentialKind::join;
  std::optional<std::string> client_id;   // the device a session credential is bound to
  std::optional<std::string> patient_id;  // the patient a patient-device credential is bound to
  // Random per issued join credential, so no two are the same text (and so the same one-use
  // record) even when minted in one second for one name and role.
  std::optional<std::string> jti = std::nullopt;
  friend bool operator==(const JoinClaims&, const JoinClaims&) = default;
};

// The discharge handoff credential's claims.
struct HandoffClaims {
  std::string patient_id;
  std::int64_t exp = 0;
  friend bool operator==(const HandoffClaims&, const HandoffClaims&) = default;
};

// The body of POST /api/session: the client id the session is to be bound to.
struct SessionExchangeRequest {
  std::string client_id;
  friend bool operator==(const SessionExchangeRequest&, const SessionExchangeRequest&) = default;
};

template <>
struct Record<JoinClaims> {
  static constexpr std::string_view name = "JoinClaims";
  static constexpr auto fields = std::tuple{
      required("name", &JoinClaims::name),
      required("role", &JoinClaims::role),
      required("exp", &JoinClaims::exp),
      required("kind", &JoinClaims::kind),
      optional("client_id", &JoinClaims::client_id).omitted_when_none(),
      optional("patient_id", &JoinClaims::patient_id).omitted_when_none(),
      optional("jti", &JoinClaims::jti).omitted_when_none(),
  };
};

template <>
struct Record<HandoffClaims> {
  static constexpr std::string_view name = "HandoffClaims";
  static constexpr auto fields = std::tuple{
      required("patient_id", &HandoffClaims::patient_id),
      required("exp", &HandoffClaims::exp),
  };
};

template <>
struct Record<SessionExchangeRequest> {
  static constexpr std::string_view name = "SessionExchangeRequest";
  static constexpr auto fields = std::tuple{
      required("client_id", &SessionExchangeRequest::client_id),
  };
};

// From the decoded payload bytes (one JSON document); the error text has its position.
Result<JoinClaims> read_join_claims(std::string_view payload);
Result<HandoffClaims> read_handoff_claims(std::string_view payload);
// From the request body, through the path-tracking layer ("client_id: invalid type: ...").
Result<SessionExchangeRequest> read_session_exchange_request(std::string_view body);

// Compact, keys in declaration order; `client_id`, `patient_id` and `jti` left out when none.
std::string write_join_claims(const JoinClaims& claims);
std::string write_handoff_claims(const HandoffClaims& claims);

}  // namespace kivo::records
