// What the webview needs settled in the process environment before it starts.
#pragma once

#include <string>
#include <string_view>

namespace kivo::platform {

// True when DISPLAY or WAYLAND_DISPLAY is set to a non-empty value.
bool display_available();

// The browser engine's sandbox cannot start for root, so it is switched off then and only
// then: as root QTWEBENGINE_DISABLE_SANDBOX=1 is set; for any other account that variable is
// removed and "--no-sandbox" is dropped from QTWEBENGINE_CHROMIUM_FLAGS, so an inherited
// environment cannot switch it off either. Call before the webview starts, on the main
// thread, while no other thread reads the environment. Returns whether it is switched off.
bool settle_webview_sandbox();

// QTWEBENGINE_CHROMIUM_FLAGS without any "--no-sandbox" word (words split at spaces).
std::string without_no_sandbox(std::string_view flags);

}  // namespace kivo::platform
