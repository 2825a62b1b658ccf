/*
 * Brings data from older locations into the data directory, then seals what is still plain there.
 * The move comes first so that plain files it brings in are sealed in the same run. Both phases
 * walk sorted listings, add up counts through their recursion and return the first error at once,
 * dropping the count but keeping the work done. A rerun is cheap: moved files are gone from their
 * source, and marked files count 0.
 */
#include "storage/legacy_migration.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "storage/data_dirs.hpp"
#include "storage/install_key.hpp"
#include "storage/record_store.hpp"

namespace kivo::storage {
namespace {

constexpr std::string_view kTarget = "app_lib::storage";

// Left in a legacy root: the old launch's token and event log belong to that launch.
constexpr std::string_view kLeftBehind[] = {".sidecar_token", "KIVO_install.log"};

// Folds only A to Z, so "KIVO_INSTALL.LOG" matches "KIVO_install.log" while bytes outside ASCII
// must be identical. The size test must come first: std::equal is given no end for b and would
// read past it if b were shorter.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](unsigned char x, unsigned char y) { return lower(x) == lower(y); });
}

bool left_behind(std::string_view name) {
  return std::any_of(std::begin(kLeftBehind), std::end(kLeftBehind),
                     [&](std::string_view kept) { return equals_ignoring_ascii_case(name, kept); });
}

// Names in byte order, so that a run meets the same first failure every time.
Result<std::vector<std::string>, platform::OsError> sorted_names(const fs::path& folder) {
  // The listing is complete before the caller's loop starts, so moving entries out of the folder
  // cannot disturb the iteration.
  auto entries = platform::list_directory(folder);
  if (!entries) return tl::unexpected(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& entry : *entries) names.push_back(std::move(entry.name));
  std::sort(names.begin(), names.end());
  return names;
}

// A failed status, as for an absent folder, answers false, so the caller skips the folder instead
// of failing the launch.
bool is_real_folder(const fs::path& path) {
  auto status = platform::link_status(path);
  return status && status->is_directory;
}

// Seals one plain private file or attachment; counts 1 when it was plain, 0 when sealed.
Result<std::uint64_t> seal_if_plain(const fs::path& path, bool attachment) {
  auto content = platform::read_file(path);
  if (!content) return fail(fmt::format("Failed to inspect {}: {}", path.string(), content.error().text()));
  // The marker alone decides here; nothing is decrypted, so a marked file that no longer opens
  // does not stop the migration.
  if (has_marker(*content)) return 0;
  // Sealed data with a damaged marker is not plain: sealing it again would bury the original.
  // It is left for an operator to see and must not keep every later launch from starting.
  auto damaged = has_damaged_marker(*content);
  // Without an answer from the cipher, plain and sealed data cannot be told apart, so the run
  // stops before anything is written.
  if (!damaged) return fail(fmt::format("Failed to inspect {}: {}", path.string(), damaged.error().text));
  if (*damaged) {
    log::warn(kTarget, "Sealed file {} has a damaged marker; left as it is", path.string());
    return 0;
  }
  // The read is made for its side effect: both calls read the file again under its lock, seal it
  // if plain, and the returned content is dropped. The JSON branch also parses first, so malformed
  // JSON stops the run with the file unchanged. It seals only paths that is_private_file accepts;
  // for another path it would return without sealing and still be counted as 1.
  if (attachment) {
    if (auto read = read_bytes_secure(path); !read) return tl::unexpected(read.error());
  } else {
    if (auto read = read_json_secure(path); !read) return tl::unexpected(read.error());
  }
  return 1;
}

// Seals the plain files of a folder. Attachments are sealed down the whole tree; the thread
// folder holds files only, so its subfolders are passed over. Links are never followed.
enum class SealedFolder { attachments, threads };

// Returns the number of files sealed, not visited: an attachment folder with two plain files and a
// subfolder holding one plain and one marked file gives 3.
Result<std::uint64_t> seal_folder(const fs::path& folder, SealedFolder kind) {
  const bool attachments = kind == SealedFolder::attachments;
  auto names = sorted_names(folder);
  if (!names) return fail(fmt::format("Failed to scan {}: {}", folder.string(), names.error().text()));
  std::uint64_t count = 0;
  for (const auto& name : *names) {
    const fs::path entry = folder / name;
    auto status = platform::link_status(entry);
    if (!status) {
      return fail(fmt::format("Failed to inspect {} entry: {}", attachments ? "attachment" : "thread",
                              status.error().text()));
    }
    if (status->is_link || (status->is_directory && !attachments)) continue;
    auto sealed = status->is_directory ? seal_folder(entry, kind) : seal_if_plain(entry, attachments);
    if (!sealed) return sealed;
    count += *sealed;
  }
  return count;
}

// The roots are handled in order, so when both hold a file of the same name the first one's is
// moved and the second then stops the run as a clash.
Result<std::uint64_t> move_roots(const fs::path& data) {
  if (auto made = platform::make_directories(data); !made) {
    return fail(fmt::format("Failed to create account-scoped data directory {}: {}", data.string(), made.error().text()));
  }
  std::vector<fs::path> roots;
  if (auto account = legacy_account_dir()) roots.push_back(*account);
  roots.push_back(install_dir() / "patients");

  std::uint64_t count = 0;
  for (const auto& root : roots) {
    // Were the data directory itself taken as a source, each file would be its own destination and
    // be refused as a clash.
    if (same_path(root, data)) continue;
    auto status = platform::file_status(root);
    if (!status || !status->is_directory) continue;
    auto moved = move_legacy_tree(root, data, true);
    if (!moved) return moved;
    log::info(kTarget, "Migrated {} persistent files from {} to product-scoped {}", *moved, root.string(), data.string());
    count += *moved;
  }
  return count;
}

}  // namespace

