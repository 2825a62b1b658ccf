// Deciding whether the extracted release is complete, and swapping it in for the install
// folder by moving whole folders (never replacing one: platform/setup/release_files.hpp), with the
// site's persistent folders carried across and the previous install put back when the swap
// cannot be completed. Staging, install and rollback folders are siblings on one file
// system. From the installer's thread, after every program of the system has stopped.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "installer/install_log.hpp"
#include "platform/result.hpp"

namespace kivo::installer {

// An error's text, and the errno of the operating-system failure under it (0 for none).
struct ReleaseError {
  std::string text;
  int code = 0;
};

// What a staged release must hold, checked in this order, relative to the staging folder.
inline constexpr std::array<std::string_view, 8> kRequiredReleaseArtifacts = {
    "kivo-triage",          "kivo_inference",       "kivo_inference_gpu", "kivo_whisper",
    "kivo_nllb",            "resources/index.html", "resources/icon.ico", "dependencies/runtime.list"};

// Folders of the install that outlive a release, carried over in this order.
inline constexpr std::array<std::string_view, 2> kPersistentFolders = {"models", "patients"};

// Every artifact a non-empty regular file (links followed), then a "runtime" folder with at
// least one entry. The first failure is returned; logs nothing.
Result<void, ReleaseError> validate_staged_release(const std::filesystem::path& staging);

// The new release's folder while a failed swap is undone: the staging folder's name with the
// text after its last dot replaced by "failed".
std::filesystem::path failed_release_folder(const std::filesystem::path& staging);

// Makes the staged release the install. A first install is one move. An upgrade moves the
// install to `rollback`, the staging folder to the install, then each persistent folder from
// the rollback folder into the new install, and removes the rollback folder. When a persistent
// folder cannot be carried the whole swap is undone: the folders carried so far go back, the
// new release moves to the failed folder, the rollback folder becomes the install again, and
// the failed folder is removed only when every carried folder went back: one that did not is
// still inside it, and it stays with "; new release kept in <failed folder>" ending the error.
Result<void, ReleaseError> promote_staged_release(const std::filesystem::path& staging,
                                                  const std::filesystem::path& install,
                                                  const std::filesystem::path& rollback, InstallLog& log);

}  // namespace kivo::installer
