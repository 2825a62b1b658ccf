/*
 * Prepares the environment variables that Qt WebEngine reads at start-up. Root gets the sandbox
 * disabled; for other accounts the disabling variable is removed and an inherited flag list is
 * rewritten through without_no_sandbox.
 */
#include "platform/webview_env.hpp"

#include <cstdlib>

#include "platform/env.hpp"
#include "platform/self_process.hpp"

namespace kivo::platform {

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    EnvVar var = read_env(name);
    if (var.present && !var.value.empty()) return true;
  }
  return false;
}

std::string without_no_sandbox(std::string_view flags) {
  std::string out;
  size_t pos = 0;
  while (pos < flags.size()) {
    size_t end = flags.find(' ', pos);
    if (end == std::string_view::npos) end = flags.size();
    std::string_view word = flags.substr(pos, end - pos);
    // Empty words come from repeated spaces and are skipped, so the result has single spaces: "--a
    // --no-sandbox --b" becomes "--a --b".
    if (!word.empty() && word != "--no-sandbox") {
      if (!out.empty()) out += ' ';
      out += word;
    }
    pos = end + 1;
  }
  return out;
}

bool settle_webview_sandbox() {
  if (running_as_root()) {
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    return true;
  }
  ::unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
  EnvVar flags = read_env("QTWEBENGINE_CHROMIUM_FLAGS");
  if (flags.present) ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", without_no_sandbox(flags.value).c_str(), 1);
  return false;
}

}  // namespace kivo::platform
