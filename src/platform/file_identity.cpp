/*
 * Takes file identities from the system's metadata, for one path or for the wanted entries of a
 * folder, without following links. Both ways fill their result through identity_of, so identities
 * of one file taken either way compare field by field.
 */
#include "platform/file_identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "platform/fault.hpp"

namespace kivo::platform {
namespace {

FileIdentity identity_of(const struct stat& st) {
  FileIdentity identity;
  identity.is_link = S_ISLNK(st.st_mode);
  identity.inode = static_cast<std::uint64_t>(st.st_ino);
  identity.size = static_cast<std::uint64_t>(st.st_size);
  // The seconds are widened to 64 bits before multiplying; 2 s and 5 ns give 2000000005.
  identity.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return identity;
}

}  // namespace

std::int64_t file_clock_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<FileIdentity, OsError> file_identity(const std::filesystem::path& path) {
  if (int e = injected_fault(Op::stat, path)) return tl::unexpected(OsError{e});
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return tl::unexpected(OsError{errno});
  return identity_of(st);
}

Result<std::vector<NamedIdentity>, OsError> list_directory_identities(const std::filesystem::path& folder,
                                                                      bool (*wanted)(std::string_view name)) {
  if (int e = injected_fault(Op::list_dir, folder)) return tl::unexpected(OsError{e});
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return tl::unexpected(OsError{errno});
  // Belongs to dir: closedir closes it, so it must not be closed separately.
  const int fd = ::dirfd(dir);
  std::vector<NamedIdentity> entries;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    const std::string_view name = ent->d_name;
    if (name == "." || name == ".." || !wanted(name)) continue;
    NamedIdentity entry{std::string(name), std::nullopt};
    struct stat st {};
    const int fault = fault_hook_installed() ? injected_fault(Op::stat, folder / entry.name) : 0;
    if (fault == 0 && ::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.identity = identity_of(st);
    entries.push_back(std::move(entry));
  }
  // Saved first, because closedir may change errno.
  const int e = errno;
  ::closedir(dir);
  // A listing that broke off midway fails as a whole, and the entries gathered so far are dropped.
  if (e != 0) return tl::unexpected(OsError{e});
  return entries;
}

}  // namespace kivo::platform
