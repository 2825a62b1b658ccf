#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/fault.hpp"
#include "platform/fd_guard.hpp"
#include "platform/log.hpp"

namespace kivo::platform {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
constexpr std::string_view kLogTarget = "app_lib::platform";

tl::unexpected<OsError> os_fail(int code) { return tl::unexpected(OsError{code}); }
tl::unexpected<WriteFailure> step_fail(WriteStep step, int code) {
  return tl::unexpected(WriteFailure{step, OsError{code}});
}

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

int sync_folder(const fs::path& folder) {
  if (int e = injected_fault(Op::fsync_dir, folder)) return e;
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

// Called once the new name is in place. The file is there for every reader from now on, so a
// failed folder flush cannot undo the write: reporting it as failed would make callers retry
// (a second patient) or give up on data that is stored. It only leaves durability unconfirmed.
void sync_folder_after(const fs::path& target, std::string_view what, const fs::path& from = {}) {
  const int e = sync_folder(folder_of(target));
  if (e == 0) return;
  if (from.empty()) {
    log::warn(kLogTarget, "Folder flush after {} {} failed: {}; durability not confirmed", what, target.string(),
              os_error_text(e));
  } else {
    log::warn(kLogTarget, "Folder flush after {} {} to {} failed: {}; durability not confirmed", what, from.string(),
              target.string(), os_error_text(e));
  }
}

// Renames without ever replacing: EEXIST when `to` exists. File systems without no-replace
// renames (EINVAL, ENOSYS) get a hard link, which never replaces either, and then lose the old
// name. When that last step fails the new name is taken away again, so the call either moved
// the file or left everything as it was. The seam's rename fault stands for the renameat2 call
// (EINVAL or ENOSYS there takes the link road), a second one for the link; its remove fault for
// dropping the old name.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  int e = injected_fault(Op::rename, to);
  if (e == 0 && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  e = injected_fault(Op::rename, to);
  if (e == 0 && ::link(from.c_str(), to.c_str()) != 0) e = errno;
  if (e != 0) return e;
  int u = injected_fault(Op::remove, from);
  if (u == 0 && ::unlink(from.c_str()) != 0) u = errno;
  if (u != 0) ::unlink(to.c_str());
  return u;
}

// Creates `temp` new and writes, flushes and closes it. Removes it again on failure.
Result<void, WriteFailure> write_new_temp(const fs::path& temp, std::string_view data) {
  if (int e = injected_fault(Op::create, temp)) return step_fail(WriteStep::create, e);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
  // A failed create made no file of ours, so there is nothing to remove.
  if (fd.get() < 0) return step_fail(WriteStep::create, errno);

  auto fail_and_remove = [&](WriteStep step, int code) {
    ::close(fd.release());
    ::unlink(temp.c_str());
    return step_fail(step, code);
  };

  if (int e = injected_fault(Op::write, temp)) return fail_and_remove(WriteStep::write, e);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_and_remove(WriteStep::write, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (int e = injected_fault(Op::fsync, temp)) return fail_and_remove(WriteStep::flush, e);
  if (::fsync(fd.get()) != 0) return fail_and_remove(WriteStep::flush, errno);
  if (::close(fd.release()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return step_fail(WriteStep::flush, e);
  }
  return {};
}

}  // namespace

namespace {

// The bytes of a regular file, at most `max_bytes` of them.
Result<std::string, OsError> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  if (int e = injected_fault(Op::open_read, path)) return os_fail(e);
  // Non-blocking open, so a named pipe planted where a record should be cannot hang the
  // caller; only regular files are read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return os_fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return os_fail(EINVAL);
  if (int e = injected_fault(Op::read, path)) return os_fail(e);
  std::string data;
  data.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes));
  char buf[65536];
  while (data.size() < max_bytes) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max_bytes - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

Result<std::string, OsError> read_file(const fs::path& path) {
  return read_regular_file(path, std::numeric_limits<std::size_t>::max());
}

Result<std::string, OsError> read_file_prefix(const fs::path& path, std::size_t max_bytes) {
  return read_regular_file(path, max_bytes);
}

Result<void, WriteFailure> replace_file_atomically(const fs::path& temp, const fs::path& target,
                                                   std::string_view data) {
  if (auto r = write_new_temp(temp, data); !r) return r;
  if (int e = injected_fault(Op::rename, target); e != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    if (e == 0) e = errno;
    ::unlink(temp.c_str());
    return step_fail(WriteStep::replace, e);
  }
  sync_folder_after(target, "replacing");
  return {};
}

Result<void, WriteFailure> publish_new_file(const fs::path& temp, const fs::path& target, std::string_view data) {
  if (auto r = write_new_temp(temp, data); !r) return r;
  if (int e = rename_no_replace(temp, target)) {
    ::unlink(temp.c_str());
    return step_fail(WriteStep::replace, e);
  }
  sync_folder_after(target, "creating");
  return {};
}

Result<FileStatus, OsError> file_status(const fs::path& path) {
  if (int e = injected_fault(Op::stat, path)) return os_fail(e);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_fail(errno);
  FileStatus status;
  status.is_directory = S_ISDIR(st.st_mode);
  status.is_regular = S_ISREG(st.st_mode);
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.mode = st.st_mode & 07777;
  status.owner = st.st_uid;
  status.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return status;
}

bool path_exists(const fs::path& path) { return file_status(path).has_value(); }

Result<void, OsError> make_directories(const fs::path& path) {
  if (path.empty()) return os_fail(ENOENT);
  fs::path current;
  for (const auto& part : path) {
    current /= part;
    if (part == "/" || part.empty()) continue;
    if (int e = injected_fault(Op::mkdir, current)) return os_fail(e);
    if (::mkdir(current.c_str(), kDirMode) == 0) continue;
    int e = errno;
    if (e != EEXIST) return os_fail(e);
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) return os_fail(errno);
    if (!S_ISDIR(st.st_mode)) return os_fail(ENOTDIR);
  }
  return {};
}

Result<void, OsError> make_private_directory(const fs::path& path) {
  if (auto made = make_directories(path); !made) return made;
  if (int e = injected_fault(Op::mkdir, path)) return os_fail(e);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_fail(errno);
  if (!S_ISDIR(st.st_mode)) return os_fail(ENOTDIR);
  if ((st.st_mode & 07777) != kDirMode && ::chmod(path.c_str(), kDirMode) != 0) return os_fail(errno);
  return {};
}

Result<void, OsError> make_new_directory(const fs::path& path) {
  if (int e = injected_fault(Op::mkdir, path)) return os_fail(e);
  if (::mkdir(path.c_str(), kDirMode) != 0) return os_fail(errno);
  return {};
}

Result<void, OsError> remove_path(const fs::path& path) {
  if (int e = injected_fault(Op::remove, path)) return os_fail(e);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return os_fail(ec.value());
  return {};
}

Result<void, OsError> rename_path(const fs::path& from, const fs::path& to) {
  if (int e = injected_fault(Op::rename, to)) return os_fail(e);
  if (::rename(from.c_str(), to.c_str()) != 0) return os_fail(errno);
  sync_folder_after(to, "moving", from);
  return {};
}

namespace {
// UINT64_MAX: no stand-in value.
std::atomic<std::uint64_t> g_free_disk_stand_in{UINT64_MAX};
}  // namespace

Result<std::uint64_t, OsError> free_disk_bytes(const fs::path& path) {
  if (int e = injected_fault(Op::stat, path)) return os_fail(e);
  if (const std::uint64_t stand_in = g_free_disk_stand_in.load(); stand_in != UINT64_MAX) return stand_in;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return os_fail(errno);
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

ScopedFreeDiskBytes::ScopedFreeDiskBytes(std::uint64_t bytes) { g_free_disk_stand_in.store(bytes); }
ScopedFreeDiskBytes::~ScopedFreeDiskBytes() { g_free_disk_stand_in.store(UINT64_MAX); }

Result<std::vector<DirEntry>, OsError> list_directory(const fs::path& path) {
  if (int e = injected_fault(Op::list_dir, path)) return os_fail(e);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return os_fail(errno);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN || ent->d_type == DT_LNK) {
      struct stat st {};
      is_dir = ::stat((path / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), is_dir});
  }
  int e = errno;
  ::closedir(dir);
  if (e != 0) return os_fail(e);
  return entries;
}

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
  // A folder on a file system without no-replace renames fails with the link's error.
  if (int e = rename_no_replace(from, to)) return os_fail(e);
  sync_folder_after(to, "moving", from);
  return {};
}

Result<void, OsError> remove_empty_directory(const fs::path& path) {
  if (int e = injected_fault(Op::remove, path)) return os_fail(e);
  if (::rmdir(path.c_str()) != 0) return os_fail(errno);
  return {};
}

}  // namespace kivo::platform
