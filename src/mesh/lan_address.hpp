// The conductor's IPv4 address on the local network: the local side of a UDP socket
// connected towards an outside address. Connecting a UDP socket only picks the outgoing
// interface; no datagram is ever sent. Any thread; never fails.
#pragma once

#include <string>

namespace kivo::mesh {

// Dotted decimal, or "127.0.0.1" when any step fails (no network, no route).
std::string local_lan_ip();

// Test seam: while alive, local_lan_ip() connects towards `address` (port 80) instead of
// the outside address, so a test can take the real socket path to a known answer.
class ScopedLanProbeTarget {
 public:
  explicit ScopedLanProbeTarget(std::string address);
  ~ScopedLanProbeTarget();
  ScopedLanProbeTarget(const ScopedLanProbeTarget&) = delete;
  ScopedLanProbeTarget& operator=(const ScopedLanProbeTarget&) = delete;

 private:
  std::string previous_;
};

}  // namespace kivo::mesh
