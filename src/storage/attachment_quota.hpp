// Room for uploaded files (chat attachments, roster pictures) on the data disk. Uploads are
// the one way a device can fill the disk that the patient records live on, so together they
// get a quota, and none is taken while the disk itself runs low. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/result.hpp"

namespace kivo::storage {

struct AttachmentLimits {
  std::uint64_t quota_bytes = 1ull << 30;        // chat attachments and roster pictures together
  std::uint64_t disk_floor_bytes = 512ull << 20;  // what must stay free on the data disk
};

// data_dir() / "attachments" / "chat" and data_dir() / "avatars".
std::filesystem::path chat_attachments_dir();
std::filesystem::path avatars_dir();

// Success when a file of `incoming` bytes fits: the stored uploads plus it stay within the
// quota, and the disk keeps its floor once it is written. Otherwise, both answered 503 by their
// words:
//   "Attachment storage unavailable: uploads have used up their quota of <n> MiB; clear the chat to make room"
//   "Attachment storage unavailable: less than <n> MiB would stay free on the data disk"
// An unreadable folder counts as empty; a disk whose free space cannot be read is not refused.
Status check_attachment_room(std::uint64_t incoming, const AttachmentLimits& limits = {});

}  // namespace kivo::storage
