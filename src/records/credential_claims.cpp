/*
 * Reads and writes the credential claims and reads the session exchange body, turning the engine's
 * structured read error into plain text on the way out.
 */
#include "records/credential_claims.hpp"

#include "records/record_write.hpp"

namespace kivo::records {

namespace {

template <class T>
Result<T> with_text(Result<T, RecordReadError>&& read) {
  if (!read) return fail(read.error().text());
  // A named rvalue reference is an lvalue, so without the move the record would be copied out of
  // `read`.
  return std::move(*read);
}

}  // namespace

Result<JoinClaims> read_join_claims(std::string_view payload) {
  return with_text(read_record_from_text<JoinClaims>(payload));
}

Result<HandoffClaims> read_handoff_claims(std::string_view payload) {
  return with_text(read_record_from_text<HandoffClaims>(payload));
}

Result<SessionExchangeRequest> read_session_exchange_request(std::string_view body) {
  return with_text(read_record_tracking_path<SessionExchangeRequest>(body));
}

std::string write_join_claims(const JoinClaims& claims) { return record_to_json(claims); }

std::string write_handoff_claims(const HandoffClaims& claims) { return record_to_json(claims); }

}  // namespace kivo::records
