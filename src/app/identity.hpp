// The product's identity, fixed in the program. Header only, so every module can name it.
#pragma once

#include <string_view>

namespace kivo::app {

inline constexpr std::string_view kAppIdentifier = "VelmoraLabs.KIVO-Fieldkit";
inline constexpr std::string_view kProductName = "KIVO Fieldkit";
inline constexpr std::string_view kAppVersion = "1.2.22";

}  // namespace kivo::app
