/*
 * Frees a list of ports from leftover copies of the program family. The socket tables are read
 * once for the whole list, then the holders of each port are judged one process at a time: a
 * holder is killed only if its image name matches and it runs under this process's effective user.
 * A kill that fails is logged and not retried; the result tells the caller only whether the time
 * budget held.
 */
#include "startup/port_reclaim.hpp"

#include <algorithm>

#include "platform/log.hpp"
#include "platform/port_holders.hpp"
#include "platform/process_kill.hpp"
#include "platform/self_process.hpp"

namespace kivo::startup {
namespace {

constexpr std::string_view kLog = "app_lib::startup";

void reclaim_holder(std::uint16_t port, std::uint32_t pid) {
  auto name = platform::process_image_name(pid);
  // Gone since the socket walk (an earlier kill, say) or not ours to inspect: nothing to do.
  if (!name) return;
  if (!is_own_image_name(*name)) {
    log::info(kLog, "[startup] Port {} held by non-KIVO PID {} \u2014 leaving it alone", port, pid);
    return;
  }
  // An owner that cannot be read is treated like another account, so doubt ends in leaving the
  // process alone.
  auto owner = platform::process_effective_user(pid);
  if (!owner || *owner != platform::effective_user_id()) {
    log::warn(kLog, "[startup] Stale KIVO process PID {} on port {} belongs to another account \u2014 leaving it alone",
              pid, port);
    return;
  }
  log::warn(kLog, "[startup] Killing stale KIVO process PID {} on port {}", pid, port);
  if (auto killed = platform::kill_process(pid); !killed) {
    log::warn(kLog, "[startup] Could not kill PID {} on port {}: {}", pid, port, killed.error().text());
  }
}

void reclaim_port(std::uint16_t port, const std::vector<std::uint32_t>& holders) {
  const std::uint64_t self = platform::current_process_id();
  for (std::uint32_t pid : holders) {
    if (pid == self) continue;
    reclaim_holder(port, pid);
  }
}

}  // namespace

bool is_own_image_name(std::string_view name) {
  return std::any_of(OWN_IMAGE_NAMES.begin(), OWN_IMAGE_NAMES.end(),
                     [&](std::string_view own) { return platform::same_image_name(name, own); });
}

ReclaimOutcome reclaim_ports(std::span<const std::uint16_t> ports, std::chrono::steady_clock::time_point sequence_start) {
  auto holders = platform::listening_process_ids(ports);
  if (!holders) log::debug(kLog, "[startup] the socket tables could not be read: {}", holders.error().text());
  for (std::uint16_t port : ports) {
    if (holders) {
      reclaim_port(port, (*holders)[port]);
    } else {
      log::warn(kLog, "[startup] netstat unavailable, skipping port {} cleanup", port);
    }
    // Tested after the work on a port, so the first port is handled even when the budget was spent
    // on entry. An empty list gives completed however late it is.
    if (std::chrono::steady_clock::now() - sequence_start > kStartupBudget) return ReclaimOutcome::budget_exhausted;
  }
  return ReclaimOutcome::completed;
}

ReclaimOutcome reclaim_service_ports(std::chrono::steady_clock::time_point sequence_start) {
  return reclaim_ports(SERVICE_PORTS, sequence_start);
}

}  // namespace kivo::startup
