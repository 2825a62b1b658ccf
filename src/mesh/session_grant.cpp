/*
 * Writes a session grant out as the answer's JSON, and gets such a grant for the desktop window by
 * issuing a join credential and exchanging it in the same call.
 */
#include "mesh/session_grant.hpp"

#include <utility>

namespace kivo::mesh {

json::Value session_grant_json(SessionGrant grant) {
  // Refers into the by-value grant, so each text can be moved out once without touching the
  // caller's copy.
  records::JoinClaims& claims = grant.claims;
  json::Object answer;
  answer.set("access_token", std::move(grant.credential));
  // An absent id is written as null, so the key is present either way.
  answer.set("client_id", claims.client_id ? json::Value(std::move(*claims.client_id)) : json::Value());
  answer.set("expires_at", claims.exp);
  answer.set("name", std::move(claims.name));
  answer.set("patient_id", claims.patient_id ? json::Value(std::move(*claims.patient_id)) : json::Value());
  answer.set("role", std::move(claims.role));
  answer.set("token_type", "Bearer");
  return answer;
}

Result<json::Value> desktop_field_session(const std::string& client_id, const std::optional<std::string>& name,
                                          const std::optional<std::string>& role) {
  // The credential's own rules are mesh_qr's clamp: a blank name becomes "Volunteer", an
  // unknown or blank role "responder".
  const std::string join = issue_join_credential(name.value_or(""), role.value_or(""));
  // The credential is used up here and never leaves this function; the caller sees only the
  // resulting session or the exchange's error.
  auto grant = exchange_desktop_join_credential(join, client_id);
  if (!grant) return fail(std::move(grant.error()));
  return session_grant_json(std::move(*grant));
}

}  // namespace kivo::mesh
