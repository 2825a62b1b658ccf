// The release steps' rules in-process: the account data shape, profile matching, the desktop
// folder, the desktop entry, the declared size, and the program stop against real processes.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "installer/account_data.hpp"
#include "installer/release_steps.hpp"
#include "platform/fault.hpp"
#include "platform/process_kill.hpp"
#include "platform/run_as.hpp"
#include "platform/steady_clock.hpp"
#include "support/setup_support.hpp"

namespace kivo::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::put;
using kivo::testing::slurp;

using kivo::testing::unstamped;

// The shape is some home folder followed by exactly five fixed parts, and nothing after them but
// an optional slash.
TEST(AccountDataDir, TheShapeBelowAHome) {
  struct Case {
    std::string path;
    bool valid;
  };
  // ASCII case is ignored, and the home may be any depth but not the root itself. A ".." is
  // refused even where it would resolve to a valid path, as in "Fieldkit/../Fieldkit". Spaces are
  // compared exactly, accented letters do not match plain ones, and bytes that are not UTF-8 give
  // false instead of an exception.
  const std::vector<Case> cases = {
      {"/home/alice/.local/share/Velmora Labs/KIVO/Fieldkit/data", true},
      {"/home/alice/.LOCAL/Share/velmora labs/kivo/FIELDKIT/Data", true},
      {"/srv/a/b/.local/share/Velmora Labs/KIVO/Fieldkit/data", true},
      {"/home/alice/.local/share/Velmora Labs/KIVO/Fieldkit/data/", true},
      {"/.local/share/Velmora Labs/KIVO/Fieldkit/data", false},
      {"home/alice/.local/share/Velmora Labs/KIVO/Fieldkit/data", false},
      {"/home/../alice/.local/share/Velmora Labs/KIVO/Fieldkit/data", false},
      {"/home/alice/.local/share/Velmora Labs/KIVO/Fieldkit/../Fieldkit/data", false},
      {"/home/alice/AppData/Local/Velmora Labs/KIVO/Fieldkit/data", false},
      {"/home/alice/.local/share/Velmora Labs/KIVO/Fieldkit/data/x", false},
      {"/home/alice/.local/share/Velmora Labs/KIVO/Fieldkit", false},
      {"/home/alice/.local/share/Velmora  Labs/KIVO/Fieldkit/data", false},
      {"/home/alice/.local/share/Velmora Labs/KIVO/Fieldkit/d\xc3\xa1ta", false},
      {"/home/alice/.local/share/Velmora Labs/KIVO/Fieldkit/\xff\xfe\xfd\xfc", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_valid_account_data_dir(c.path), c.valid);
  }
  // The two functions undo each other: one appends the fixed parts to a home, the other takes them
  // off again.
  EXPECT_EQ(account_data_dir("/home/alice"), fs::path("/home/alice/.local/share/Velmora Labs/KIVO/Fieldkit/data"));
  EXPECT_EQ(profile_of_account_data("/home/alice/.local/share/Velmora Labs/KIVO/Fieldkit/data"), fs::path("/home/alice"));
}

