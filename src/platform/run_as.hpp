// Running something as another account, the way the installer (running as root) reaches the
// desktop user who invoked it: a forked child takes the account's groups, group and user
// (setgroups with the account's list, setresgid, setresuid: all three ids, so nothing can be
// taken back), starts in its home, and gets a clean environment: HOME, USER, LOGNAME and SHELL
// of the account, a fixed PATH, the session's display, D-Bus and locale variables when this
// process has them, and XDG_RUNTIME_DIR (else /run/user/<uid>). Every child starts in a session
// of its own, so it never holds this process's controlling terminal (a program of the user's
// could otherwise push input into root's shell), with standard input and error on /dev/null;
// a waited-for child's standard output is a pipe this process reads (kept up to
// kMaxChildOutput bytes), a detached one's is /dev/null, since nobody reads it once the
// installer has ended. No descriptor of this process but those three reaches the program.
// A process that is not root can only run things as itself (EPERM for another account).
// Errors of the child before it runs the program (or the function) come back through a pipe
// as the system's error. Fault op: spawn (with the program's path; empty for a function).
// Call it from a single-threaded process (the installer): a fork copies one thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/env.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

// What a graphical program of the desktop session needs from the environment.
// XDG_DATA_HOME too: kivo-triage keeps its records and models below it, so the program the
// installer starts and the folders the uninstaller removes follow the session's choice.
inline constexpr std::array<std::string_view, 11> kSessionVariables = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
    "LANG",    "LANGUAGE",        "LC_ALL",     "LC_CTYPE",                 "LC_MESSAGES",
    "XDG_DATA_HOME"};

inline constexpr std::string_view kAccountPath = "/usr/local/bin:/usr/bin:/bin";

// The session variables an elevated run was given as arguments (elevation.hpp). Once set they
// stand in for this process's environment wherever the session's variables are read for a
// child run as the account (account_environment) or to find the display; they never enter
// this process's own environment, so root's own helpers never see them. Single-threaded: set
// once by the entry before a flow runs.
void set_session_variables(std::vector<std::pair<std::string, std::string>> variables);
// Back to this process's environment (tests).
void reset_session_variables();

// The session variable `name` (one of kSessionVariables): from set_session_variables once set,
// else this process's environment.
EnvVar session_variable(std::string_view name);

// A program to execute (no shell), or a function to run in the child in its place; the
// function returns 0 or an errno value, which comes back as the run's error.
struct AccountCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's own name
  std::function<int()> function;
};

// How a waited-for child ended.
struct ProcessEnd {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // the exit code, or the signal's number
  std::string out;      // what it wrote to standard output, cut at kMaxChildOutput bytes
};

inline constexpr std::size_t kMaxChildOutput = 64 * 1024;

// The environment described above, as NAME=value entries.
std::vector<std::string> account_environment(const Account& account);

// Runs the command as the account and waits for it to end.
Result<ProcessEnd, OsError> run_as_account(const Account& account, const AccountCommand& command);

// Starts the command as the account in a session of its own (setsid) and does not wait; no
// zombie is left behind (the child is started through a short-lived intermediate). A function
// runs detached too; only the failures before it starts come back. The started process's id.
Result<std::uint32_t, OsError> start_as_account(const Account& account, const AccountCommand& command);

// The file at `path` as the account reads it (in a child run as the account: its rights, links
// followed as the account may follow them), at most `cap` bytes: EFBIG for a longer file, so
// nothing larger than the cap is ever held; the error of the open or read as it is.
Result<std::string, OsError> read_file_as_account(const Account& account, const std::filesystem::path& path,
                                                  std::size_t cap);

}  // namespace kivo::platform
