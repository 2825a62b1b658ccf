// How often one client address may search the public family lookup board: at most 20
// admitted lookups in any 60 seconds. A refused request records nothing, so asking again
// and again does not push the wait further out.
//
// The history is one map from address (the port is not part of it) to the monotonic times
// of that address's admitted lookups, oldest first, behind one lock held only for the
// check-and-record step. It is never stored and lives as long as the program. The map is
// pruned of addresses with no recent lookup only once it holds more than 1,024 of them, so
// an ordinary check does constant work under the lock. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/ip/address.hpp>

namespace kivo::http::api {

class PublicLookupBudget {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kLookupsPerWindow = 20;
  static constexpr Clock::duration kWindow = std::chrono::seconds(60);
  static constexpr std::size_t kPruneAbove = 1024;

  // Whether `client` may look up now; an admitted lookup is recorded at `now`. A time counts
  // while `now` minus it is below the window.
  bool allow(const boost::asio::ip::address& client, Clock::time_point now);

  // Addresses held, and forgetting them all: for tests, which share the process-wide one.
  std::size_t addresses() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<boost::asio::ip::address, std::deque<Clock::time_point>> history_;
};

// The process-wide budget of the board route.
PublicLookupBudget& public_lookup_history();

// Asks the process-wide budget.
bool allow_public_lookup(const boost::asio::ip::address& client, PublicLookupBudget::Clock::time_point now);

}  // namespace kivo::http::api