TEST(DesktopFolder, FromUserDirsElseDesktop) {
  struct Case {
    std::string name;
    std::string user_dirs;
    fs::path expected;
  };
  // The second column is the text of the user-dirs file, not its path. $HOME becomes the home as
  // passed in, which already lies under /r, while an absolute folder still needs the root put in
  // front: /data/desk becomes /r/data/desk. A value that is unquoted, relative or has ".." counts
  // as not set, and the result falls back to Desktop.
  const std::vector<Case> cases = {
      {"no file", "", "/r/home/alice/Desktop"},
      {"below the home", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "/r/home/alice/Schreibtisch"},
      {"the home itself", "XDG_DESKTOP_DIR=\"$HOME\"\n", "/r/home/alice"},
      {"absolute, under the root", "XDG_DESKTOP_DIR=\"/data/desk\"\n", "/r/data/desk"},
      {"unquoted is skipped", "XDG_DESKTOP_DIR=$HOME/x\n", "/r/home/alice/Desktop"},
      {"a parent reference is skipped", "XDG_DESKTOP_DIR=\"$HOME/../bob\"\n", "/r/home/alice/Desktop"},
      {"another variable", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", "/r/home/alice/Desktop"},
      {"relative is skipped", "XDG_DESKTOP_DIR=\"desk\"\n", "/r/home/alice/Desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktop_folder("/r/home/alice", c.user_dirs, "/r"), c.expected);
  }
  // With "/" as the root, an absolute folder stays as written.
  EXPECT_EQ(desktop_folder("/home/alice", "XDG_DESKTOP_DIR=\"/data/desk\"\n", "/"), fs::path("/data/desk"));
}

TEST(DesktopEntry, NamesTheProgramItsFolderAndIcon) {
  // The first path feeds Exec and, through its parent folder, Path; the second feeds TryExec. In
  // the second call Exec is escaped twice, first for the quoted argument and then as a string
  // value. One backslash becomes two and then four, a quote or dollar sign ends up behind two
  // backslashes, and the percent sign is doubled once. Path gets just the string step, so its
  // backslash becomes two and the rest stays as it is.
  EXPECT_EQ(desktop_entry_text("/opt/kivo/kivo-triage", "/opt/kivo/kivo-triage", "/opt/kivo/resources/icon.ico"),
            "[Desktop Entry]\nType=Application\nName=KIVO Fieldkit\nExec=/opt/kivo/kivo-triage\n"
            "TryExec=/opt/kivo/kivo-triage\nPath=/opt/kivo\nIcon=/opt/kivo/resources/icon.ico\nTerminal=false\n"
            "Categories=Science;MedicalSoftware;\nStartupWMClass=VelmoraLabs.KIVO-Fieldkit\n");
  // A path with reserved characters is quoted for Exec; every string value escapes "\".
  EXPECT_EQ(desktop_entry_text("/t/a b\\\"$%/kivo-triage", "/real/kivo-triage", "/t/icon.ico"),
            "[Desktop Entry]\nType=Application\nName=KIVO Fieldkit\nExec=\"/t/a b\\\\\\\\\\\\\"\\\\$%%/kivo-triage\"\n"
            "TryExec=/real/kivo-triage\nPath=/t/a b\\\\\"$%\nIcon=/t/icon.ico\nTerminal=false\n"
            "Categories=Science;MedicalSoftware;\nStartupWMClass=VelmoraLabs.KIVO-Fieldkit\n");
}

TEST(EstimatedSize, RoundsUpAndRefusesWhatDoesNotFit) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t expanded, removed, uninstaller;
    // No value means that no size can be given; the result is not clamped to the largest one.
    std::optional<std::uint32_t> kib;
  };
  // The sum is expanded - removed + uninstaller, rounded up to whole KiB: 2000 - 1000 + 24 = 1024
  // gives 1, and one byte more gives 2. Removing more than was expanded, overflowing 64 bits, or a
  // result above 4294967295 KiB gives none. The subtraction has to come first: the last case is 0
  // + 5 bytes, or 1 KiB, though kMax + 5 would overflow.
  const std::vector<Case> cases = {
      {0, 0, 0, 0u},
      {1, 0, 0, 1u},
      {1024, 0, 0, 1u},
      {1025, 0, 0, 2u},
      {2000, 1000, 24, 1u},
      {2000, 1000, 25, 2u},
      {4398046511104 - 1024, 0, 0, 4294967295u},  // 2^42 bytes less one KiB
      {4398046511104 - 1023, 0, 0, std::nullopt},  // rounds up to 2^32 KiB
      {4398046511104, 0, 0, std::nullopt},
      {10, 11, 0, std::nullopt},
      {kMax, 0, 1, std::nullopt},
      {kMax - 1023, 0, 0, std::nullopt},
      {kMax, kMax, 5, 1u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.expanded) + " - " + std::to_string(c.removed) + " + " + std::to_string(c.uninstaller));
    EXPECT_EQ(estimated_size_kib(c.expanded, c.removed, c.uninstaller), c.kib);
  }
}

