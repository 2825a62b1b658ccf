/*
 * Walks a list of process ids and kills those that pass three filters in turn: not this process,
 * same effective user, same program file name.
 */
#include "platform/image_kill.hpp"

#include <unistd.h>

#include "platform/port_holders.hpp"
#include "platform/process_kill.hpp"
#include "platform/self_process.hpp"

namespace kivo::platform {

std::size_t kill_processes_by_image_name(std::string_view image_name) {
  if (image_name.empty()) return 0;
  auto pids = process_ids();
  if (!pids) return 0;
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  const std::uint32_t user = effective_user_id();
  std::size_t ended = 0;
  for (std::uint32_t pid : *pids) {
    if (pid == self) continue;
    auto owner = process_effective_user(pid);
    // An owner that cannot be read counts as no match, so the walk goes on.
    if (!owner || *owner != user) continue;
    auto image = process_image_name(pid);
    if (!image || *image != image_name) continue;
    if (kill_process(pid)) ++ended;
  }
  return ended;
}

}  // namespace kivo::platform
