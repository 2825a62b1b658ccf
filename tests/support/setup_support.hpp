// Fixtures of the installer's tests: a test root standing for "/" (KIVO_SETUP_ROOT) with its
// own temporary folder (TMPDIR), accounts in its etc/passwd, and recorder programs that note
// how they were started. Every run of kivo_setup or of kivo-probe setup goes through
// run_under_setup_root, which refuses to start one without both variables: no test ever
// reaches the real /opt, /var/lib, /usr or a home.
#pragma once

#include <unistd.h>

#include <filesystem>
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
  std::string log_path() const { return (temp / "KIVO_Fieldkit_install.log").string(); }

  // The variables of a run: the roots, the invoking account, a display unless `display` is
  // false, and none of the session's own variables.
  EnvChanges env(bool display = true) const {
    EnvChanges vars = {{"KIVO_SETUP_ROOT", root.path().string()}, {"TMPDIR", temp.path().string()},
                       {"PKEXEC_UID", std::to_string(uid)}};
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                             "XDG_RUNTIME_DIR", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"}) {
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

}  // namespace kivo::testing