TEST(ProcessesToStop, TheProgramItselfAndItsDescendantsOfTheSameUser) {
  const std::string nllb = "/opt/kivo/kivo_nllb";
  // Columns are pid, parent pid, user id and executable path. Children come before parents here so
  // that one pass down the table would not be enough.
  const std::vector<platform::ProcessEntry> table = {
      {30, 20, 4242, "/usr/bin/sleep"},          // grandchild, listed before its parent
      {20, 10, 4242, "/bin/sh"},                 // child
      {10, 1, 4242, nllb},                       // the program
      {11, 1, 4242, nllb + " (deleted)"},        // its replaced file
      {12, 1, 4243, nllb},                       // another account's copy
      {13, 1, 4242, "/tmp/kivo_nllb"},           // the same name elsewhere
      {14, 1, 4242, nllb + "2"},                 // a longer name
      {15, 1, 4242, nllb + " (deleted) x"},      // not the mark
      {40, 10, 4243, "/usr/bin/sleep"},          // a child of another account: not its copy's
      {41, 40, 4242, "/usr/bin/sleep"},          // below it: not reached
      {50, 1, 4242, ""},                         // exe unreadable
      {99, 10, 4242, "/usr/bin/kivo_setup"},     // the installer itself
  };
  // 10 and 11 match by path, then 20 is reached through 10 and 30 through 20. Process 40 has
  // another user, so the walk ends there and 41 is not reached, although its user would fit. 99 is
  // left out because the last argument names it. The result does not follow the table's order.
  EXPECT_EQ(processes_to_stop(table, nllb, 4242, 99), (std::vector<std::uint32_t>{10, 11, 20, 30}));
  // Seen from the other account, 40 does not count: its parent 10 is not one of that account's
  // matches.
  EXPECT_EQ(processes_to_stop(table, nllb, 4243, 99), std::vector<std::uint32_t>{12});
  EXPECT_EQ(processes_to_stop(table, "/opt/kivo/kivo-triage", 4242, 99), std::vector<std::uint32_t>{});
}

// Real processes: copies of sleep (and of sh with a sleeping child) started as the desktop
// user, under the install folder and elsewhere.
struct ProgramStop : ::testing::Test {
  kivo::testing::TestSetupRoot root;
  // Only root can start processes as someone else, so a run without root uses its own user as
  // alice.
  std::uint32_t alice = ::geteuid() == 0 ? 4242 : static_cast<std::uint32_t>(::getuid());
  // The lambda reads root and alice, so both must be declared before env. PKEXEC_UID is cleared
  // and SUDO_UID is left to name the desktop user.
  kivo::testing::ScopedEnv env{[this] {
    auto vars = root.env(false);
    vars["PKEXEC_UID"] = std::nullopt;
    vars["SUDO_UID"] = std::to_string(alice);
    return vars;
  }()};
  fs::path install = root / "opt/kivo";
  std::vector<std::uint32_t> started;

  // Ends the processes a test meant to survive as well as those it left behind by failing. Results
  // are dropped because many have already ended. The body runs before the members go, so the test
  // root still exists at this point.
  ~ProgramStop() override {
    for (std::uint32_t pid : started) (void)platform::kill_process(pid);
  }
  std::uint32_t start(const fs::path& program, std::uint32_t uid, std::vector<std::string> args) {
    const platform::Account account{uid, uid, "decoy", "/", "/bin/sh", {uid}};
    auto pid = platform::start_as_account(account, platform::AccountCommand{program, std::move(args), {}});
    EXPECT_TRUE(pid) << pid.error().text();
    // 0 stands for "not started" and is not recorded, so the destructor never passes it to
    // kill_process.
    if (!pid) return 0;
    started.push_back(*pid);
    return *pid;
  }
  // A real copy is needed, since a process is recognised by the path of its executable; a link to
  // /bin/sleep would show the link's target in /proc.
  fs::path copy(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // The mode is set outright, so that an account other than the owner can run the copy.
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
    return to;
  }
  static bool running(std::uint32_t pid) {
    const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    // A killed process stays as a zombie until its parent collects it, so state Z counts as ended,
    // just like a missing status file.
    return !status.empty() && status.find("State:\tZ") == std::string::npos;
  }
  static std::vector<std::uint32_t> children_of(std::uint32_t pid) {
    // The kernel lists the children started by one thread; asking for the main thread is enough
    // for a shell.
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    std::vector<std::uint32_t> out;
    for (std::uint32_t child; in >> child;) out.push_back(child);
    return out;
  }
};

