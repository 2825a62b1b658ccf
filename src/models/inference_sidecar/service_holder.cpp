/*
 * Decides whether a port's listener is one of our own services by checking the process ids that
 * hold its socket. The managed child and this process pass at once; another process needs both
 * this account's effective user and a known program name. A single holder that fails, or cannot be
 * looked up, makes the whole answer false.
 */
#include "models/inference_sidecar/service_holder.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/port_holders.hpp"
#include "platform/self_process.hpp"

namespace kivo::models {
namespace {

constexpr std::array<std::string_view, 4> kServicePrograms = {"kivo_inference", "kivo_inference_gpu", "kivo_whisper",
                                                              "kivo_nllb"};

bool is_service_program(std::string_view name) {
  return std::any_of(kServicePrograms.begin(), kServicePrograms.end(),
                     [&](std::string_view own) { return platform::same_image_name(name, own); });
}

}  // namespace

bool is_own_service_listener(std::uint16_t port, std::optional<std::uint32_t> child) {
  const std::array<std::uint16_t, 1> ports = {port};
  auto holders = platform::listening_process_ids(ports);
  if (!holders) return false;
  const auto found = holders->find(port);
  if (found == holders->end() || found->second.empty()) return false;
  const std::uint64_t self = platform::current_process_id();
  for (const std::uint32_t pid : found->second) {
    if ((child && pid == *child) || pid == self) continue;
    auto owner = platform::process_effective_user(pid);
    // A failed lookup counts as a foreign holder, so doubt leads to a refusal.
    if (!owner || *owner != platform::effective_user_id()) return false;
    auto name = platform::process_image_name(pid);
    if (!name || !is_service_program(*name)) return false;
  }
  return true;
}

}  // namespace kivo::models
