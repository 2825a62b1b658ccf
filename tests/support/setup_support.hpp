// Fixtures of the installer's tests: a test root standing for "/" (KIVO_SETUP_ROOT) with its
// own temporary folder (TMPDIR), accounts in its etc/passwd, and recorder programs that note
// how they were started. Every run of kivo_setup or of kivo-probe setup goes through
// run_under_setup_root, which refuses to start one without both variables: no test ever
// reaches the real /opt, /var/lib, /usr or a home.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace kivo::testing {

inline ProgramRun run_under_setup_root(const fs::path& program, const std::vector<std::string>& args,
                                       const EnvChanges& env) {
  for (const char* name : {"KIVO_SETUP_ROOT", "TMPDIR"}) {
    const auto it = env.find(name);
    if (it == env.end() || !it->second || it->second->empty()) {
      ADD_FAILURE() << program << " must not run without " << name;
      return {};
    }
  }
  return run_program(program, args, {}, env);
}

struct TestSetupRoot {
  TempFolder root;
  TempFolder temp;
  std::uint32_t uid = static_cast<std::uint32_t>(::getuid());

  TestSetupRoot() {
    // The invoking account: this test's own, with its home under the root.
    put(root / "etc/passwd", "tester:x:" + std::to_string(uid) + ":" + std::to_string(::getgid()) +
                                 ":Tester:/home/tester:/bin/sh\n");
    put(root / "etc/group", "");
    fs::create_directories(root / "home/tester");
  }

  fs::path operator/(const std::string& path) const { return root / path; }
  // The installer's log folder, root's alone, under the root.
  fs::path log_folder() const { return root / "var/log/kivo"; }
  std::string log_path() const { return (log_folder() / "KIVO_Fieldkit_install.log").string(); }

  // The variables of a run: the roots, the invoking account, a display unless `display` is
  // false, and none of the session's own variables.
  EnvChanges env(bool display = true) const {
    EnvChanges vars = {{"KIVO_SETUP_ROOT", root.path().string()}, {"TMPDIR", temp.path().string()},
                       {"PKEXEC_UID", std::to_string(uid)}};
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                             "XDG_RUNTIME_DIR", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "XDG_DATA_HOME"}) {
      vars[name] = std::nullopt;
    }
    if (display) vars["DISPLAY"] = ":7";
    return vars;
  }

  // A program at <root><absolute> that writes its arguments, one per line, to `record` (by a
  // rename, so a reader never sees half of it) and exits with `code`.
  fs::path recorder(const std::string& absolute, const fs::path& record, int code = 0) const {
    const fs::path program = root.path() / fs::path(absolute).relative_path();
    put(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp'\nmv '" + record.string() +
                     ".tmp' '" + record.string() + "'\nexit " + std::to_string(code) + "\n");
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    return program;
  }
};

// A test root laid out like a desktop machine for the two flows: accounts (root and alice,
// uid 4242 when the tests run as root, else the runner's own) with the group users (100),
// os-release, the desktop runtime registered in the package database under the name the
// test releases list (kivo-test-runtime), and alice's home with a Desktop folder, all hers.
// Runs go as alice's sudo (SUDO_UID), without a display unless asked.
struct DesktopSetupRoot {
  TestSetupRoot root;
  const bool as_root = ::geteuid() == 0;
  const std::uint32_t alice = as_root ? 4242 : static_cast<std::uint32_t>(::getuid());
  const std::string r = root.root.path().string();
  const fs::path home = root / "home/alice";
  const fs::path data = home / ".local/share/Velmora Labs/KIVO/Fieldkit/data";

  static constexpr fs::perms kReadable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec;

  DesktopSetupRoot() {
    // alice must be able to reach her home below the root.
    fs::permissions(root.root.path(), kReadable);
    put(root / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:" + std::to_string(alice) + ":" +
                                 std::to_string(alice) + ":Alice:/home/alice:/bin/sh\n");
    put(root / "etc/group", "users:x:100:alice\nalice:x:" + std::to_string(alice) + ":\n");
    put(root / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
    put(root / "var/lib/dpkg/status",
        "Package: kivo-test-runtime\nStatus: install ok installed\nVersion: 6.4.2-1\nArchitecture: all\n"
        "Maintainer: Test <test@example.invalid>\nDescription: stand-in\n");
    fs::create_directories(root / "var/lib/dpkg/info");
    fs::create_directories(root / "var/lib/dpkg/updates");
    fs::create_directories(home / "Desktop");
    give_to_alice(home);
  }

  // Hands `path` and everything below it to alice (nothing to do when she is the runner).
  void give_to_alice(const fs::path& path) const {
    if (!as_root) return;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      (void)::lchown(entry.path().c_str(), alice, alice);
    }
    (void)::lchown(path.c_str(), alice, alice);
  }

  EnvChanges env(bool display = false) const {
    auto vars = root.env(display);
    vars["PKEXEC_UID"] = std::nullopt;
    vars["SUDO_UID"] = std::to_string(alice);
    return vars;
  }

  std::string durable_log() const { return slurp(root.log_folder() / "KIVO_Fieldkit_lifecycle.log"); }

  // Every path under the root, relative to it.
  std::set<std::string> listing() const {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root.root.path())) {
      paths.insert(fs::relative(entry.path(), root.root.path()).string());
    }
    return paths;
  }

  // What an uninstall leaves of an install: the empty parents it made (the key store's, the
  // menu's, the install folder's), the installer's logs, and the folders above alice's data
  // that kivo-triage shares.
  static std::set<std::string> kept_by_uninstall() {
    return {"var/log", "var/log/kivo", "var/log/kivo/KIVO_Fieldkit_install.log",
            "var/log/kivo/KIVO_Fieldkit_lifecycle.log", "opt", "usr", "usr/local", "usr/local/share", "usr/local/share/applications", "var/lib/kivo",
            "var/lib/kivo/registry", "var/lib/kivo/registry/HKLM", "var/lib/kivo/registry/HKLM/Software",
            "var/lib/kivo/registry/HKLM/Software/Microsoft", "var/lib/kivo/registry/HKLM/Software/Microsoft/Windows",
            "var/lib/kivo/registry/HKLM/Software/Microsoft/Windows/CurrentVersion",
            "var/lib/kivo/registry/HKLM/Software/Microsoft/Windows/CurrentVersion/Uninstall",
            "var/lib/kivo/registry/HKLM/Software/Velmora Labs, LLC", "home/alice/.local", "home/alice/.local/share",
            "home/alice/.local/share/Velmora Labs", "home/alice/.local/share/Velmora Labs/KIVO",
            "home/alice/.local/share/Velmora Labs/KIVO/Fieldkit"};
  }

  // A process that runs and is not a zombie.
  static bool running(std::uint32_t pid) {
    const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    return !status.empty() && status.find("State:\tZ") == std::string::npos;
  }
};

// The lines of an install log without their time stamps ("[...] " cut off).
inline std::string unstamped(const std::string& log) {
  std::string out;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    const auto cut = line.find("] ");
    out += (cut == std::string::npos ? line : line.substr(cut + 2)) + "\n";
    at = end + 1;
  }
  return out;
}

}  // namespace kivo::testing