TEST_F(ProgramStop, EndsTheInstalledProgramsOfTheDesktopUserOnly) {
  // The other accounts have to pass through the test root to reach their programs.
  fs::permissions(root.root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
  const std::uint32_t installed = start(copy("/bin/sleep", install / "kivo_nllb"), alice, {"60"});
  const std::uint32_t elsewhere = start(copy("/bin/sleep", root.temp / "kivo_nllb"), alice, {"60"});
  // The "& wait" keeps the shell alive as the parent of sleep; with a single command it could
  // replace itself with sleep and leave no child to find.
  const std::uint32_t shell = start(copy("/bin/sh", install / "kivo_whisper"), alice, {"-c", "/bin/sleep 60 & wait"});
  std::uint32_t other_user = 0;
  // Runs the same installed file as another user, so the account alone decides that it survives.
  if (::geteuid() == 0) other_user = start(install / "kivo_nllb", 4343, {"60"});
  // The shell needs a moment to start its child. ASSERT, because front() on an empty list is
  // undefined.
  ASSERT_TRUE(kivo::testing::wait_until([&] { return children_of(shell).size() == 1; }, 10s));
  const std::uint32_t grandchild = children_of(shell).front();

  std::vector<std::chrono::milliseconds> pauses;
  // Pauses are recorded instead of slept, so the test can check their length without waiting.
  platform::ScopedSteadyClock clock([] { return platform::SteadyTime{}; },
                                    [&](std::chrono::milliseconds d) { pauses.push_back(d); });
  InstallLog log = open_install_log();
  stop_running_programs(install, log);
  // Programs are reported in a fixed order: 128 where no process was found, 0 where one was
  // stopped.
  EXPECT_EQ(unstamped(slurp(root.log_path())),
            "[INFO] Stop kivo-triage: exit code: 128\n[INFO] Stop kivo_inference: exit code: 128\n"
            "[INFO] Stop kivo_inference_gpu: exit code: 128\n[INFO] Stop kivo_whisper: exit code: 0\n"
            "[INFO] Stop kivo_nllb: exit code: 0\n");
  // A single pause serves the whole run, not one for each program.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{500ms});
  // The grandchild runs /bin/sleep, outside the install folder, and ends only because it descends
  // from the installed shell.
  for (std::uint32_t pid : {installed, shell, grandchild}) {
    EXPECT_TRUE(kivo::testing::wait_until([&] { return !running(pid); }, 10s)) << pid;
  }
  EXPECT_TRUE(running(elsewhere));
  if (other_user != 0) {
    EXPECT_TRUE(running(other_user));
  }
}

TEST_F(ProgramStop, AnUnreadableProcessTableIsAWarningPerProgram) {
  // A returned 0 lets the call through, so just the listing of /proc fails.
  platform::ScopedFault fault([](platform::Op op, const fs::path& path) {
    return op == platform::Op::list_dir && path == "/proc" ? EACCES : 0;
  });
  platform::ScopedSteadyClock clock([] { return platform::SteadyTime{}; }, [](std::chrono::milliseconds) {});
  InstallLog log = open_install_log();
  stop_running_programs(install, log);
  std::string expected;
  // A failure for one program does not stop the loop; the next one is tried and gets its own
  // warning.
  for (const char* name : {"kivo-triage", "kivo_inference", "kivo_inference_gpu", "kivo_whisper", "kivo_nllb"}) {
    expected += std::string("[WARN] Failed to stop ") + name + ": Permission denied (os error 13)\n";
  }
  EXPECT_EQ(unstamped(slurp(root.log_path())), expected);
}

TEST_F(ProgramStop, AKillThatFailsIsExitCodeOne) {
  fs::permissions(root.root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
  start(copy("/bin/sleep", install / "kivo-triage"), alice, {"60"});
  platform::ScopedKillHook hook([](std::uint32_t) { return EPERM; });
  platform::ScopedSteadyClock clock([] { return platform::SteadyTime{}; }, [](std::chrono::milliseconds) {});
  InstallLog log = open_install_log();
  stop_running_programs(install, log);
  // The 39 characters reach past the newline to the next "[", which shows that the code is exactly
  // 1, not the start of 128, and that the run went on to another program.
  EXPECT_EQ(unstamped(slurp(root.log_path())).substr(0, 39), "[INFO] Stop kivo-triage: exit code: 1\n[");
}

}  // namespace
}  // namespace kivo::installer

