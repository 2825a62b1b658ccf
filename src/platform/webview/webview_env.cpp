#include "platform/webview/webview_env.hpp"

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

bool is_sandbox_off_switch(std::string_view word) {
  // Chromium takes one or two leading dashes and an optional "=value".
  if (word.starts_with("--")) {
    word.remove_prefix(2);
  } else if (word.starts_with("-")) {
    word.remove_prefix(1);
  } else {
    return false;
  }
  word = word.substr(0, word.find('='));
  for (std::string_view name : {"no-sandbox", "disable-setuid-sandbox", "disable-seccomp-filter-sandbox",
                                "disable-namespace-sandbox"}) {
    if (word == name) return true;
  }
  return false;
}

std::string without_no_sandbox(std::string_view flags) {
  std::string out;
  size_t pos = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (pos < flags.size()) {
    while (pos < flags.size() && blank(flags[pos])) ++pos;
    size_t end = pos;
    while (end < flags.size() && !blank(flags[end])) ++end;
    std::string_view word = flags.substr(pos, end - pos);
    if (!word.empty() && !is_sandbox_off_switch(word)) {
      if (!out.empty()) out += ' ';
      out += word;
    }
    pos = end;
  }
  return out;
}

bool settle_webview_sandbox() {
  if (running_as_root()) {
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    return true;
  }
  ::unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
  // Always set: with the variable present the engine takes its switches from it alone and
  // not from the program's own arguments, so "kivo-triage --no-sandbox" cannot reach it.
  EnvVar flags = read_env("QTWEBENGINE_CHROMIUM_FLAGS");
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", without_no_sandbox(flags.present ? flags.value : "").c_str(), 1);
  return false;
}

}  // namespace kivo::platform
