// The two process-wide flags both flows consult, and the message box they talk through.
// Single-threaded: only the installer's main thread reads or writes them.
#pragma once

#include <cstdint>
#include <string_view>

namespace kivo::installer {

// True for a run without boxes; set once by installer_main before a flow runs.
bool silent_mode();
void set_silent_mode(bool silent);

// True once a step reported a fatal error; set immediately before its error box and never
// cleared. installer_main turns it into exit code 1.
bool setup_failed();
void mark_setup_failed();

// A modal box (platform/setup/message_box.hpp for the styles and results). In silent mode nothing
// is shown, not even on standard error, and the result is 0.
int show_message(std::string_view text, std::string_view title, std::uint32_t style);

}  // namespace kivo::installer
