// The window's first size on the screen it opens on. The configured size (1280 x 800) is what
// the interface is laid out for, but a 1366 x 768 laptop's work area is smaller once its panel
// and the window's own title bar are counted, and a window taller than the work area hides its
// bottom edge (the footer, the last rows of a list) with no way to scroll to it. The size is
// kept where it fits and shrunk to the work area, less the frame, where it does not.
#pragma once

namespace kivo::platform::webview {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// What the window manager's frame takes around the page: the title bar, and the borders.
inline constexpr int kFrameWidthAllowance = 16;
inline constexpr int kFrameHeightAllowance = 48;
// Below this the interface is not usable anyway; a screen that small gets this much.
inline constexpr int kMinimumWidth = 640;
inline constexpr int kMinimumHeight = 480;

// `available` is the screen's work area; a work area of 0 x 0 (unknown) keeps `wanted`.
WindowSize fit_window(WindowSize wanted, WindowSize available);

}  // namespace kivo::platform::webview
