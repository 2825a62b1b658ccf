// The product's identity, fixed in the program; the version comes from the build.
#pragma once

#include <string_view>

#include "platform/version.hpp"

namespace kivo::app {

inline constexpr std::string_view kAppIdentifier = "VelmoraLabs.KIVO-Fieldkit";
inline constexpr std::string_view kProductName = "KIVO Fieldkit";
inline constexpr std::string_view kAppVersion = kivo::kVersion;

}  // namespace kivo::app
