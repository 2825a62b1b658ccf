// Unpacking the release archive into the install flow's staging folder, with the installer's
// own limits and path rules over the zip reader (platform/setup/release_zip.hpp): nothing is written
// outside the staging folder or under a persistent folder's name, and no more than 2 GiB is
// declared. Writes only below the staging folder, logs INFO lines, never removes anything:
// on failure what was written stays and the caller removes the staging folder.
// From the installer's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "installer/install_log.hpp"
#include "platform/result.hpp"

namespace kivo::installer {

inline constexpr std::uint64_t kMaxArchiveEntries = 10000;
inline constexpr std::uint64_t kMaxExpandedSize = 2147483648;  // 2 GiB, itself allowed

// The entry's path below the staging folder, its components joined with "/"; an error text
// ("unsafe archive path: <name>", "empty archive path: <name>" or "release archive may not
// replace persistent data: <name>") when it is refused. Names split the Windows way: "/" and
// "\" both separate, empty and interior "." components drop, a drive prefix, a root, a
// leading "." or any ".." is unsafe.
Result<std::string, std::string> release_entry_path(std::string_view name);

// Unpacks `archive` (a zip held in memory) into `staging` (existing and empty); the sum of the
// declared uncompressed sizes, or the error text.
Result<std::uint64_t, std::string> extract_release_archive(std::string_view archive,
                                                           const std::filesystem::path& staging, InstallLog& log);

}  // namespace kivo::installer
