// The entry itself, apart from the argument rules (installer_main.cpp): only kivo_setup's
// main reaches it, so a program that uses the rules alone links no flow and no release.
#include <cstdio>
#include <exception>
#include <string>

#include "installer/flows.hpp"
#include "installer/installer_main.hpp"
#include "installer/setup_state.hpp"
#include "platform/elevation.hpp"
#include "platform/run_as.hpp"
#include "platform/process_info.hpp"
#include "platform/self_process.hpp"
#include "platform/setup_root.hpp"

namespace kivo::installer {
namespace {

int fail_on_stderr(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  return 1;
}

}  // namespace

int installer_main(int argc, char** argv) {
  const auto root = platform::read_setup_root();
  if (!root) return fail_on_stderr(root.error());
  const auto exe = platform::current_exe_path();
  const std::string own_path = exe ? exe->string() : std::string();
  std::vector<std::string> args = argument_list(argc, argv, own_path);
  // The session of the user an elevated run acts for; the environment pkexec left is root's.
  auto session = platform::take_session_arguments(args);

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

  if (!session.empty()) platform::set_session_variables(std::move(session));
  const RunChoice choice = choose_run(args, own_path);
  set_silent_mode(choice.silent);
  // The flows report their own failures; this catches only what escapes them, so it can never
  // end as a success.
  try {
    if (choice.uninstall) {
      run_uninstall();
    } else {
      run_install();
    }
  } catch (const std::exception& error) {
    return fail_on_stderr(std::string("Setup stopped: ") + error.what());
  }
  return setup_failed() ? 1 : 0;
}

}  // namespace kivo::installer
