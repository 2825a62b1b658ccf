// What tells one version of a file from the next without reading it: its inode (an atomic
// replacement gives a new one), size and modification time (a change in place moves one of
// them). Used by the in-memory indexes of stored files to notice a change made behind the
// program's back. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A file (or folder) changed this recently may change again within the same tick of the file
// system's clock and keep its identity: an identity younger than this does not yet show every
// later change.
inline constexpr std::int64_t kCoarseClockNs = 100'000'000;

// Now on the clock file times are kept by, in the units of `modified_ns`: the real clock, never
// a test's fixed one.
std::int64_t file_clock_now_ns();

// Whether a change after `look_ns` (a time taken before the identity was) would move `identity`:
// its modification time is at least one clock tick older than that.
inline bool identity_settled(const FileIdentity& identity, std::int64_t look_ns) {
  return look_ns - identity.modified_ns >= kCoarseClockNs;
}

// The identity of the path itself (lstat). A missing path fails with ENOENT. Fault op: stat.
Result<FileIdentity, OsError> file_identity(const std::filesystem::path& path);

// One entry of a folder with its identity, taken as file_identity takes it; none when that
// failed (the entry went away meanwhile).
struct NamedIdentity {
  std::string name;  // raw bytes of the entry's name
  std::optional<FileIdentity> identity;
};

// The entries of a folder, without "." and "..", in the listing's order, with the identity of
// each that `wanted` takes (the others are left out). The identities are asked of the open
// folder, so no path is walked again per entry: the cheap way to look at thousands of files.
// Fault ops: list_dir for the folder, stat for each wanted entry.
Result<std::vector<NamedIdentity>, OsError> list_directory_identities(const std::filesystem::path& folder,
                                                                      bool (*wanted)(std::string_view name));

}  // namespace kivo::platform
