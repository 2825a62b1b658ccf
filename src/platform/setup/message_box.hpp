// A modal message box for the installer, shown by zenity (<root>/usr/bin/zenity) as the
// invoking account (accounts.hpp, run_as.hpp), since root has no place on the desktop user's
// display. The style is a Windows message-box type value: Yes/No buttons (0x4) give a
// question; otherwise one OK button with the error (0x10), warning (0x30) or information icon.
// The result is the identifier of the button that closed the box: 6 Yes, 7 No, 1 OK. When
// the box cannot be shown (no DISPLAY or WAYLAND_DISPLAY, no zenity, no such account, or
// zenity failing), the box is written to standard error as "<title>: <text>" and the result
// is 0, which is no button: a question then counts as not answered Yes.
// The caller decides about silent runs. From the installer's single thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

inline constexpr std::uint32_t kMessageError = 0x10;
inline constexpr std::uint32_t kMessageQuestion = 0x24;
inline constexpr std::uint32_t kMessageInformation = 0x40;

inline constexpr int kButtonOk = 1;
inline constexpr int kButtonYes = 6;
inline constexpr int kButtonNo = 7;

// zenity's arguments for the box: the kind, then --no-markup --title <title> --text <text>.
std::vector<std::string> zenity_arguments(std::string_view text, std::string_view title, std::uint32_t style);

int show_message_box(std::string_view text, std::string_view title, std::uint32_t style);

}  // namespace kivo::platform
