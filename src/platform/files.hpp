// Files and folders. Every call that can fail returns the operating-system error; callers
// wrap it into their own message. All new files are created with mode 0600 and all new
// folders with mode 0700: nothing here makes a record readable by other accounts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

namespace fs = std::filesystem;

Result<std::string, OsError> read_file(const fs::path& path);

// At most the first `max_bytes` of a regular file (fewer when it is shorter), with the same
// refusals as read_file; for a look at a file's header without reading all of it.
Result<std::string, OsError> read_file_prefix(const fs::path& path, std::size_t max_bytes);

// The steps of a whole-file write, so callers can name the one that failed.
enum class WriteStep { create, write, flush, replace };

struct WriteFailure {
  WriteStep step;
  OsError error;
};

// Writes `data` to `temp` (created new with O_EXCL, mode 0600, so an existing file there
// fails the create step), flushes it to stable storage, renames it over `target` and flushes
// the folder. `temp` must be in the same folder as `target`. On any failure the temporary
// file is removed (errors of that removal are ignored) and `target` is untouched.
// Once the rename has put the new file in place the write has happened: a failing folder
// flush after it is not a failure. The call succeeds and logs one warning that durability is
// not confirmed (target "app_lib::platform").
Result<void, WriteFailure> replace_file_atomically(const fs::path& temp, const fs::path& target,
                                                   std::string_view data);

// As replace_file_atomically, but the last step never replaces an existing `target`: when one
// exists (another process published it first) the replace step fails with EEXIST. On file
// systems without no-replace renames the file is published by a hard link; when dropping the
// temporary name then fails, the new `target` is removed again before the failure is
// reported, so a failed call never leaves a file it made. A failing folder flush after the
// file is in place is, as above, a warning and not a failure.
Result<void, WriteFailure> publish_new_file(const fs::path& temp, const fs::path& target, std::string_view data);

struct FileStatus {
  bool is_directory = false;
  bool is_regular = false;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits
  std::uint32_t owner = 0;  // user id of the owner
  std::chrono::system_clock::time_point modified{};  // last change of the content
};

// Metadata of a path (following links). A missing path fails with ENOENT.
Result<FileStatus, OsError> file_status(const fs::path& path);

// True when the path exists (any metadata error counts as "does not exist").
bool path_exists(const fs::path& path);

// Creates the folder and any missing parents with mode 0700; an existing folder is success.
Result<void, OsError> make_directories(const fs::path& path);

// As make_directories, and the last folder is then left with mode 0700 even when it existed
// with a looser one (a folder that holds private keys). Fault op: mkdir.
Result<void, OsError> make_private_directory(const fs::path& path);

// Creates exactly one new folder (mode 0700); its parent must exist, and an existing path
// fails with EEXIST, so a caller knows the folder is its own. Fault op: mkdir.
Result<void, OsError> make_new_directory(const fs::path& path);

// Removes a file, or a folder with everything inside it.
Result<void, OsError> remove_path(const fs::path& path);

// Renames `from` to `to`, replacing `to` when it exists, then flushes `to`'s folder. A failing
// folder flush after the rename is a logged warning, not a failure: the rename has happened.
Result<void, OsError> rename_path(const fs::path& from, const fs::path& to);

// Bytes an unprivileged writer may still use on the file system that holds `path`. Fault op:
// stat.
Result<std::uint64_t, OsError> free_disk_bytes(const fs::path& path);

// Test seam: while it lives, free_disk_bytes answers `bytes` for every path.
class ScopedFreeDiskBytes {
 public:
  explicit ScopedFreeDiskBytes(std::uint64_t bytes);
  ~ScopedFreeDiskBytes();
  ScopedFreeDiskBytes(const ScopedFreeDiskBytes&) = delete;
  ScopedFreeDiskBytes& operator=(const ScopedFreeDiskBytes&) = delete;
};

struct DirEntry {
  std::string name;  // raw bytes of the entry's name
  bool is_directory = false;
};

// Entries of a folder, without "." and "..", in no particular order.
Result<std::vector<DirEntry>, OsError> list_directory(const fs::path& path);

// Calls the start-up migration needs: metadata that does not follow links, a move that never
// replaces, and removal of an empty folder only.
struct LinkStatus {
  bool is_link = false;       // a symbolic link (never followed)
  bool is_directory = false;  // a real folder, not a link to one
  bool is_regular = false;    // a real file, not a link to one
};

// Metadata of the path itself (lstat). A missing path fails with ENOENT. Fault op: stat.
Result<LinkStatus, OsError> link_status(const fs::path& path);

// Moves `from` to `to` on the same file system; fails with EEXIST when `to` exists, so a
// move never destroys what is already there. Where no-replace renames are missing, a hard link
// and the removal of `from` do the move; when that removal fails `to` is removed again and the
// call fails, so `from` is where it was. Flushes `to`'s folder; a failing flush after the move
// is a logged warning, not a failure. Fault ops: rename (EINVAL or ENOSYS there takes the link
// road, whose link is a second rename), remove (dropping `from` after the link).
Result<void, OsError> move_path_no_replace(const fs::path& from, const fs::path& to);

// Removes a folder only when it is empty (fails with ENOTEMPTY otherwise). Fault op: remove.
Result<void, OsError> remove_empty_directory(const fs::path& path);

}  // namespace kivo::platform
