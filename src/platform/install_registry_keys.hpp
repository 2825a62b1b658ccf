// The installer's two keys in the machine hive of the key store (key_store.hpp), shared by
// the installer, which writes them, and kivo-triage, which starts the registered uninstaller.
#pragma once

#include <string_view>

namespace kivo::platform {

// Where the installation and the desktop user's data live (InstallDir, AccountDataDir).
inline constexpr std::string_view kApplicationKey = "Software\\Velmora Labs, LLC\\KIVO Fieldkit";
// The entry of the list of installed programs, with UninstallString.
inline constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KIVO Fieldkit";

}  // namespace kivo::platform
