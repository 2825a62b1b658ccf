/*
 * Decides from the arguments and the program's own path whether a run is silent and whether it
 * uninstalls. These are plain rules without side effects.
 */
#include "installer/installer_main.hpp"

#include <filesystem>
#include <string>

#include "installer/product.hpp"

namespace kivo::installer {
namespace {

constexpr std::string_view kSilentSwitches[] = {"/s", "/quiet", "-silent", "/silent", "--silent"};

// Works on ASCII only and ignores the locale, so bytes of UTF-8 text pass unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_silent_switch(std::string_view arg) {
  for (std::string_view known : kSilentSwitches) {
    if (equals_ignoring_ascii_case(arg, known)) return true;
  }
  return false;
}

RunChoice choose_run(const std::vector<std::string>& args, std::string_view own_path) {
  RunChoice choice;
  for (const std::string& arg : args) {
    choice.silent = choice.silent || is_silent_switch(arg);
    // Unlike the silent switches, this one must match exactly: "--Uninstall" is ignored.
    choice.uninstall = choice.uninstall || arg == "--uninstall";
  }
  const std::filesystem::path own(own_path);
  // A copy at /opt/kivo/uninstall thus uninstalls even without arguments; an empty path has no
  // file name and changes nothing.
  if (own.has_filename() && equals_ignoring_ascii_case(own.filename().string(), kUninstallerName)) {
    choice.uninstall = true;
  }
  return choice;
}

std::vector<std::string> argument_list(int argc, char** argv, std::string_view own_path) {
  if (argc <= 0 || argv == nullptr) return {std::string(own_path)};
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace kivo::installer
