#include "installer/installer_main.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

#include "installer/flows.hpp"
#include "installer/product.hpp"
#include "installer/setup_state.hpp"
#include "platform/elevation.hpp"
#include "platform/process_info.hpp"
#include "platform/self_process.hpp"
#include "platform/setup_root.hpp"

namespace kivo::installer {
namespace {

constexpr std::string_view kSilentSwitches[] = {"/s", "/quiet", "-silent", "/silent", "--silent"};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

int fail_on_stderr(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  return 1;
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
    choice.uninstall = choice.uninstall || arg == "--uninstall";
  }
  const std::filesystem::path own(own_path);
  if (own.has_filename() && equals_ignoring_ascii_case(own.filename().string(), kUninstallerName)) {
    choice.uninstall = true;
  }
  return choice;
}

std::vector<std::string> argument_list(int argc, char** argv, std::string_view own_path) {
  if (argc <= 0 || argv == nullptr) return {std::string(own_path)};
  return std::vector<std::string>(argv, argv + argc);
}

int installer_main(int argc, char** argv) {
  const auto root = platform::read_setup_root();
  if (!root) return fail_on_stderr(root.error());
  const auto exe = platform::current_exe_path();
  const std::string own_path = exe ? exe->string() : std::string();
  const std::vector<std::string> args = argument_list(argc, argv, own_path);

  // Without a test root the installer works on the real system, which takes root: run again
  // through pkexec with the same arguments, and end as that run ends.
  if (!root->is_test && !platform::running_as_root()) {
    if (own_path.empty()) return fail_on_stderr("Setup needs administrator rights and cannot find its own program file");
    std::vector<std::string> command = {own_path};
    command.insert(command.end(), args.begin() + 1, args.end());
    auto elevated = platform::run_elevated(command);
    if (!elevated) return fail_on_stderr("Setup needs administrator rights and could not start pkexec: " + elevated.error().text());
    return *elevated;
  }

  const RunChoice choice = choose_run(args, own_path);
  set_silent_mode(choice.silent);
  if (choice.uninstall) {
    run_uninstall();
  } else {
    run_install();
  }
  return setup_failed() ? 1 : 0;
}

}  // namespace kivo::installer