namespace kivo::installer {
namespace {

struct ReleaseSteps : ::testing::Test {
  kivo::testing::TestSetupRoot root;
  kivo::testing::ScopedEnv env{root.env(false)};
  fs::path install = root / "opt/kivo";
  InstallLog log = open_install_log();
  std::string lines() const { return unstamped(slurp(root.log_path())); }
};

TEST_F(ReleaseSteps, PersistentFoldersWarnAndGoOn) {
  struct Case {
    std::string name;
    std::string group;  // etc/group
    int mkdir_fault;    // on the first folder
    std::string lines;  // "$I" stands for the install folder
  };
  // The tests' own group id is put under the name "users", because a process without root may hand
  // its files only to a group it belongs to. Without such a group the folders are still wanted, so
  // each one gets a warning. The EROFS case fails for models alone, and patients must still be
  // made and granted.
  const std::vector<Case> cases = {
      {"granted", "users:x:" + std::to_string(::getgid()) + ":\n", 0,
       "[INFO] Granted group users modify on $I/models\n[INFO] Granted group users modify on $I/patients\n"},
      {"no group users", "staff:x:50:\n", 0,
       "[WARN] could not grant group users modify on $I/models: No such file or directory (os error 2)\n"
       "[WARN] could not grant group users modify on $I/patients: No such file or directory (os error 2)\n"},
      {"a folder that cannot be made", "users:x:" + std::to_string(::getgid()) + ":\n", EROFS,
       "[WARN] create_dir_all($I/models): Read-only file system (os error 30)\n"
       "[INFO] Granted group users modify on $I/patients\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install);
    fs::create_directories(install);
    put(root / "etc/group", c.group);
    // A new log for each case, so that lines() holds nothing from the one before.
    InstallLog fresh = open_install_log();
    {
      // A mkdir_fault of 0 means no fault. The inner block lifts the hook again before the results
      // are read.
      platform::ScopedFault fault([&](platform::Op op, const fs::path& path) {
        return op == platform::Op::mkdir && path == install / "models" ? c.mkdir_fault : 0;
      });
      ensure_persistent_dirs(install, fresh);
    }
    std::string expected = c.lines;
    // Replaces one "$I" at a time until none is left, as a case names the folder in two lines.
    for (std::size_t at; (at = expected.find("$I")) != std::string::npos;) expected.replace(at, 2, install.string());
    EXPECT_EQ(lines(), expected);
  }
}

TEST_F(ReleaseSteps, TheUninstallerCopyReplacesOneThereAndIsExecutable) {
  const fs::path staging = root / "opt/.KIVO.installing-7";
  put(root / "setup", "the program");
  put(staging / "uninstall", "an older copy");
  // The old copy is read-only, so writing into it as it stands would fail without root, and
  // keeping its mode would leave the new one not executable.
  fs::permissions(staging / "uninstall", fs::perms::owner_read);
  auto copy = stage_uninstaller(root / "setup", staging, log);
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(*copy, staging / "uninstall");
  EXPECT_EQ(slurp(staging / "uninstall"), "the program");
  EXPECT_EQ(kivo::testing::mode_of(staging / "uninstall"), 0755u);
  EXPECT_EQ(lines(), "[INFO] Installed uninstaller at " + (staging / "uninstall").string() + "\n");
  // A missing source comes back as an error carrying the system's code; it does not throw.
  EXPECT_EQ(stage_uninstaller(root / "missing", staging, log).error().code, ENOENT);
}

TEST_F(ReleaseSteps, TheShortcutWriterLogsOneLineAndNeverFails) {
  const fs::path target = install / "kivo-triage";
  const fs::path menu = root / "menu";
  struct Case {
    std::string name;
    bool target_exists;
    bool folder_exists;
    std::string line;  // "$S" stands for the shortcut's path
  };
  // The cases run in order on the same menu folder. With a missing target the failure comes before
  // the shortcut is touched, so that line does not name its path. The last case finds the entry
  // that the third one wrote and must replace it.
  const std::vector<Case> cases = {
      {"a missing target", false, true, "[WARN] Failed to init desktop shortcut: io: No such file or directory (os error 2)\n"},
      {"a missing folder", true, false,
       "[WARN] Failed to create desktop shortcut ($S): io: No such file or directory (os error 2)\n"},
      {"written", true, true, "[INFO] Created desktop shortcut: $S\n"},
      {"an existing one replaced", true, true, "[INFO] Created desktop shortcut: $S\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install);
    if (c.target_exists) put(target, "#!/bin/sh\n");
    if (!c.folder_exists) fs::remove_all(menu);
    // Plants a thousand bytes where the shortcut will go. The exact comparison below fails if any
    // of them remain after the write.
    if (c.folder_exists && !fs::exists(menu / "x.desktop")) put(menu / "x.desktop", std::string(1000, 'x'));
    InstallLog fresh = open_install_log();
    write_shortcut(target, menu / "x.desktop", fresh, "desktop", nullptr);
    std::string line = c.line;
    if (const auto at = line.find("$S"); at != std::string::npos) line.replace(at, 2, (menu / "x.desktop").string());
    EXPECT_EQ(lines(), line);
    // The content is compared only where a shortcut was written; the warning cases leave none of
    // ours to read.
    if (c.line.starts_with("[INFO]")) {
      EXPECT_EQ(slurp(menu / "x.desktop"), desktop_entry_text(target, target, install / "resources/icon.ico"));
    }
  }
}

}  // namespace
}  // namespace kivo::installer
