/*
 * Decides whether one more upload may be stored from figures taken afresh at each call: the bytes
 * already in the two upload folders and the free space on the data disk. The quota is tested
 * first, so its message wins when both limits are exceeded.
 */
#include "storage/attachment_quota.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"
#include "storage/data_dirs.hpp"

namespace kivo::storage {
namespace {

std::uint64_t stored_bytes(const std::filesystem::path& folder) {
  auto entries = platform::list_directory(folder);
  if (!entries) return 0;
  std::uint64_t total = 0;
  for (const platform::DirEntry& entry : *entries) {
    // Only files directly in the folder count; sub-folders are not descended into.
    if (entry.is_directory) continue;
    if (auto status = platform::file_status(folder / entry.name)) total += status->size;
  }
  return total;
}

std::uint64_t mebibytes(std::uint64_t bytes) { return bytes >> 20; }

}  // namespace

std::filesystem::path chat_attachments_dir() { return data_dir() / "attachments" / "chat"; }
std::filesystem::path avatars_dir() { return data_dir() / "avatars"; }

Status check_attachment_room(std::uint64_t incoming, const AttachmentLimits& limits) {
  const std::uint64_t stored = stored_bytes(chat_attachments_dir()) + stored_bytes(avatars_dir());
  if (stored + incoming > limits.quota_bytes) {
    return fail(fmt::format(
        "Attachment storage unavailable: uploads have used up their quota of {} MiB; clear the chat to make room",
        mebibytes(limits.quota_bytes)));
  }
  // An exact fit passes: with the default floor, a 10 MiB file needs at least 522 MiB free.
  if (auto free = platform::free_disk_bytes(data_dir()); free && *free < incoming + limits.disk_floor_bytes) {
    return fail(fmt::format("Attachment storage unavailable: less than {} MiB would stay free on the data disk",
                            mebibytes(limits.disk_floor_bytes)));
  }
  return {};
}

}  // namespace kivo::storage
