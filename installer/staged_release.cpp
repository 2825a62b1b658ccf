/*
 * Checks a staged release and then swaps it in through a chain of folder moves, each of which must
 * succeed before the next. Validation changes nothing and is a separate call, which promotion does
 * not repeat. During an upgrade the previous install waits under the rollback name until the
 * persistent folders have moved across, and it is deleted only after that. Until then a failed
 * step moves folders back in reverse order and returns the error of the move that failed.
 */
#include "installer/staged_release.hpp"

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/setup/release_files.hpp"

namespace kivo::installer {
namespace {

constexpr std::string_view kRuntimeMissing = "required runtime directory is missing or empty";
constexpr std::string_view kPromoted = "Staged release promoted atomically; persistent data preserved.";

tl::unexpected<ReleaseError> release_fail(std::string text, int code = 0) {
  return tl::unexpected(ReleaseError{std::move(text), code});
}

}  // namespace

Result<void, ReleaseError> validate_staged_release(const std::filesystem::path& staging) {
  for (std::string_view artifact : kRequiredReleaseArtifacts) {
    const std::filesystem::path path = staging / artifact;
    auto status = platform::path_status(path);
    if (!status) {
      return release_fail(fmt::format("required release artifact is missing ({}): {}", path.string(),
                                      status.error().text()),
                          status.error().code);
    }
    if (!status->is_regular || status->size == 0) {
      return release_fail(fmt::format("required release artifact is empty or not a file: {}", path.string()));
    }
  }
  const std::filesystem::path runtime = staging / "runtime";
  auto status = platform::path_status(runtime);
  // A missing folder, a non-folder and an empty one share a text with code 0; only a failure to
  // list the folder keeps its own error.
  if (!status || !status->is_directory) return release_fail(std::string(kRuntimeMissing));
  auto any = platform::folder_has_entries(runtime);
  if (!any) return release_fail(any.error().text(), any.error().code);
  if (!*any) return release_fail(std::string(kRuntimeMissing));
  return {};
}

std::filesystem::path failed_release_folder(const std::filesystem::path& staging) {
  std::filesystem::path failed = staging;
  const std::string name = staging.filename().string();
  // Only the last dot counts: "app.1.new" gives "app.1.failed", while "app" and ".app" give
  // "app.failed" and ".app.failed".
  const std::size_t dot = name.rfind('.');
  // A name without a dot (or only a leading one) takes ".failed" after it.
  if (dot == std::string::npos || dot == 0) return failed.replace_filename(name + ".failed");
  return failed.replace_filename(name.substr(0, dot + 1) + "failed");
}

Result<void, ReleaseError> promote_staged_release(const std::filesystem::path& staging,
                                                  const std::filesystem::path& install,
                                                  const std::filesystem::path& rollback, InstallLog& log) {
  // Any failure to read the status counts as no install. The move does not replace, so a folder
  // that is there after all makes it fail instead of being overwritten.
  if (!platform::path_status(install)) {
    auto moved = platform::move_no_replace(staging, install);
    if (!moved) {
      return release_fail(fmt::format("could not promote staged release: {}", moved.error().text()), moved.error().code);
    }
    log_info(log, kPromoted);
    return {};
  }
  // Nothing has moved if this fails, so there is nothing to undo.
  auto aside = platform::move_no_replace(install, rollback);
  if (!aside) return release_fail(aside.error().text(), aside.error().code);
  log_info(log, fmt::format("Moved previous install to rollback directory {}", rollback.string()));
  auto placed = platform::move_no_replace(staging, install);
  if (!placed) {
    (void)platform::move_no_replace(rollback, install);
    // The previous install is moved back first, but the error returned is that of the failed
    // promotion.
    return release_fail(fmt::format("could not promote staged release: {}", placed.error().text()),
                        placed.error().code);
  }
  std::vector<std::string_view> carried;
  for (std::string_view name : kPersistentFolders) {
    // A folder the previous install lacked is skipped. If the new release already holds one of
    // that name, the move below refuses and the swap is undone.
    if (!platform::path_status(rollback / name)) continue;
    auto moved = platform::move_no_replace(rollback / name, install / name);
    if (moved) {
      carried.push_back(name);
      continue;
    }
    bool all_back = true;
    for (auto it = carried.rbegin(); it != carried.rend(); ++it) {
      // The move stands left of "&&" so that it runs even after an earlier one failed; the other
      // way round, one failure would leave the remaining folders behind.
      all_back = platform::move_no_replace(install / *it, rollback / *it).has_value() && all_back;
    }
    const std::filesystem::path failed = failed_release_folder(staging);
    // The new release must leave the install name before the rollback folder can take it, since
    // neither move replaces a folder.
    const bool set_aside = platform::move_no_replace(install, failed).has_value();
    const bool restored = platform::move_no_replace(rollback, install).has_value();
    std::string text = fmt::format("could not preserve {}; rollback {}: {}", name, restored ? "succeeded" : "failed",
                                   moved.error().text());
    // With every carried folder back, the failed folder holds nothing of the site's and can go.
    if (all_back) {
      (void)platform::remove_tree(failed);
    } else if (set_aside) {
      // A persistent folder that could not go back is inside the new release: keep it.
      text += fmt::format("; new release kept in {}", failed.string());
    }
    return release_fail(std::move(text), moved.error().code);
  }
  // The persistent folders found have left the rollback folder by now, so this deletes only the
  // old application. A failure is returned as an error, yet the new release stays in place.
  auto removed = platform::remove_tree(rollback);
  if (!removed) {
    return release_fail(fmt::format("release promoted but old application cleanup failed: {}", removed.error().text()),
                        removed.error().code);
  }
  log_info(log, kPromoted);
  return {};
}

}  // namespace kivo::installer
