/*
 * Looks at a path without following a final link, moves it without overwriting, and removes an
 * empty folder, using direct system calls. Each public function asks the fault seam first, so an
 * injected error returns before the disk is touched. System errors come back as the errno value,
 * taken before another call can change it.
 */
#include "platform/files_extra.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fault.hpp"

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;

tl::unexpected<OsError> os_fail(int code) { return tl::unexpected(OsError{code}); }

// A bare name such as "a.txt" has an empty parent, which open() would refuse, so it becomes ".";
// "/x/a.txt" gives "/x".
fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

int sync_folder(const fs::path& folder) {
  if (int e = injected_fault(Op::fsync_dir, folder)) return e;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

}  // namespace

Result<LinkStatus, OsError> link_status(const fs::path& path) {
  if (int e = injected_fault(Op::stat, path)) return os_fail(e);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_fail(errno);
  LinkStatus status;
  status.is_link = S_ISLNK(st.st_mode);
  status.is_directory = S_ISDIR(st.st_mode);
  status.is_regular = S_ISREG(st.st_mode);
  return status;
}

Result<void, OsError> move_path_no_replace(const fs::path& from, const fs::path& to) {
  if (int e = injected_fault(Op::rename, to)) return os_fail(e);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    // Only EINVAL and ENOSYS lead on to the link; another error, EEXIST included, ends the move
    // with `from` still in place.
    if (e != EINVAL && e != ENOSYS) return os_fail(e);
    // File systems without no-replace renames: a hard link never replaces either. Only
    // files take this road; a folder on such a file system fails with the link's error.
    if (::link(from.c_str(), to.c_str()) != 0) return os_fail(errno);
    if (::unlink(from.c_str()) != 0) {
      // Saved first, because the unlink that takes back the new name may set errno anew.
      int u = errno;
      ::unlink(to.c_str());
      return os_fail(u);
    }
  }
  if (int e = sync_folder(folder_of(to))) return os_fail(e);
  return {};
}

Result<void, OsError> remove_empty_directory(const fs::path& path) {
  if (int e = injected_fault(Op::remove, path)) return os_fail(e);
  if (::rmdir(path.c_str()) != 0) return os_fail(errno);
  return {};
}

}  // namespace kivo::platform