Result<std::uint64_t> move_legacy_tree(const fs::path& source, const fs::path& target, bool top_level) {
  auto names = sorted_names(source);
  if (!names) return fail(fmt::format("Failed to scan legacy data {}: {}", source.string(), names.error().text()));
  std::uint64_t count = 0;
  for (const auto& name : *names) {
    const fs::path entry = source / name;
    auto status = platform::link_status(entry);
    if (!status) return fail(fmt::format("Failed to inspect legacy data: {}", status.error().text()));
    if (status->is_link) {
      log::warn(kTarget, "Skipping legacy data symlink during account migration: {}", entry.string());
      continue;
    }
    // Tested before the destination is looked at, so a token already in the target is no clash.
    // Below the top level a file with such a name is moved like any other.
    if (top_level && left_behind(name)) continue;

    const fs::path destination = target / name;
    auto existing = platform::file_status(destination);
    // Anything but a clear "absent" counts as present: a destination that cannot be examined
    // must not be written over.
    const bool present = existing || existing.error().code != ENOENT;
    if (status->is_directory) {
      // An existing folder is merged into. With an error such as EACCES, present is true but
      // existing holds no status, so this refuses as well.
      if (present && !(existing && existing->is_directory)) {
        return fail(fmt::format("Refusing to replace account-scoped file {} with legacy directory {}",
                                destination.string(), entry.string()));
      }
      if (auto made = platform::make_directories(destination); !made) {
        return fail(fmt::format("Failed to create {}: {}", destination.string(), made.error().text()));
      }
      auto moved = move_legacy_tree(entry, destination, false);
      if (!moved) return moved;
      count += *moved;
      // A skipped link keeps the folder from being empty. That only warrants a warning, since the
      // files are already moved and the next run merely walks the folder again.
      if (auto removed = platform::remove_empty_directory(entry); !removed) {
        log::warn(kTarget, "Legacy directory {} remains after migration: {}", entry.string(), removed.error().text());
      }
      continue;
    }
    if (present) {
      return fail(fmt::format("Refusing to overwrite account-scoped data {} while migrating {}", destination.string(),
                              entry.string()));
    }
    // Never replaces: a file that appears at the destination meanwhile makes the move fail.
    if (auto moved = platform::move_path_no_replace(entry, destination); !moved) {
      return fail(fmt::format("Failed to move legacy data {} to {}: {}", entry.string(), destination.string(),
                              moved.error().text()));
    }
    ++count;
  }
  return count;
}

// A file can count twice: a plain _chat.json moved from an old root adds 1 for the move and 1 for
// the sealing.
Result<std::uint64_t> secure_legacy_storage() {
  const fs::path data = data_dir();
  std::uint64_t count = 0;

  if (!platform::read_env("KIVO_DATA_DIR").present) {
    auto moved = move_roots(data);
    if (!moved) return moved;
    count += *moved;
  }

  for (const char* name : {"_chat.json", "_activity.json"}) {
    const fs::path path = data / name;
    auto status = platform::link_status(path);
    // Either file may be absent, and reading it regardless would turn that into a failed launch.
    if (!status || !status->is_regular) continue;
    auto sealed = seal_if_plain(path, false);
    if (!sealed) return sealed;
    count += *sealed;
  }

  if (const fs::path threads = data / "threads"; is_real_folder(threads)) {
    auto sealed = seal_folder(threads, SealedFolder::threads);
    if (!sealed) return sealed;
    count += *sealed;
  }

  if (const fs::path attachments = data / "attachments"; is_real_folder(attachments)) {
    auto sealed = seal_folder(attachments, SealedFolder::attachments);
    if (!sealed) return sealed;
    count += *sealed;
  }
  return count;
}

}  // namespace kivo::storage
