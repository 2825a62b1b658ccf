// What tells one version of a file from the next without reading it: its inode (an atomic
// replacement gives a new one), size and modification time (a change in place moves one of
// them). Used by the in-memory indexes of stored files to notice a change made behind the
// program's back. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

struct FileIdentity {
  bool is_link = false;  // a symbolic link (never followed)
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // nanoseconds since the Unix epoch
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the path itself (lstat). A missing path fails with ENOENT. Fault op: stat.
Result<FileIdentity, OsError> file_identity(const std::filesystem::path& path);

}  // namespace kivo::platform
