// The installation's two keys in the machine hive of the key store (platform/key_store.hpp):
// the application key with the install folder and the desktop user's data folder, and the
// uninstall entry with name, publisher, version, folder, uninstall command, icon and size.
// From the installer's thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "installer/install_log.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::installer {

// Creates or opens both keys and sets every value, the application key's first; logs
// "Wrote HKLM\<key>" after each key. The first error is returned at once and the values set
// before it stay; values this does not write are left alone.
// InstallDir is the folder with one "/" after it, InstallLocation the folder itself,
// UninstallString "\"<folder>/uninstall\" --uninstall", DisplayIcon <folder>/resources/icon.ico.
Result<void, platform::OsError> write_install_registry(const std::filesystem::path& install_folder,
                                                       const std::filesystem::path& account_data_folder,
                                                       std::uint32_t estimated_kib, InstallLog& log);

}  // namespace kivo::installer
