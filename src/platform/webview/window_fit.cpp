/*
 * Limits the window's first size to the work area less the frame, but never enlarges it: 1280 x
 * 800 on a 1366 x 768 area becomes 1280 x 720.
 */
#include "platform/webview/window_fit.hpp"

#include <algorithm>

namespace kivo::platform::webview {

WindowSize fit_window(WindowSize wanted, WindowSize available) {
  if (available.width <= 0 || available.height <= 0) return wanted;
  const int width = std::min(wanted.width, std::max(kMinimumWidth, available.width - kFrameWidthAllowance));
  const int height = std::min(wanted.height, std::max(kMinimumHeight, available.height - kFrameHeightAllowance));
  return {width, height};
}

}  // namespace kivo::platform::webview
