#include "x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kivo::app::testing {

XConnection::XConnection(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XConnection::~XConnection() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

namespace {

int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<WindowInfo> XConnection::find_window(const std::string& title) {
  auto* x = static_cast<Display*>(display_);
  // The web engine makes and drops windows of its own while it starts: one listed here may be
  // gone when it is asked about, which Xlib's default handler would answer by ending the
  // test. Such a window only fails its own questions.
  XSync(x, False);
  const auto previous = XSetErrorHandler(ignore_error);
  struct Restore {
    Display* x;
    XErrorHandler previous;
    ~Restore() {
      XSync(x, False);
      XSetErrorHandler(previous);
    }
  } restore{x, previous};
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root_return, &parent, &children, &count)) return std::nullopt;
  std::optional<WindowInfo> found;
  const Atom net_wm_name = XInternAtom(x, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(x, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
      if (title == reinterpret_cast<char*>(data)) found = WindowInfo{children[i], attrs.width, attrs.height};
      XFree(data);
    }
  }
  if (children) XFree(children);
  return found;
}

void XConnection::request_close(unsigned long window) {
  auto* x = static_cast<Display*>(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, window, False, NoEventMask, &event);
  XFlush(x);
}

}  // namespace kivo::app::testing
