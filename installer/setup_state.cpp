/*
 * Keeps two flags that start false for the life of the process, and lets the silent one suppress
 * message boxes.
 */
#include "installer/setup_state.hpp"

#include "platform/setup/message_box.hpp"

namespace kivo::installer {
namespace {

bool g_silent_mode = false;
bool g_setup_failed = false;

}  // namespace

bool silent_mode() { return g_silent_mode; }
void set_silent_mode(bool silent) { g_silent_mode = silent; }

bool setup_failed() { return g_setup_failed; }
void mark_setup_failed() { g_setup_failed = true; }

int show_message(std::string_view text, std::string_view title, std::uint32_t style) {
  // Callers get 0 without any button having been pressed.
  if (g_silent_mode) return 0;
  return platform::show_message_box(text, title, style);
}

}  // namespace kivo::installer
