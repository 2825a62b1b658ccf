// A reachability probe for listeners of this machine: one TCP connection attempt to
// 127.0.0.1, closed again at once. Sends nothing. Any thread may call.
#pragma once

#include <chrono>
#include <cstdint>

namespace kivo::platform {

// True when a connection to 127.0.0.1:`port` is established within `timeout`.
bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace kivo::platform
