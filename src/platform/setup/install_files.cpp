/*
 * Wraps file-system and system calls so that a failure comes back as its errno in an OsError. The
 * calls that take a path ask the fault seam before touching the system. Descriptors are handed to
 * an owning object as soon as they are open, so early returns close them; for the file lock that
 * owner also decides how long the lock lasts.
 */
#include "platform/setup/install_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fault.hpp"
#include "platform/fd_guard.hpp"
#include "platform/setup/release_files.hpp"
#include "platform/steady_clock.hpp"

namespace kivo::platform {
namespace {

tl::unexpected<OsError> os_fail(int code) { return tl::unexpected(OsError{code}); }

}  // namespace

Result<bool, OsError> entry_present(const std::filesystem::path& path) {
  if (int e = injected_fault(Op::stat, path)) return os_fail(e);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // A missing parent folder is ENOENT too and counts as absent, but a plain file in the parent's
  // place gives ENOTDIR, an error.
  if (errno == ENOENT) return false;
  return os_fail(errno);
}

Result<EntryFacts, OsError> entry_facts(const std::filesystem::path& path) {
  if (int e = injected_fault(Op::stat, path)) return os_fail(e);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_fail(errno);
  return EntryFacts{S_ISLNK(st.st_mode), S_ISDIR(st.st_mode), static_cast<std::uint32_t>(st.st_uid),
                    static_cast<std::uint32_t>(st.st_mode & 07777)};
}

Result<std::uint32_t, OsError> real_folder_owner(const std::filesystem::path& path) {
  if (int e = injected_fault(Op::stat, path)) return os_fail(e);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_fail(errno);
  if (!S_ISDIR(st.st_mode)) return os_fail(ENOTDIR);
  return static_cast<std::uint32_t>(st.st_uid);
}

Result<void, OsError> copy_file_with_mode(const std::filesystem::path& from, const std::filesystem::path& to,
                                          std::uint32_t mode) {
  if (int e = injected_fault(Op::open_read, from)) return os_fail(e);
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return os_fail(errno);
  struct stat st {};
  // Asks about the open descriptor, so the file checked is the one read. The check is needed
  // because a folder can also be opened read-only.
  if (::fstat(in.get(), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return os_fail(EINVAL);
  auto out = WrittenFile::create(to, mode);
  if (!out) return tl::unexpected(out.error());
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_fail(errno);
    if (n == 0) break;
    if (auto written = out->write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !written) return written;
  }
  // An error that shows only on closing is the copy's error too.
  return out->close();
}

Result<void, OsError> grant_folder_to_group(const std::filesystem::path& path, std::uint32_t gid, std::uint32_t mode) {
  if (int e = injected_fault(Op::write, path)) return os_fail(e);
  // Owner and mode are both changed through this descriptor, so they reach the same folder even if
  // the path is renamed in between.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return os_fail(errno);
  // fchown leaves the owner as it is when given -1.
  const uid_t owner = ::geteuid() == 0 ? 0 : static_cast<uid_t>(-1);
  if (::fchown(fd.get(), owner, static_cast<gid_t>(gid)) != 0) return os_fail(errno);
  // After the owner change, which clears the set-id bits.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return os_fail(errno);
  return {};
}

Result<std::filesystem::path, OsError> final_path(const std::filesystem::path& path) {
  if (int e = injected_fault(Op::stat, path)) return os_fail(e);
  // With a null buffer realpath allocates the result, which has to be freed here.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return os_fail(errno);
  std::filesystem::path result(resolved);
  ::free(resolved);
  return result;
}

HeldLock::~HeldLock() {
  // Closing also releases the lock. fcntl locks belong to the process, so closing any other
  // descriptor of the same file here would release it early.
  if (fd_ >= 0) ::close(fd_);
}

Result<HeldLock, OsError> wait_for_file_lock(const std::filesystem::path& path, std::chrono::milliseconds bound,
                                             bool keep) {
  if (int e = injected_fault(Op::create, path)) return os_fail(e);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return os_fail(errno);
  // Takes the descriptor over before the first try, so every return below closes it or passes it
  // on.
  HeldLock held(fd);
  const SteadyTime until = steady_now() + bound;
  for (;;) {
    // Start and length stay 0, which from SEEK_SET covers the whole file however far it grows.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) == 0) {
      // The returned object then owns just an open descriptor, without a lock.
      if (!keep) {
        lock.l_type = F_UNLCK;
        (void)::fcntl(fd, F_SETLK, &lock);
      }
      return held;
    }
    // POSIX allows either of these errors for a lock held by another process; others end the wait.
    if (errno != EAGAIN && errno != EACCES) return os_fail(errno);
    // Tested after a failed try, so even a bound of 0 tries once. A bound of 600 ms tries at about
    // 0, 250, 500 and 750 ms before ETIMEDOUT.
    if (steady_now() >= until) return os_fail(ETIMEDOUT);
    sleep_for(std::chrono::milliseconds(250));
  }
}

Result<std::string, OsError> kernel_release() {
  struct utsname names {};
  if (::uname(&names) != 0) return os_fail(errno);
  return std::string(names.release);
}

}  // namespace kivo::platform
