// Counts what each field session holds at once (model calls in flight, open sockets of one
// route), so that one device cannot take what all the others share. A slot is held for as long
// as its ticket lives; a session that already holds all of its slots gets none. Any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/router.hpp"
#include "records/credential_claims.hpp"

namespace kivo::http::api {

// The session a credential belongs to: its device when it is bound to one, else its holder's
// role and name (a join credential, which many devices may present at once, is one session).
std::string session_key(const records::JoinClaims& claims);

class SessionSlots {
 public:
  explicit SessionSlots(std::size_t per_session) : per_session_(per_session) {}
  SessionSlots(const SessionSlots&) = delete;
  SessionSlots& operator=(const SessionSlots&) = delete;

  using Ticket = std::shared_ptr<void>;

  // A held slot, or null when the session holds per_session already. The SessionSlots must
  // outlive its tickets.
  Ticket claim(const std::string& session);

  std::size_t held(const std::string& session) const;

 private:
  void release(const std::string& session);

  const std::size_t per_session_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> held_;
};

// Model calls in flight per session: beyond it a request is answered 429 with
// kTooManyModelCalls.
inline constexpr std::size_t kModelCallsPerSession = 4;
inline constexpr const char* kTooManyModelCalls =
    "Too many translation or transcription requests from this device at once; wait for one to finish";
SessionSlots& model_call_slots();

// Takes a model-call slot of the request's session into `ticket`; the 429 answer when it holds
// all of them. A request without claims (a desktop door) is not counted.
std::optional<Reply> claim_model_call(const RouteRequest& request, SessionSlots::Ticket& ticket);

}  // namespace kivo::http::api
