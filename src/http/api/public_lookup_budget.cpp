/*
 * Keeps a sliding window of admitted lookup times per client address, with one shared instance
 * behind the two free functions.
 */
#include "http/api/public_lookup_budget.hpp"

#include <iterator>

namespace kivo::http::api {

bool PublicLookupBudget::allow(const boost::asio::ip::address& client, Clock::time_point now) {
  const auto recent = [now](Clock::time_point at) { return now - at < kWindow; };
  std::lock_guard lock(mutex_);
  if (history_.size() > kPruneAbove) {
    for (auto it = history_.begin(); it != history_.end();) {
      // The back is the last time recorded; once it has left the window the address has nothing
      // left to count.
      it = it->second.empty() || !recent(it->second.back()) ? history_.erase(it) : std::next(it);
    }
  }
  std::deque<Clock::time_point>& times = history_[client];
  while (!times.empty() && !recent(times.front())) times.pop_front();
  // With 20 lookups recorded at second 0, a call at second 59 is refused; at second 60 all have
  // been dropped and it is admitted.
  if (times.size() >= kLookupsPerWindow) return false;
  times.push_back(now);
  return true;
}

std::size_t PublicLookupBudget::addresses() const {
  std::lock_guard lock(mutex_);
  return history_.size();
}

void PublicLookupBudget::clear() {
  std::lock_guard lock(mutex_);
  history_.clear();
}

PublicLookupBudget& public_lookup_history() {
  static PublicLookupBudget budget;
  return budget;
}

bool allow_public_lookup(const boost::asio::ip::address& client, PublicLookupBudget::Clock::time_point now) {
  return public_lookup_history().allow(client, now);
}

}  // namespace kivo::http::api
