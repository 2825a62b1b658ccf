// The desktop runtime's provisioning against real dpkg and dpkg-query on a package database
// under the test root, with packages built by dpkg-deb.
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "installer/desktop_runtime.hpp"
#include "platform/fault.hpp"
#include "platform/steady_clock.hpp"
#include "support/setup_support.hpp"

namespace kivo::installer {
namespace {

namespace fs = std::filesystem;
using kivo::testing::mode_of;
using kivo::testing::put;
using kivo::testing::slurp;
using kivo::testing::unstamped;

// Runs ensure_desktop_runtime inside a throwaway setup root and compares its result, its log lines
// and the package state left behind. The constructor lays out an empty dpkg database and a staging
// folder whose runtime.list names one package. Tests then shape the scene before the call:
// install_package puts a package into the database, build_package puts one among the carried files
// in the staging. The order of the members matters, since env is built from root and the log is
// opened with env already in force.
struct DesktopRuntime {
  kivo::testing::TestSetupRoot root;
  kivo::testing::ScopedEnv env{root.env()};
  InstallLog log = open_install_log();
  fs::path staging = root / "opt/.kivo.installing-42";
  // dpkg's log of this run: KIVO_runtime_install_<pid>_<random>.log in the log folder.
  fs::path dpkg_log() const {
    // The step runs inside the test process, so its own pid is the one in the name. The random
    // part can't be foretold, so the file is found by its prefix and ending.
    const std::string prefix = "KIVO_runtime_install_" + std::to_string(::getpid()) + "_";
    // Iterating a folder that does not exist would throw. An empty path is the answer for "dpkg
    // kept no log", which the table below tests with empty().
    if (!fs::exists(root.log_folder())) return {};
    for (const auto& entry : fs::directory_iterator(root.log_folder())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(".log")) return entry.path();
    }
    return {};
  }

  DesktopRuntime() {
    // An empty status file is a database that knows no package. dpkg also expects the info and
    // updates folders beside it.
    put(root / "var/lib/dpkg/status", "");
    fs::create_directories(root / "var/lib/dpkg/info");
    fs::create_directories(root / "var/lib/dpkg/updates");
    // The default list asks for one package; cases that need another list overwrite or remove this
    // file after construction.
    put(staging / "dependencies/runtime.list", "kivo-test-runtime\n");
  }
  // The clock is not fixed in this fixture, so the stamps are taken off before lines are compared.
  std::string lines() const { return unstamped(slurp(root.log_path())); }

