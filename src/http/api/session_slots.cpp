/*
 * Counts held slots per session key; a shared_ptr deleter returns the slot, so it comes back when
 * the last copy of its ticket goes.
 */
#include "http/api/session_slots.hpp"

#include <utility>

#include "http/answers.hpp"

namespace kivo::http::api {

std::string session_key(const records::JoinClaims& claims) {
  // The prefixes keep the two kinds of key apart: client id "a" becomes "device\na", while role
  // "r" with name "a" becomes "holder\nr\na".
  if (claims.client_id) return "device\n" + *claims.client_id;
  return "holder\n" + claims.role + "\n" + claims.name;
}

SessionSlots::Ticket SessionSlots::claim(const std::string& session) {
  {
    // The lock ends with this block, before the ticket is built: if shared_ptr fails to allocate,
    // it runs the deleter, and release takes the same mutex.
    std::lock_guard lock(mutex_);
    std::size_t& count = held_[session];
    if (count >= per_session_) return nullptr;
    ++count;
  }
  // The ticket's own object is nothing; its deleter gives the slot back.
  return Ticket(static_cast<void*>(this), [this, session](void*) { release(session); });
}

std::size_t SessionSlots::held(const std::string& session) const {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(session);
  return it == held_.end() ? 0 : it->second;
}

void SessionSlots::release(const std::string& session) {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(session);
  if (it == held_.end()) return;
  // Dropping the entry at zero keeps the map from growing with every session ever seen.
  if (--it->second == 0) held_.erase(it);
}

SessionSlots& model_call_slots() {
  static auto* slots = new SessionSlots(kModelCallsPerSession);  // never destroyed: tickets may end after exit begins
  return *slots;
}

std::optional<Reply> claim_model_call(const RouteRequest& request, SessionSlots::Ticket& ticket) {
  if (!request.claims) return std::nullopt;
  ticket = model_call_slots().claim(session_key(*request.claims));
  if (!ticket) return json_error_response(429, kTooManyModelCalls);
  return std::nullopt;
}

}  // namespace kivo::http::api
