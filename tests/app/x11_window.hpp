// Looking at the X server as a window manager does: find a top-level window by its title and
// ask it to close. Kept apart so the X headers' macros never meet the test framework's.
#pragma once

#include <optional>
#include <string>

namespace kivo::app::testing {

struct WindowInfo {
  unsigned long id = 0;
  int width = 0;
  int height = 0;
};

class XConnection {
 public:
  explicit XConnection(const std::string& display);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  bool connected() const { return display_ != nullptr; }
  // The mapped top-level window whose _NET_WM_NAME is `title`.
  std::optional<WindowInfo> find_window(const std::string& title);
  // Sends WM_DELETE_WINDOW, as the close button of a window manager does.
  void request_close(unsigned long window);

 private:
  void* display_ = nullptr;
};

}  // namespace kivo::app::testing
