#include "platform/file_identity.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/fault.hpp"

namespace kivo::platform {

Result<FileIdentity, OsError> file_identity(const std::filesystem::path& path) {
  if (int e = injected_fault(Op::stat, path)) return tl::unexpected(OsError{e});
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return tl::unexpected(OsError{errno});
  FileIdentity identity;
  identity.is_link = S_ISLNK(st.st_mode);
  identity.inode = static_cast<std::uint64_t>(st.st_ino);
  identity.size = static_cast<std::uint64_t>(st.st_size);
  identity.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return identity;
}

}  // namespace kivo::platform
