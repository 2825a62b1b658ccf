// kivo_setup's entry: one program that installs and uninstalls. It checks the setup root,
// gets root through pkexec when it has neither root nor a test root, reads its arguments,
// fixes silent mode, chooses a flow and turns the outcome into the exit code.
// The main thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo::installer {

struct RunChoice {
  bool silent = false;
  bool uninstall = false;
};

// True for "/s", "/quiet", "-silent", "/silent" or "--silent" after ASCII lower-casing; a longer
// argument that only begins with one does not count.
bool is_silent_switch(std::string_view arg);

// Silent when any argument (the program path included) is a silent switch; uninstalling when
// an argument is exactly "--uninstall" or the file name of `own_path` is "uninstall" in any
// ASCII letter case. Every other argument is ignored.
RunChoice choose_run(const std::vector<std::string>& args, std::string_view own_path);

// The argument list from the kernel's argv; with no argv at all, `own_path` alone.
std::vector<std::string> argument_list(int argc, char** argv, std::string_view own_path);

// The whole run; returns the exit code: 0, or 1 after a fatal error (pkexec's own code when
// the run went through it).
int installer_main(int argc, char** argv);

}  // namespace kivo::installer
