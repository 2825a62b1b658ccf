/*
 * Polls the socket with a zero timeout, so it returns at once; a failed poll counts as not closed.
 */
#include "platform/peer_closed.hpp"

#include <poll.h>

namespace kivo::platform {

bool peer_has_closed(int socket) {
  pollfd entry{};
  entry.fd = socket;
  entry.events = POLLRDHUP;
  if (::poll(&entry, 1, 0) <= 0) return false;
  return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace kivo::platform
