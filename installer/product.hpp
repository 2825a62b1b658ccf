// The fixed facts of the installer: its version, titles, names and the install folder.
#pragma once

#include <string_view>

#include "platform/version.hpp"

namespace kivo::installer {

// The release this installer carries; also the registered DisplayVersion.
inline constexpr std::string_view kAppVersion = kivo::kVersion;

inline constexpr std::string_view kProductName = "KIVO Fieldkit";
inline constexpr std::string_view kPublisher = "Velmora Labs, LLC";

// Message-box titles of the two flows.
inline constexpr std::string_view kSetupTitle = "KIVO Setup";
inline constexpr std::string_view kUninstallTitle = "KIVO Uninstall";

// The install folder, under the setup root (platform/setup_root.hpp); never taken from the
// environment, the key store or the user.
inline constexpr std::string_view kInstallFolder = "/opt/kivo";

// The file name that makes a copy of the program uninstall, in any ASCII letter case.
inline constexpr std::string_view kUninstallerName = "uninstall";

}  // namespace kivo::installer
