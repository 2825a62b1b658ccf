// File calls beyond files.hpp that the start-up migration of the record store needs: metadata
// that does not follow links, a move that never replaces, and removal of an empty folder only.
// Same rules as files.hpp: every call asks the fault seam first and returns the OS error.
#pragma once

#include <filesystem>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

struct LinkStatus {
  bool is_link = false;       // a symbolic link (never followed)
  bool is_directory = false;  // a real folder, not a link to one
  bool is_regular = false;    // a real file, not a link to one
};

// Metadata of the path itself (lstat). A missing path fails with ENOENT. Fault op: stat.
Result<LinkStatus, OsError> link_status(const std::filesystem::path& path);

// Moves `from` to `to` on the same file system; fails with EEXIST when `to` exists, so a
// move never destroys what is already there. Flushes `to`'s folder. Fault op: rename.
Result<void, OsError> move_path_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a folder only when it is empty (fails with ENOTEMPTY otherwise). Fault op: remove.
Result<void, OsError> remove_empty_directory(const std::filesystem::path& path);

}  // namespace kivo::platform
