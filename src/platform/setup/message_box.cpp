/*
 * Shows a box by running zenity under the invoking account and turns its exit code into a button
 * number, with standard error as the fallback. The style is used twice, to pick zenity's dialog
 * and to read its exit code, and both steps rely on is_question so that they agree. Inside, 0
 * stands for each way the box can end without an answer, and that one value triggers the fallback.
 */
#include "platform/setup/message_box.hpp"

#include <cstdio>

#include "platform/accounts.hpp"
#include "platform/env.hpp"
#include "platform/run_as.hpp"
#include "platform/setup_root.hpp"

namespace kivo::platform {
namespace {

constexpr std::uint32_t kButtonsMask = 0x0F;
constexpr std::uint32_t kYesNo = 0x04;
constexpr std::uint32_t kIconMask = 0xF0;
constexpr std::uint32_t kIconWarning = 0x30;

bool is_question(std::uint32_t style) { return (style & kButtonsMask) == kYesNo; }

bool has_display() {
  for (std::string_view name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const EnvVar var = session_variable(name);
    if (var.present && !var.value.empty()) return true;
  }
  return false;
}

// The button for zenity's exit code; 0 for an end that is no answer.
int button_of(const ProcessEnd& end, std::uint32_t style) {
  // Code 1 means No in a question, but in a box with one button it still counts as OK, since
  // zenity also ends with 1 when the window is closed.
  if (!end.exited || (end.code != 0 && end.code != 1)) return 0;
  if (is_question(style)) return end.code == 0 ? kButtonYes : kButtonNo;
  return kButtonOk;
}

int shown(std::string_view text, std::string_view title, std::uint32_t style) {
  if (!has_display()) return 0;
  auto zenity = system_path("/usr/bin/zenity");
  if (!zenity) return 0;
  auto account = find_account(invoking_user_id());
  if (!account) return 0;
  auto end = run_as_account(*account, AccountCommand{*zenity, zenity_arguments(text, title, style), {}});
  return end ? button_of(*end, style) : 0;
}

}  // namespace

std::vector<std::string> zenity_arguments(std::string_view text, std::string_view title, std::uint32_t style) {
  std::string kind = "--info";
  // The buttons win over the icon: 0x24 masks to 0x04 and gives a question, while 0x30 has no
  // button bits and gives a warning.
  if (is_question(style)) {
    kind = "--question";
  } else if ((style & kIconMask) == kMessageError) {
    kind = "--error";
  } else if ((style & kIconMask) == kIconWarning) {
    kind = "--warning";
  }
  return {kind, "--no-markup", "--title", std::string(title), "--text", std::string(text)};
}

int show_message_box(std::string_view text, std::string_view title, std::uint32_t style) {
  const int button = shown(text, title, style);
  if (button != 0) return button;
  std::string line = std::string(title) + ": " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 0;
}

}  // namespace kivo::platform
