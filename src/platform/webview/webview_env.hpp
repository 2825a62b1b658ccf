// What the webview needs settled in the process environment before it starts.
#pragma once

#include <string>
#include <string_view>

namespace kivo::platform {

// True when DISPLAY or WAYLAND_DISPLAY is set to a non-empty value.
bool display_available();

// The browser engine's sandbox cannot start for root, so it is switched off then and only
// then: as root QTWEBENGINE_DISABLE_SANDBOX=1 is set; for any other account that variable is
// removed, every switch that turns the sandbox off is dropped from QTWEBENGINE_CHROMIUM_FLAGS,
// and that variable is always set, so the engine ignores the program's own arguments: neither
// an inherited environment nor the command line can switch it off. Call before the webview
// starts, on the main thread, while no other thread reads the environment. Returns whether it
// is switched off.
bool settle_webview_sandbox();

// A switch that turns the sandbox off: "--no-sandbox", "-no-sandbox=1",
// "--disable-setuid-sandbox", ... (one or two dashes, any "=value").
bool is_sandbox_off_switch(std::string_view word);

// The flags without such switches; words split at any white space, joined by one space.
std::string without_no_sandbox(std::string_view flags);

}  // namespace kivo::platform