  // A package built into `folder` (the staging's dependencies by default).
  void build_package(const std::string& name, const std::string& version, const std::string& depends = "",
                     const fs::path& folder = {}) {
    kivo::testing::TempFolder tree;
    // The Depends line is written only when asked for. Naming a package that nobody provides is
    // how a test makes dpkg unpack a package and then fail to configure it.
    put(tree / "DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                     "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n" +
                                     (depends.empty() ? "" : "Depends: " + depends + "\n") + "Description: stand-in\n");
    put(tree / ("usr/share/" + name + "/payload"), name);
    // The file name carries no version, so building the same name twice in one folder leaves one
    // .deb.
    const fs::path out = (folder.empty() ? staging / "dependencies" : folder) / (name + ".deb");
    // --root-owner-group records root as the owner of the packed files, whoever runs the test.
    auto run = kivo::testing::run_program("/usr/bin/dpkg-deb", {"--build", "--root-owner-group", tree.path().string(), out.string()});
    // A fatal assertion leaves only this helper: the test is marked as failed, but its caller goes
    // on.
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }
  // Installs a package into the root's database directly.
  void install_package(const std::string& name, const std::string& version) {
    // Built in a folder of its own, so that the package does not also turn up among the files the
    // staging carries.
    kivo::testing::TempFolder debs;
    build_package(name, version, "", debs.path());
    // --root moves both the database and the unpacked files under the test root, so the machine's
    // own packages stay out of it.
    auto run = kivo::testing::run_program(
        "/usr/bin/dpkg", {"--root=" + root.root.path().string(), "--install", (debs / (name + ".deb")).string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }
};

// Each case gets a fresh root, arranges installed and carried packages, runs the step once and
// compares four things: the error text, the log lines, whether the dependencies folder is still
// there and whether dpkg left a log.
TEST(EnsureDesktopRuntime, InstallsOnlyWhatIsNotRegisteredAndProvesIt) {
  struct Case {
    std::string name;
    std::function<void(DesktopRuntime&)> arrange;
    std::string error;  // empty: succeeds
    // Written without the level of its first line, because the check puts "[INFO] " in front. An
    // empty string means that nothing at all was logged.
    std::string lines;
    bool dpkg_ran;
  };
  const std::vector<Case> cases = {
      {"already registered",
       [](DesktopRuntime& r) {
         r.install_package("kivo-test-runtime", "6.4.2-1");
         r.build_package("kivo-test-runtime", "6.4.2-1");
       },
       "",
       "Desktop runtime already registered (version 6.4.2-1); offline prerequisite install skipped.\n"
       "[INFO] Removed transient runtime prerequisite payload from installed application.\n",
       false},
      {"absent and carried", [](DesktopRuntime& r) { r.build_package("kivo-test-runtime", "6.4.2-1"); }, "",
       "Desktop runtime is absent; installing bundled offline prerequisite.\n"
       "[INFO] Bundled desktop runtime installed and verified (version 6.4.2-1).\n"
       "[INFO] Removed transient runtime prerequisite payload from installed application.\n",
       true},
      {"a dependency missing: what the step added is taken out again",
       [](DesktopRuntime& r) { r.build_package("kivo-test-runtime", "6.4.2-1", "kivo-test-missing"); },
       "bundled runtime installer failed with exit code 1; log: LOG",
       "Desktop runtime is absent; installing bundled offline prerequisite.\n"
       "[INFO] Removed the runtime packages this step added: kivo-test-runtime\n",
       true},
      {"a newer one installed is never downgraded",
       [](DesktopRuntime& r) {
         // 7.0 is above the carried 6.4.2-1, so the package counts as registered and dpkg is not
         // run.
         r.install_package("kivo-test-runtime", "7.0");
         r.build_package("kivo-test-runtime", "6.4.2-1");
       },
       "",
       "Desktop runtime already registered (version 7.0); offline prerequisite install skipped.\n"
       "[INFO] Removed transient runtime prerequisite payload from installed application.\n",
       false},
      {"an older one installed is upgraded",
       [](DesktopRuntime& r) {
         // 6.0 is below the carried 6.4.2-1, which the step treats like no runtime at all: the log
         // says "absent" and dpkg installs over it.
         r.install_package("kivo-test-runtime", "6.0");
         r.build_package("kivo-test-runtime", "6.4.2-1");
       },
       "",
       "Desktop runtime is absent; installing bundled offline prerequisite.\n"
       "[INFO] Bundled desktop runtime installed and verified (version 6.4.2-1).\n"
       "[INFO] Removed transient runtime prerequisite payload from installed application.\n",
       true},
      {"another name installed", [](DesktopRuntime& r) { r.build_package("kivo-test-other", "1.0"); },
       "bundled runtime installer reported success but no Runtime registration was found; log: LOG",
       "Desktop runtime is absent; installing bundled offline prerequisite.\n", true},
      {"one of two packages installed",
       [](DesktopRuntime& r) {
         // The runtime is in the database already, and only the second listed package is lacking.
         // That is enough to run dpkg. The version logged afterwards is the runtime's 6.4.2-1, not
         // the 2.0 of the package just installed.
         r.install_package("kivo-test-runtime", "6.4.2-1");
         put(r.staging / "dependencies/runtime.list", "kivo-test-runtime\n\n# plugins\nkivo-test-plugins\n");
         r.build_package("kivo-test-plugins", "2.0");
       },
       "",
       "Desktop runtime is absent; installing bundled offline prerequisite.\n"
       "[INFO] Bundled desktop runtime installed and verified (version 6.4.2-1).\n"
       "[INFO] Removed transient runtime prerequisite payload from installed application.\n",
       true},
      {"a blank version counts as absent",
       [](DesktopRuntime& r) {
         r.install_package("kivo-test-runtime", "0.0.0.0");
         r.build_package("kivo-test-other", "1.0");
       },
       "bundled runtime installer reported success but no Runtime registration was found; log: LOG",
       "Desktop runtime is absent; installing bundled offline prerequisite.\n", true},
      {"no runtime list", [](DesktopRuntime& r) { fs::remove(r.staging / "dependencies/runtime.list"); },
       "No such file or directory (os error 2)", "", false},
      {"a log folder others may write",
       [](DesktopRuntime& r) {
         r.build_package("kivo-test-runtime", "6.4.2-1");
         // The folder exists by now because opening the log made it. The log opened earlier still
         // takes the "absent" line, but the step fails before dpkg runs, so no dpkg log appears.
         fs::permissions(r.root.log_folder(), fs::perms::all);
       },
       "Operation not permitted (os error 1)", "Desktop runtime is absent; installing bundled offline prerequisite.\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopRuntime r;
    c.arrange(r);
    auto ensured = ensure_desktop_runtime(r.staging, r.log);
    std::string error = c.error;
    // The random file name is known only after the run, so LOG is swapped for the real path here.
    // If dpkg kept no log, the path put in is empty and the comparison fails.
    if (const auto at = error.find("LOG"); at != std::string::npos) error.replace(at, 3, r.dpkg_log().string());
    EXPECT_EQ(ensured ? "" : ensured.error().text, error);
    EXPECT_EQ(r.lines(), c.lines.empty() ? "" : "[INFO] " + c.lines);
    // Success removes the carried files; a failure leaves them, so the step can be run again from
    // the same staging.
    EXPECT_EQ(fs::exists(r.staging / "dependencies"), !ensured);
    EXPECT_EQ(!r.dpkg_log().empty(), c.dpkg_ran);
    if (c.dpkg_ran) {
      // The dpkg log is readable and writable by its owner alone.
      EXPECT_EQ(mode_of(r.dpkg_log()), 0600u);
    }
  }
}

// The status the root's database gives a package ("" when it has none).
std::string package_state(const DesktopRuntime& r, const std::string& name) {
  // Status-Abbrev is three characters wide, the last one blank when there is no error, so "ii "
  // and the version join to "ii 7.0" without a separator in the format.
  auto run = kivo::testing::run_program("/usr/bin/dpkg-query",
                                        {"--admindir=" + (r.root / "var/lib/dpkg").string(), "-W",
                                         "--showformat=${db:Status-Abbrev}${Version}", name});
  return run.exit_code == 0 ? run.out : "";
}

// Looks at the database itself rather than the log: what was installed before the step must not
// get older, and a failed step must not leave a broken entry.
TEST(EnsureDesktopRuntime, LeavesTheSystemsPackagesAsTheyWereOrBetter) {
  {
    DesktopRuntime r;
    r.install_package("kivo-test-runtime", "7.0");
    r.build_package("kivo-test-runtime", "6.4.2-1");
    ASSERT_TRUE(ensure_desktop_runtime(r.staging, r.log));
    EXPECT_EQ(package_state(r, "kivo-test-runtime"), "ii 7.0");
  }
  {
    // One package missing installs that one alone: the newer one the system has stays.
    DesktopRuntime r;
    // Both packages are carried, but handing both to dpkg would take the runtime from 7.0 down to
    // 6.4.2-1. Only the plugins may be installed.
    r.install_package("kivo-test-runtime", "7.0");
    put(r.staging / "dependencies/runtime.list", "kivo-test-runtime\nkivo-test-plugins\n");
    r.build_package("kivo-test-runtime", "6.4.2-1");
    r.build_package("kivo-test-plugins", "2.0");
    auto ensured = ensure_desktop_runtime(r.staging, r.log);
    ASSERT_TRUE(ensured) << ensured.error().text;
    EXPECT_EQ(package_state(r, "kivo-test-runtime"), "ii 7.0");
    EXPECT_EQ(package_state(r, "kivo-test-plugins"), "ii 2.0");
  }
  {
    DesktopRuntime r;
    // dpkg unpacks the package before it finds the dependency unmet, so without a clean-up the
    // entry would stay unpacked but not configured.
    r.build_package("kivo-test-runtime", "6.4.2-1", "kivo-test-missing");
    ASSERT_FALSE(ensure_desktop_runtime(r.staging, r.log));
    // Not left half-installed (iU) for apt to stumble over: the database no longer knows it.
    EXPECT_EQ(package_state(r, "kivo-test-runtime"), "");
  }
}

// Starts from a session with extra variables and compares the whole environment that dpkg saw, so
// one variable too many fails the test as surely as one too few.
TEST(EnsureDesktopRuntime, ThePackageToolsGetOnlyAFixedEnvironment) {
  DesktopRuntime r;
  r.build_package("kivo-test-runtime", "6.4.2-1");
  // A dpkg in front of the real one notes the environment it and its maintainer scripts get.
  const fs::path record = r.root / "dpkg.env";
  // Only an --install call is recorded, so other dpkg calls can't overwrite the file. The exec
  // passes the same arguments to the real dpkg, which lets the step finish normally.
  put(r.root / "fakebin/dpkg", "#!/bin/sh\ncase \"$*\" in *--install*) env | sort > '" + record.string() +
                                   "';; esac\nexec /usr/bin/dpkg \"$@\"\n");
  fs::permissions(r.root / "fakebin/dpkg", fs::perms::owner_all);
  // None of these values may reach dpkg. The PATH with fakebin in front leads to the recording
  // script, yet the record must show a different, fixed PATH.
  kivo::testing::ScopedEnv session(kivo::testing::EnvChanges{{"SECRET", "x"},
                                                             {"XAUTHORITY", "/home/a/.Xauthority"},
                                                             {"PATH", (r.root / "fakebin").string() + ":/usr/bin:/bin"}});
  auto ensured = ensure_desktop_runtime(r.staging, r.log);
  ASSERT_TRUE(ensured) << ensured.error().text;
  // sh adds PWD.
  EXPECT_EQ(slurp(record), "DEBIAN_FRONTEND=noninteractive\nDPKG_FRONTEND_LOCKED=1\nLC_ALL=C.UTF-8\n"
                           "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nPWD=" + fs::current_path().string() + "\n");
}

// First lets the wait run out while the lock is held, then frees the lock and runs the step again
// on the same staging.
TEST(EnsureDesktopRuntime, WaitsForAnotherPackageToolsLockWithABound) {
  DesktopRuntime r;
  r.build_package("kivo-test-runtime", "6.4.2-1");
  const fs::path lock = r.root / "var/lib/dpkg/lock-frontend";
  const fs::path held = r.root / "held";
  // Another process holds apt's lock until its input closes.
  const std::string command = "/usr/bin/python3 -c \"import fcntl,sys; f=open('" + lock.string() +
                              "','a'); fcntl.lockf(f, fcntl.LOCK_EX); open('" + held.string() +
                              "','w').close(); sys.stdin.read()\"";
  // The holder has to be another process: fcntl locks belong to a process, so one taken here would
  // not conflict with the step's own. The pipe keeps its sys.stdin.read() blocked until pclose.
  std::FILE* holder = ::popen(command.c_str(), "w");
  ASSERT_NE(holder, nullptr);
  // The held file is made after the lock is taken, so once it is seen the step is sure to meet a
  // locked database. This wait comes before the clock is replaced.
  ASSERT_TRUE(kivo::testing::wait_until([&] { return fs::exists(held); }, std::chrono::seconds(30)));
  // The waits pass at once: the clock moves by each sleep.
  auto now = platform::SteadyTime{};
  platform::ScopedSteadyClock clock([&] { return now; }, [&](std::chrono::milliseconds d) { now += d; });
  // The bound is not tied to this fixture, so it is set back right after the call, before any
  // assertion can end the test early.
  set_package_lock_bound(std::chrono::seconds(5));
  auto ensured = ensure_desktop_runtime(r.staging, r.log);
  set_package_lock_bound(std::chrono::minutes(2));
  ::pclose(holder);
  // Asserted after pclose, so a failure here does not leave the holder running.
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().text,
            "the package database stayed locked by another program: Connection timed out (os error 110)");
  EXPECT_EQ(package_state(r, "kivo-test-runtime"), "");
  // Once it is free, the step goes through.
  auto again = ensure_desktop_runtime(r.staging, r.log);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(package_state(r, "kivo-test-runtime"), "ii 6.4.2-1");
}

TEST(EnsureDesktopRuntime, ReturnsTheBytesOfTheCarriedFiles) {
  DesktopRuntime r;
  // With the runtime registered, dpkg is not needed and the step only clears the carried files,
  // whose size it returns.
  r.install_package("kivo-test-runtime", "6.4.2-1");
  // Lies one folder down, so the sum is right only if subfolders are counted too.
  put(r.staging / "dependencies/sub/extra.bin", std::string(1000, 'x'));
  auto ensured = ensure_desktop_runtime(r.staging, r.log);
  ASSERT_TRUE(ensured) << ensured.error().text;
  // "kivo-test-runtime\n" and the 1000 bytes.
  EXPECT_EQ(*ensured, 1018u);
}

TEST(ParseRuntimeList, OneNameALine) {
  // Blanks around a name are cut, empty lines and lines starting with # are skipped, and the last
  // name needs no newline after it.
  EXPECT_EQ(parse_runtime_list("libqt6webenginecore6\n  espeak-ng \n\n# platform plugins\nqt6-qpa-plugins"),
            (std::vector<std::string>{"libqt6webenginecore6", "espeak-ng", "qt6-qpa-plugins"}));
  EXPECT_EQ(parse_runtime_list(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace kivo::installer
