/*
 * Reads whole files and makes folders and files with a requested mode, handing failures back as
 * errno values instead of throwing them. The functions ask injected_fault before the system calls
 * they can fake, so a test sees the same error path as a real failure. The two writers share
 * write_all. They differ in that one writes straight into the target, while the other fills a
 * temporary file and renames it over the target once its bytes are flushed.
 */
#include "platform/mode_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fault.hpp"
#include "platform/fd_guard.hpp"

namespace kivo::platform {
namespace {

tl::unexpected<OsError> os_fail(int code) { return tl::unexpected(OsError{code}); }

// Returns 0 once all of data is written, else the errno. A short write drops the written bytes
// from the front and goes round again: 10 bytes with 4 written leaves 6.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

Result<std::string, OsError> read_whole_file(const std::filesystem::path& path) {
  if (int e = injected_fault(Op::open_read, path)) return os_fail(e);
  // Without O_NONBLOCK the open of a named pipe would wait for a writer before the file type check
  // below could refuse it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return os_fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return os_fail(EINVAL);
  if (int e = injected_fault(Op::read, path)) return os_fail(e);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    // End of file is found by reading, not from st_size, so a file that grows or shrinks meanwhile
    // is still read to its end.
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<void, OsError> make_directories_with_mode(const std::filesystem::path& path, std::uint32_t mode) {
  if (path.empty()) return os_fail(ENOENT);
  std::filesystem::path current;
  // For "/a/b" current becomes "/", "/a", "/a/b" in turn; the root is skipped, as is the empty
  // last part that a trailing slash yields.
  for (const auto& part : path) {
    current /= part;
    if (part == "/" || part.empty()) continue;
    if (int e = injected_fault(Op::mkdir, current)) return os_fail(e);
    if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) == 0) {
      // Exactly the mode asked for: an installer started with a narrow umask must still make
      // folders every account can read.
      if (::chmod(current.c_str(), static_cast<mode_t>(mode)) != 0) return os_fail(errno);
      continue;
    }
    const int e = errno;
    struct stat st {};
    if (e != EEXIST) return os_fail(e);
    // stat follows links, so a symbolic link to a folder passes as an existing folder.
    if (::stat(current.c_str(), &st) != 0) return os_fail(errno);
    if (!S_ISDIR(st.st_mode)) return os_fail(ENOTDIR);
  }
  return {};
}

Result<void, OsError> write_file_with_mode(const std::filesystem::path& path, std::string_view data,
                                           std::uint32_t mode) {
  if (int e = injected_fault(Op::create, path)) return os_fail(e);
  // O_EXCL reveals whether this call made the file, which decides below whether the mode may be
  // set.
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  const bool made = raw >= 0;
  if (!made && errno == EEXIST) raw = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
  Fd fd(raw);
  if (fd.get() < 0) return os_fail(errno);
  if (made && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return os_fail(errno);
  if (int e = injected_fault(Op::write, path)) return os_fail(e);
  if (int e = write_all(fd.get(), data)) return os_fail(e);
  // The descriptor is released first so the guard does not close it a second time; a late write
  // error can surface at this close.
  if (::close(fd.release()) != 0) return os_fail(errno);
  return {};
}

Result<void, WriteFailure> replace_file_with_mode(const std::filesystem::path& temp, const std::filesystem::path& target,
                                                  std::string_view data, std::uint32_t mode) {
  auto step_fail = [](WriteStep step, int code) { return tl::unexpected(WriteFailure{step, OsError{code}}); };
  if (int e = injected_fault(Op::create, temp)) return step_fail(WriteStep::create, e);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
  // A failed create made no file of ours, so there is nothing to remove.
  if (fd.get() < 0) return step_fail(WriteStep::create, errno);
  // The code comes in by value, so the close and unlink here cannot change the errno being
  // reported.
  auto fail_and_remove = [&](WriteStep step, int code) {
    if (fd.get() >= 0) ::close(fd.release());
    ::unlink(temp.c_str());
    return step_fail(step, code);
  };
  // The umask narrowed the mode at the create; readers of the target must see it as asked.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail_and_remove(WriteStep::create, errno);
  if (int e = injected_fault(Op::write, temp)) return fail_and_remove(WriteStep::write, e);
  if (int e = write_all(fd.get(), data)) return fail_and_remove(WriteStep::write, e);
  if (int e = injected_fault(Op::fsync, temp)) return fail_and_remove(WriteStep::flush, e);
  // Flushed before the rename, or a crash could leave the target name on a file whose bytes never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return fail_and_remove(WriteStep::flush, errno);
  if (::close(fd.release()) != 0) return fail_and_remove(WriteStep::flush, errno);
  int e = injected_fault(Op::rename, target);
  if (e == 0 && ::rename(temp.c_str(), target.c_str()) != 0) e = errno;
  if (e != 0) return fail_and_remove(WriteStep::replace, e);
  // The new file is in place for every reader; a failed folder flush only leaves its
  // durability unconfirmed, and this layer has no log to say so.
  if (injected_fault(Op::fsync_dir, target.parent_path()) == 0) {
    // A bare file name has an empty parent path, so its folder is opened as ".".
    Fd dir(::open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
  }
  return {};
}

}  // namespace kivo::platform
