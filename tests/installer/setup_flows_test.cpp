// The install and uninstall flows through kivo_setup_fixture (a release of stand-ins) under a
// test root laid out like a desktop machine: accounts and groups, os-release, the desktop
// runtime registered in the package database, and alice's home (uid 4242 when the tests run as
// root, else the runner's own).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process_kill.hpp"
#include "platform/run_as.hpp"
#include "support/setup_support.hpp"

namespace kivo::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::put;
using kivo::testing::run_under_setup_root;
using kivo::testing::slurp;

// The registry is kept as one values.json per key below the root; these two constants spell out
// the HKLM keys that the uninstall log names with backslashes. Both are relative, so they need to
// be joined to the test root with root / ... before use.
constexpr const char* kUninstallValues =
    "var/lib/kivo/registry/HKLM/Software/Microsoft/Windows/CurrentVersion/Uninstall/KIVO Fieldkit/values.json";
constexpr const char* kApplicationValues = "var/lib/kivo/registry/HKLM/Software/Velmora Labs, LLC/KIVO Fieldkit/values.json";

using kivo::testing::unstamped;

// Matches a whole log line, not a fragment. The newline put in front lets the very first line
// match, and the one after the wanted text means a last line without its line end does not count.
// With "a\nb\n" both "a" and "b" are found; with "a\nb" only "a" is.
bool has_line(const std::string& log, const std::string& line) {
  return ("\n" + unstamped(log)).find("\n" + line + "\n") != std::string::npos;
}

// GoogleTest builds a new Flows for each test, so a test starts from its own root and decoy list.
// Within one test the root carries over from run to run, and several tests depend on that: they
// install first and then upgrade or uninstall what is there.
struct Flows : ::testing::Test, kivo::testing::DesktopSetupRoot {
  // Processes started by start_decoy that the destructor still has to end. A pid enters the list
  // only after a successful start, so a failed start never leads to a kill of pid 0.
  std::vector<std::uint32_t> decoys;

  // Runs after a failed ASSERT as well, so no decoy outlives its test for the rest of its sleep.
  // The result is dropped because the flow under test may already have stopped the process.
  ~Flows() override {
    for (std::uint32_t pid : decoys) (void)platform::kill_process(pid);
  }
  // Runs the installer to its end and hands back its exit code and output. Without display the
  // environment is that of a session with no screen, which the tests use for messages on stderr;
  // only the confirmation test asks for one.
  kivo::testing::ProgramRun setup(const std::vector<std::string>& args, bool display = false) const {
    return run_under_setup_root(KIVO_SETUP_FIXTURE_PATH, args, env(display));
  }
  // Holds the latest run alone: the uninstall tests compare it as a whole although an install ran
  // before in the same root. durable_log(), by contrast, gathers the lines of successive installs.
  std::string log() const { return slurp(root.log_path()); }
  // Replaces the whole values file, so DisplayVersion is the only value left under the key. The
  // text goes into the JSON unescaped and must therefore hold no quote or backslash.
  void register_version(const std::string& text) const {
    put(root / kUninstallValues, "{\"DisplayVersion\":\"" + text + "\"}");
  }
  std::uint32_t start_decoy(const fs::path& at, std::uint32_t uid) {
    fs::create_directories(at.parent_path());
    fs::copy_file("/bin/sleep", at, fs::copy_options::overwrite_existing);
    fs::permissions(at, kReadable);
    const platform::Account account{uid, uid, "decoy", "/", "/bin/sh", {uid}};
    // The decoy sleeps for 60 seconds and then ends by itself. A test that expects it to be still
    // running has to finish its checks within that time.
    auto pid = platform::start_as_account(account, platform::AccountCommand{at, {"60"}, {}});
    EXPECT_TRUE(pid) << pid.error().text();
    if (!pid) return 0;
    decoys.push_back(*pid);
    return *pid;
  }
};

TEST_F(Flows, ASilentInstallLaysOutTheReleaseAndRegistersIt) {
  auto run = setup({"/S"});
  ASSERT_EQ(run.exit_code, 0) << run.err << log();
  std::set<std::string> installed;
  for (const auto& entry : fs::directory_iterator(root / "opt/kivo")) installed.insert(entry.path().filename().string());
  // Comparing complete sets catches a surplus entry as well as a missing one, such as a lifecycle
  // folder or dependencies/ left behind.
  EXPECT_EQ(installed, (std::set<std::string>{"kivo-triage", "kivo_inference", "kivo_inference_gpu", "kivo_whisper",
                                              "kivo_nllb", "resources", "runtime", "uninstall", "models", "patients"}));
  for (const char* folder : {"models", "patients"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root / "opt/kivo" / folder).c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits next to the permissions. 02775 is setgid plus
    // rwxrwxr-x: on Linux, files made in the folder take over its group, so members of users can
    // go on sharing them.
    EXPECT_EQ(st.st_mode & 07777, 02775u) << folder;
    // Only root can hand folders to other owners, so a run under the tester's own account checks
    // the mode and the log line but not the ids.
    if (as_root) {
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, 100u);
    }
    EXPECT_TRUE(has_line(durable_log(), "[INFO] Granted group users modify on " + r + "/opt/kivo/" + folder));
  }
  EXPECT_EQ(kivo::testing::mode_of(root / "opt/kivo/uninstall"), 0755u);
  // cmp exits with 0 only if both files are equal byte for byte, so a shortened or altered
  // uninstaller fails here.
  EXPECT_EQ(kivo::testing::run_program("/usr/bin/cmp", {KIVO_SETUP_FIXTURE_PATH, (root / "opt/kivo/uninstall").string()})
                .exit_code,
            0);
  // The kernel file ends in a newline, which would otherwise split the expected log line in two.
  std::string kernel = slurp("/proc/sys/kernel/osrelease");
  kernel.pop_back();
  EXPECT_TRUE(has_line(log(), "[INFO] OS: Debian GNU/Linux 12 (bookworm) (DisplayVersion: 12, Build: " + kernel + ")"));
  EXPECT_TRUE(has_line(log(), "[INFO] Interactive account data directory: " + data.string()));
  EXPECT_TRUE(unstamped(durable_log()).ends_with("[INFO] Silent installation complete; application launch suppressed.\n"));
  EXPECT_FALSE(fs::exists(home / "launched-by"));
  EXPECT_FALSE(fs::exists(root / "opt/kivo/dependencies"));

  // The stand-ins' declared sizes: 1420 bytes, 18 of them dependencies/, plus the uninstaller.
  const auto kib = (1420 - 18 + fs::file_size(KIVO_SETUP_FIXTURE_PATH) + 1023) / 1024;
  // Adding 1023 before the division rounds up to whole KiB. With an uninstaller of 1,000,000 bytes
  // the total is 1,001,402, and 1,002,425 / 1024 gives 978. The comma in the searched text keeps
  // 978 from matching the start of a longer number such as 9781.
  EXPECT_NE(slurp(root / kUninstallValues).find("\"EstimatedSize\": " + std::to_string(kib) + ","), std::string::npos);
  // The exact text fixes the key order, the indentation and the slash at the end of InstallDir.
  // The uninstaller compares that path strictly, so a change in how it is written here affects
  // whether an uninstall is accepted.
  EXPECT_EQ(slurp(root / kApplicationValues),
            "{\n  \"AccountDataDir\": \"" + data.string() + "\",\n  \"InstallDir\": \"" + r + "/opt/kivo/\"\n}\n");

  const fs::path desktop = home / "Desktop/KIVO Fieldkit.desktop";
  const fs::path menu = root / "usr/local/share/applications/KIVO Fieldkit/KIVO Fieldkit.desktop";
  const std::string entry = "[Desktop Entry]\nType=Application\nName=KIVO Fieldkit\nExec=" + r +
                            "/opt/kivo/kivo-triage\nTryExec=" + r + "/opt/kivo/kivo-triage\nPath=" + r +
                            "/opt/kivo\nIcon=" + r + "/opt/kivo/resources/icon.ico\nTerminal=false\n"
                            "Categories=Science;MedicalSoftware;\nStartupWMClass=VelmoraLabs.KIVO-Fieldkit\n";
  for (const fs::path& file : {desktop, menu}) {
    EXPECT_EQ(slurp(file), entry) << file;
    EXPECT_EQ(kivo::testing::mode_of(file), 0755u);
    auto validated = kivo::testing::run_program("/usr/bin/desktop-file-validate", {file.string()});
    EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;
    // An exit code of 0 is not enough: a hint or warning printed next to it fails the test too.
    EXPECT_EQ(validated.out + validated.err, "");
  }
  // The installer writes the desktop file for alice, so it has to belong to her and not to the
  // account that runs the installation.
  struct stat st {};
  ASSERT_EQ(::stat(desktop.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, alice);
  EXPECT_TRUE(has_line(durable_log(), "[INFO] Created desktop shortcut: " + desktop.string()));
  EXPECT_TRUE(has_line(durable_log(), "[INFO] Created start menu shortcut: " + menu.string()));
}

TEST_F(Flows, TheUninstallerIsACopyOfTheRunningProgramEvenWhenItsPathWasReplaced) {
  // The installer runs from a file whose path is replaced before it starts (exec through its
  // descriptor): what lies at the path now is no uninstaller.
  const fs::path program = root.temp / "setup";
  fs::copy_file(KIVO_SETUP_FIXTURE_PATH, program);
  // With -c, argv[1] is the program and argv[2] the planted script. The descriptor is opened
  // before the rename, so it still refers to the original file when the path already leads to the
  // planted one. The exec then goes through the descriptor, with /S as the installer's only
  // argument.
  const std::string script = "import os,sys\nfd = os.open(sys.argv[1], os.O_RDONLY)\n"
                             "os.rename(sys.argv[2], sys.argv[1])\nos.execv('/proc/self/fd/%d' % fd, ['setup', '/S'])\n";
  put(root.temp / "planted", "#!/bin/sh\necho planted\n");
  auto run = run_under_setup_root("/usr/bin/python3", {"-c", script, program.string(), (root.temp / "planted").string()},
                                  env());
  ASSERT_EQ(run.exit_code, 0) << run.err << log();
  // A copy made by looking up the start path again would hold the planted shell script, and cmp
  // would report a difference.
  EXPECT_EQ(kivo::testing::run_program("/usr/bin/cmp", {KIVO_SETUP_FIXTURE_PATH, (root / "opt/kivo/uninstall").string()})
                .exit_code,
            0);
}

TEST_F(Flows, ARegisteredNewerReleaseRefusesAndChangesNothing) {
  struct Case {
    std::string registered;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"1.3", true},         {"1.2.22.1", true},  {"V2", true},        {"1.2.22", false},
      {" v1.2.22 ", false},  {"1.2.22.0", false}, {"1.2.21.99", false}, {"1..2", false},
      {"", false},           {"1.x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registered);
    // A case that installs leaves opt behind, which would make the next refusal look as if it had
    // written something. The version has to be registered anew each time for a like reason: a
    // successful run registers its own.
    fs::remove_all(root / "opt");
    register_version(c.registered);
    auto run = setup({"/S"});
    EXPECT_TRUE(has_line(log(), "[INFO] Registered installed version: " + c.registered));
    if (c.refused) {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_TRUE(unstamped(log()).ends_with("[ERROR] Refusing downgrade from " + c.registered + " to 1.2.22\n"));
      // Not even the parent folder may appear, so the refusal has to come before the first write
      // of the release.
      EXPECT_FALSE(fs::exists(root / "opt"));
    } else {
      EXPECT_EQ(run.exit_code, 0) << log();
      EXPECT_TRUE(fs::exists(root / "opt/kivo/kivo-triage"));
    }
  }
}

TEST_F(Flows, TheAccountStepFailsWithItsReason) {
  struct Case {
    std::string name;
    std::string passwd;  // empty: as laid out
    std::string sudo_uid;
    std::string error;
  };
  const std::string alice_line = "alice:x:" + std::to_string(alice) + ":100:Alice:";
  // The order matters: /etc/passwd is not put back between cases, so the two that rely on the
  // original file must stay ahead of those that replace it. 42a fails as a number because of its
  // last character, while 4343 is a valid number for which no entry exists.
  const std::vector<Case> cases = {
      {"a session id that is no number", "", "42a", "The system could not resolve the interactive session ID"},
      {"no such account", "", "4343", "The system could not resolve the interactive user"},
      {"a relative home", alice_line + "home/alice:/bin/sh\n", std::to_string(alice),
       "The home of interactive user alice is not an absolute path: home/alice"},
      {"a blank name", " :x:" + std::to_string(alice) + ":100::/home/x:/bin/sh\n", std::to_string(alice),
       "The system returned an empty interactive user name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.passwd.empty()) put(root / "etc/passwd", c.passwd);
    auto vars = env();
    // SUDO_UID is how the installer learns which desktop user it works for, so each case steers
    // the account lookup through it.
    vars["SUDO_UID"] = c.sudo_uid;
    auto run = run_under_setup_root(KIVO_SETUP_FIXTURE_PATH, {}, vars);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(unstamped(log()).ends_with("[ERROR] Interactive account resolution failed: " + c.error + "\n")) << log();
    // The run is neither silent nor given a display, so the message meant for the user arrives on
    // stderr. It carries the same reason as the log but a wording of its own.
    EXPECT_EQ(run.err, "KIVO Setup: Setup could not identify the desktop user's data directory:\n" + c.error + "\n");
    EXPECT_FALSE(fs::exists(root / "opt"));
  }
}

TEST_F(Flows, TheHomeIsTheOneTheAccountsOwnEntryNames) {
  // alice's home carries another name, and a second account's home carries hers.
  const fs::path asmith = root / "home/asmith";
  // A home put together from the account name would be /home/alice, which here is bob's. The
  // entries name paths without the test root; the installer is expected to place them below it.
  put(root / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:" + std::to_string(alice) + ":" +
                               std::to_string(alice) + ":Alice:/home/asmith:/bin/sh\nbob:x:4300:4300::/home/alice:/bin/sh\n");
  fs::create_directories(asmith / "Desktop");
  give_to_alice(asmith);
  auto run = setup({"/S"});
  ASSERT_EQ(run.exit_code, 0) << run.err << log();
  EXPECT_TRUE(has_line(log(), "[INFO] Interactive account data directory: " + asmith.string() +
                                  "/.local/share/Velmora Labs/KIVO/Fieldkit/data"));
  EXPECT_TRUE(fs::exists(asmith / "Desktop/KIVO Fieldkit.desktop"));
  EXPECT_FALSE(fs::exists(home / "Desktop/KIVO Fieldkit.desktop"));
}

TEST_F(Flows, ALeftoverLifecycleFolderOfThisProcessIdStopsTheFlow) {
  for (const char* kind : {"installing", "rollback"}) {
    SCOPED_TRACE(kind);
    // exec keeps the process id, so the shell's $$ is also the id the installer will have. That
    // lets the script create the very folder name the installer is about to claim, and pass the id
    // on to the test through a file.
    const std::string script = std::string("mkdir -p \"$KIVO_SETUP_ROOT/opt/.KIVO.") + kind +
                               "-$$\" && echo $$ > \"$TMPDIR/pid\" && exec '" + KIVO_SETUP_FIXTURE_PATH + "' /S";
    auto run = run_under_setup_root("/bin/sh", {"-c", script}, env());
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_TRUE(unstamped(log()).ends_with("[ERROR] Unique installer lifecycle directory already exists.\n"));
    std::string pid = slurp(root.temp / "pid");
    // Drops the newline written by echo, which would otherwise become part of the folder name.
    pid.pop_back();
    // The folder found there was not made by this run, so the installer has to leave it in place
    // when it gives up.
    EXPECT_TRUE(fs::is_directory(root / ("opt/.KIVO." + std::string(kind) + "-" + pid)));
    EXPECT_FALSE(fs::exists(root / "opt/kivo"));
  }
}

TEST_F(Flows, ARegistryThatCannotBeWrittenFailsAfterTheReleaseIsInPlace) {
  // A plain file where the registry's folder belongs makes any path below it fail with ENOTDIR,
  // the error 20 in the expected line.
  put(root / "var/lib/kivo/registry", "not a folder");
  auto run = setup({"/S"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(unstamped(durable_log()).ends_with("[ERROR] Failed to write registry: Not a directory (os error 20)\n"));
  // A failed registration does not roll back: the release and both shortcuts stay, although the
  // exit code is 1.
  EXPECT_TRUE(fs::exists(root / "opt/kivo/kivo-triage"));
  EXPECT_TRUE(fs::exists(home / "Desktop/KIVO Fieldkit.desktop"));
  EXPECT_TRUE(fs::exists(root / "usr/local/share/applications/KIVO Fieldkit/KIVO Fieldkit.desktop"));
}

TEST_F(Flows, AnUpgradeKeepsThePersistentFoldersAndBothRunsInTheDurableLog) {
  ASSERT_EQ(setup({"/S"}).exit_code, 0) << log();
  put(root / "opt/kivo/models/x.gguf", "weights");
  put(root / "opt/kivo/patients/p.json", "{\"id\":1}");
  // The changed program shows that the second run really replaces the release's own files, while
  // the files put into models and patients must survive that same run.
  put(root / "opt/kivo/kivo_nllb", "old");
  auto run = setup({"/S"});
  ASSERT_EQ(run.exit_code, 0) << log();
  EXPECT_EQ(slurp(root / "opt/kivo/models/x.gguf"), "weights");
  EXPECT_EQ(slurp(root / "opt/kivo/patients/p.json"), "{\"id\":1}");
  EXPECT_EQ(slurp(root / "opt/kivo/kivo_nllb"), "#!/bin/sh\necho kivo_nllb\n");
  const std::string durable = unstamped(durable_log());
  std::size_t runs = 0;
  // Each search starts one character behind the previous hit, so the loop moves on and ends at
  // npos. Two hits mean the upgrade added to the durable log instead of starting it over.
  for (std::size_t at = 0; (at = durable.find("===== KIVO Installer started =====", at)) != std::string::npos; ++at) ++runs;
  EXPECT_EQ(runs, 2u);
  EXPECT_TRUE(has_line(durable_log(), "[INFO] Registered installed version: 1.2.22"));
}

TEST_F(Flows, TheInstallStopsTheInstalledProgramsOfTheDesktopUser) {
  const std::uint32_t installed = start_decoy(root / "opt/kivo/kivo_nllb", alice);
  // This process has the same file name and owner but lies outside the install folder. Stopping by
  // name alone would end it too.
  const std::uint32_t elsewhere = start_decoy(root.temp / "kivo_nllb", alice);
  auto run = setup({"/S"});
  ASSERT_EQ(run.exit_code, 0) << log();
  EXPECT_TRUE(has_line(log(), "[INFO] Stop kivo_nllb: exit code: 0"));
  // 128 is what the log shows for a program that has no running process, as here for kivo-triage;
  // it does not make the install fail.
  EXPECT_TRUE(has_line(log(), "[INFO] Stop kivo-triage: exit code: 128"));
  // The process may need a moment to disappear after it was told to stop, so the check waits up to
  // ten seconds instead of looking once.
  EXPECT_TRUE(kivo::testing::wait_until([&] { return !running(installed); }, 10s));
  EXPECT_TRUE(running(elsewhere));
}

TEST_F(Flows, ANormalInstallStartsTheDesktopProgramAsTheDesktopUser) {
  auto run = setup({});
  ASSERT_EQ(run.exit_code, 0) << run.err << log();
  const std::string durable = unstamped(durable_log());
  // The pid differs from run to run, so the expected text stops at pid=, and the elapsed time is
  // looked for only from that place onwards.
  const std::string launched = "[INFO] Launched " + r + "/opt/kivo/kivo-triage pid=";
  const auto at = durable.find(launched);
  ASSERT_NE(at, std::string::npos) << durable;
  EXPECT_NE(durable.find(" elapsed_ms=", at), std::string::npos);
  // The installer does not wait for the program it starts, so the file may show up only after
  // setup has returned.
  ASSERT_TRUE(kivo::testing::wait_until([&] { return fs::exists(home / "launched-by"); }, 10s));
  const std::string id = std::to_string(alice);
  // The four numbers of a Uid line are the real, effective, saved and file system ids. All have to
  // be alice's: a saved id of 0 would let the program become root again.
  EXPECT_EQ(slurp(home / "launched-by"), "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n");
}

TEST_F(Flows, TheDesktopProgramNeverStartsAsRoot) {
  if (!as_root) GTEST_SKIP() << "needs a root account as the desktop user's";
  // Makes root itself the desktop user, with a home of its own below /home, so the account lookup
  // succeeds and the refusal can come only from the launch step.
  put(root / "etc/passwd", "root:x:0:0:root:/home/root:/bin/sh\n");
  fs::create_directories(root / "home/root");
  auto vars = env();
  vars["SUDO_UID"] = "0";
  auto run = run_under_setup_root(KIVO_SETUP_FIXTURE_PATH, {}, vars);
  // A program that could not be launched is only a warning; the installation itself counts as
  // done.
  EXPECT_EQ(run.exit_code, 0) << log();
  EXPECT_TRUE(unstamped(durable_log())
                  .ends_with("[WARN] Failed to launch " + r +
                             "/opt/kivo/kivo-triage: refusing to start the desktop program as root\n"));
  EXPECT_FALSE(fs::exists(root / "home/root/launched-by"));
}

TEST_F(Flows, APlantedDesktopLinkCannotWriteWhereTheUserCannot) {
  if (!as_root) GTEST_SKIP() << "needs another account than root's";
  fs::create_directories(root / "victim");
  fs::remove(home / "Desktop");
  // Without root the victim folder would belong to the same account as the link, and writing
  // through it would be allowed. Here it is root's, so the shortcut can fail only if it is written
  // with alice's rights.
  fs::create_directory_symlink(root / "victim", home / "Desktop");
  (void)::lchown((home / "Desktop").c_str(), alice, alice);
  // The shortcut is optional: its failure is logged as a warning and the exit code stays 0.
  ASSERT_EQ(setup({"/S"}).exit_code, 0) << log();
  EXPECT_TRUE(has_line(durable_log(), "[WARN] Failed to create desktop shortcut (" + home.string() +
                                          "/Desktop/KIVO Fieldkit.desktop): io: Permission denied (os error 13)"));
  EXPECT_TRUE(fs::is_empty(root / "victim"));
}

TEST_F(Flows, UninstallRemovesEverythingButWhatTheSiteKeeps) {
  // Taken before the install, so the final comparison covers all that install and uninstall did
  // together, not only the paths this test happens to name.
  const std::set<std::string> before = listing();
  ASSERT_EQ(setup({"/S"}).exit_code, 0) << log();
  // What kivo-triage makes under the home: its records, its models, the web engine's folders.
  put(data / "records.db", "sealed");
  put(home / ".local/share/Velmora Labs/KIVO/models/m.gguf", "weights");
  put(home / ".local/share/VelmoraLabs.KIVO-Fieldkit/profile/prefs", "{}");
  put(home / ".cache/VelmoraLabs.KIVO-Fieldkit/cache", "x");
  // The files above were made by the account running the tests. The uninstaller removes them with
  // alice's rights, so she has to own them first.
  give_to_alice(home);
  const std::uint32_t decoy = start_decoy(root / "opt/kivo/kivo_nllb", alice);

  auto run = setup({"--uninstall", "/S"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Comparing the whole log also fixes the order: programs are stopped before any data goes, and
  // the registry keys follow the files. The HKCU key was never written, so its warning is expected
  // and the exit code is still 0.
  EXPECT_EQ(unstamped(log()),
            "[INFO] ===== KIVO Uninstaller started =====\n[INFO] Version: 1.2.22\n[INFO] Install root: " + r +
                "\n[INFO] Starting uninstallation process...\n[INFO] Install dir: " + r +
                "/opt/kivo/\n[INFO] Stop kivo-triage: exit code: 128\n[INFO] Stop kivo_inference: exit code: 128\n"
                "[INFO] Stop kivo_inference_gpu: exit code: 128\n[INFO] Stop kivo_whisper: exit code: 128\n"
                "[INFO] Stop kivo_nllb: exit code: 0\n[INFO] Removed account-scoped patient data: " + data.string() +
                "\n[INFO] Removed desktop shortcut: " + home.string() + "/Desktop/KIVO Fieldkit.desktop\n"
                "[INFO] Removed start menu folder: " + r + "/usr/local/share/applications/KIVO Fieldkit\n"
                "[INFO] Removed downloaded models: " + home.string() + "/.local/share/Velmora Labs/KIVO/models\n"
                "[INFO] Removed webview data: " + home.string() + "/.local/share/VelmoraLabs.KIVO-Fieldkit\n"
                "[INFO] Removed webview data: " + home.string() + "/.cache/VelmoraLabs.KIVO-Fieldkit\n"
                "[INFO] Deleted HKLM\\Software\\Velmora Labs, LLC\\KIVO Fieldkit\n"
                "[INFO] Deleted HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KIVO Fieldkit\n"
                "[WARN] Failed to delete HKCU\\Software\\Velmora Labs, LLC\\KIVO Fieldkit: No such file or directory "
                "(os error 2)\n[INFO] Scheduled deletion of " + r + "/opt/kivo/\n"
                "[INFO] ===== KIVO Uninstaller finished =====\n");
  EXPECT_TRUE(kivo::testing::wait_until([&] { return !running(decoy); }, 10s));
  // The uninstaller lies inside the folder it removes, so that deletion is only scheduled and may
  // finish after the run has returned.
  EXPECT_TRUE(kivo::testing::wait_until([&] { return !fs::exists(root / "opt/kivo"); }, 5s));

  std::set<std::string> after = listing();
  std::set<std::string> expected = before;
  expected.merge(kept_by_uninstall());
  // This folder came into being with the test's own cache file. The uninstaller takes away the
  // product's folder in it but not the shared parent.
  expected.insert("home/alice/.cache");
  EXPECT_EQ(after, expected);
}

TEST_F(Flows, UninstallRemovesTheFoldersOfTheSessionsDataHomeAndLogsEach) {
  ASSERT_EQ(setup({"/S"}).exit_code, 0) << log();
  // The user's session keeps kivo-triage's records and models in another data home.
  const fs::path xdg = home / "data-home";
  put(xdg / "Velmora Labs/KIVO/Fieldkit/data/records.db", "sealed");
  put(xdg / "Velmora Labs/KIVO/models/m.gguf", "weights");
  give_to_alice(home);
  auto vars = env();
  // The session's data home is searched in addition to the registered folder and the default
  // places below the home. Both are reported, so the log has a not found line for one and a
  // removed line for the other. The cache folder does not follow this variable.
  vars["XDG_DATA_HOME"] = xdg.string();
  auto run = run_under_setup_root(KIVO_SETUP_FIXTURE_PATH, {"--uninstall", "/S"}, vars);
  EXPECT_EQ(run.exit_code, 0) << run.err << log();
  const std::string lines = unstamped(log());
  for (const std::string& line :
       {"[INFO] Account-scoped patient data not found: " + data.string(),
        "[INFO] Removed account-scoped patient data: " + xdg.string() + "/Velmora Labs/KIVO/Fieldkit/data",
        "[INFO] Downloaded models not found: " + home.string() + "/.local/share/Velmora Labs/KIVO/models",
        "[INFO] Removed downloaded models: " + xdg.string() + "/Velmora Labs/KIVO/models",
        "[INFO] Webview data not found: " + xdg.string() + "/VelmoraLabs.KIVO-Fieldkit",
        "[INFO] Webview data not found: " + home.string() + "/.cache/VelmoraLabs.KIVO-Fieldkit"}) {
    EXPECT_TRUE(has_line(log(), line)) << line << "\n" << lines;
  }
  EXPECT_FALSE(fs::exists(xdg / "Velmora Labs/KIVO/Fieldkit/data"));
  EXPECT_FALSE(fs::exists(xdg / "Velmora Labs/KIVO/models"));
}

TEST_F(Flows, UninstallRefusesBeforeStoppingOrRemovingAnything) {
  ASSERT_EQ(setup({"/S"}).exit_code, 0) << log();
  put(data / "records.db", "sealed");
  give_to_alice(home);
  const std::uint32_t decoy = start_decoy(root / "opt/kivo/kivo_nllb", alice);
  const std::string values = slurp(root / kApplicationValues);
  struct Case {
    std::string install_dir;  // "$R" stands for the root
    std::string error;
  };
  // The path is compared as text and not resolved first: a doubled slash or a closing /. is
  // refused although it leads to the same folder. The path without the test root in front is
  // refused as well. "-" is a mark for this table and stands for a key that has no InstallDir at
  // all, which differs from an empty one.
  const std::vector<Case> cases = {
      {"$R/opt/kivo//", "Refusing uninstall from unexpected registry path: $R/opt/kivo//"},
      {"$R/opt/kivo\\", "Refusing uninstall from unexpected registry path: $R/opt/kivo\\"},
      {"$R/opt/KIVO/", "Refusing uninstall from unexpected registry path: $R/opt/KIVO/"},
      {"$R/opt/kivo/.", "Refusing uninstall from unexpected registry path: $R/opt/kivo/."},
      {"$R/opt/kivo2", "Refusing uninstall from unexpected registry path: $R/opt/kivo2"},
      {"$R/opt", "Refusing uninstall from unexpected registry path: $R/opt"},
      {"/opt/kivo/", "Refusing uninstall from unexpected registry path: /opt/kivo/"},
      {"", "Refusing uninstall from unexpected registry path: "},
      {"-", "InstallDir value missing: No such file or directory (os error 2)"},
  };
  // Replaces only the first $R, which is enough because no text in the table holds more than one.
  auto with_root = [&](std::string text) {
    if (const auto at = text.find("$R"); at != std::string::npos) text.replace(at, 2, r);
    return text;
  };
  auto json_text = [](const std::string& text) {
    std::string out;
    for (char ch : text) out += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install_dir);
    // AccountDataDir stays valid in each case, so the refusal can be put down to InstallDir alone.
    put(root / kApplicationValues, c.install_dir == "-" ? "{\"AccountDataDir\":\"" + data.string() + "\"}"
                                                       : "{\"InstallDir\":\"" + json_text(with_root(c.install_dir)) +
                                                             "\",\"AccountDataDir\":\"" + data.string() + "\"}");
    auto run = setup({"--uninstall", "/S"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(unstamped(log()).ends_with("[ERROR] " + with_root(c.error) + "\n")) << log();
    // A live decoy, untouched records and a present program show together that the check comes
    // before the first stop and the first removal.
    EXPECT_TRUE(running(decoy));
    EXPECT_EQ(slurp(data / "records.db"), "sealed");
    EXPECT_TRUE(fs::exists(root / "opt/kivo/kivo-triage"));
  }
  put(root / kApplicationValues, values);

  // Now the key's whole folder is gone, not just a value in it, and the message has to tell the
  // two apart.
  fs::remove_all((root / kApplicationValues).parent_path());
  auto run = setup({"--uninstall", "/S"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(unstamped(log()).ends_with(
      "[ERROR] HKLM\\Software\\Velmora Labs, LLC\\KIVO Fieldkit not found: No such file or directory (os error 2)\n"));
  EXPECT_TRUE(running(decoy));
}

TEST_F(Flows, UninstallRefusesARegisteredDataFolderOfTheWrongShape) {
  ASSERT_EQ(setup({"/S"}).exit_code, 0) << log();
  struct Case {
    std::string values;  // the application key's values.json
    std::string reason;
  };
  const std::string dir = "\"InstallDir\":\"" + r + "/opt/kivo/\"";
  // InstallDir is valid throughout, so the run gets as far as the data folder. The third path has
  // the right ending but no home in front of it. The last begins correctly, yet its five .. steps
  // undo .local, share, Velmora Labs, KIVO and Fieldkit and end at /home/alice itself, so
  // accepting it would delete the whole home.
  const std::vector<Case> cases = {
      {"{" + dir + "}", "KIVO account data metadata is missing: No such file or directory (os error 2)"},
      {"{" + dir + ",\"AccountDataDir\":\"" + r + "/etc\"}", "Registered account data path failed validation: " + r + "/etc"},
      {"{" + dir + ",\"AccountDataDir\":\"/.local/share/Velmora Labs/KIVO/Fieldkit/data\"}",
       "Registered account data path failed validation: /.local/share/Velmora Labs/KIVO/Fieldkit/data"},
      {"{" + dir + ",\"AccountDataDir\":\"" + r + "/home/alice/.local/share/Velmora Labs/KIVO/Fieldkit/../../../../..\"}",
       "Registered account data path failed validation: " + r +
           "/home/alice/.local/share/Velmora Labs/KIVO/Fieldkit/../../../../.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    put(root / kApplicationValues, c.values);
    auto run = setup({"--uninstall", "/S"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(unstamped(log()).ends_with("[ERROR] Could not resolve registered account data: " + c.reason + "\n"))
        << log();
    EXPECT_TRUE(fs::exists(root / "opt/kivo/kivo-triage"));
  }
}

TEST_F(Flows, UninstallRemovesBelowTheHomeOnlyAsItsOwner) {
  if (!as_root) GTEST_SKIP() << "needs another account than root's";
  ASSERT_EQ(setup({"/S"}).exit_code, 0) << log();
  // alice's .local is a link to root's own folder holding the same names.
  put(root / "victim/share/Velmora Labs/KIVO/Fieldkit/data/keep", "root's");
  fs::remove_all(home / ".local");
  // Through the link, the registered data path leads to victim/share/Velmora
  // Labs/KIVO/Fieldkit/data, where root's file lies. As root the removal would succeed; as alice
  // it ends with error 13.
  fs::create_directory_symlink(root / "victim", home / ".local");
  (void)::lchown((home / ".local").c_str(), alice, alice);
  auto run = setup({"--uninstall", "/S"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(unstamped(log()).ends_with("[ERROR] Failed to remove account-scoped patient data (" + data.string() +
                                         "): Permission denied (os error 13)\n"))
      << log();
  EXPECT_EQ(slurp(root / "victim/share/Velmora Labs/KIVO/Fieldkit/data/keep"), "root's");
  // Failing to remove patient data ends the uninstall, so the application stays and the run can be
  // repeated.
  EXPECT_TRUE(fs::exists(root / "opt/kivo/kivo-triage"));
}

TEST_F(Flows, AHomeTheAccountDoesNotOwnIsRefusedByBothFlows) {
  if (!as_root) GTEST_SKIP() << "needs another account than root's";
  // The chroot-SFTP layout: alice's home is root's, her folders below it hers.
  (void)::lchown(home.c_str(), 0, 0);
  auto run = setup({"/S"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(unstamped(log()).ends_with("[ERROR] Interactive account resolution failed: Refusing the home " +
                                         home.string() + " of alice: it is owned by uid 0, not by alice\n"))
      << log();
  EXPECT_FALSE(fs::exists(root / "opt"));

  // Installed while the home was hers; then her data folder became a link to a root-only one.
  give_to_alice(home);
  ASSERT_EQ(setup({"/S"}).exit_code, 0) << log();
  put(root / "secret/keep", "root's");
  // Replaces the mode with rwx for the owner alone, so no other ordinary account can enter the
  // folder.
  fs::permissions(root / "secret", fs::perms::owner_all);
  fs::create_directories(data.parent_path());
  fs::remove_all(data);
  fs::create_directory_symlink(root / "secret", data);
  (void)::lchown(home.c_str(), 0, 0);
  run = setup({"--uninstall", "/S"});
  EXPECT_EQ(run.exit_code, 1);
  // The uninstaller takes the account from the owner of the home. That is uid 0 here, whose own
  // home is /root, so the mismatch stops it before the link at the data path is touched.
  EXPECT_TRUE(unstamped(log()).ends_with("[ERROR] Refusing to remove account data: Refusing the home " +
                                         home.string() + ": it is owned by uid 0, whose home is " + r + "/root\n"))
      << log();
  EXPECT_EQ(slurp(root / "secret/keep"), "root's");
  EXPECT_TRUE(fs::exists(root / "opt/kivo/kivo-triage"));
}

TEST_F(Flows, AHomeThatIsALinkRootHoldsIsFollowedAndActedOnAsTheAccount) {
  // /home/alice leads to /srv/alice, hers; /home is root's.
  const fs::path target = root / "srv/alice";
  fs::create_directories(root / "srv");
  fs::rename(home, target);
  fs::create_directory_symlink(target, home);
  ASSERT_EQ(setup({"/S"}).exit_code, 0) << log();
  // The shortcut is logged under the place the link leads to, while the data folder further down
  // keeps the registered spelling through /home/alice.
  EXPECT_TRUE(has_line(durable_log(), "[INFO] Created desktop shortcut: " + target.string() +
                                          "/Desktop/KIVO Fieldkit.desktop"));
  put(target / ".local/share/Velmora Labs/KIVO/Fieldkit/data/records.db", "sealed");
  give_to_alice(target);
  auto run = setup({"--uninstall", "/S"});
  EXPECT_EQ(run.exit_code, 0) << log();
  EXPECT_TRUE(has_line(log(), "[INFO] Removed account-scoped patient data: " + data.string())) << log();
  EXPECT_TRUE(has_line(log(), "[INFO] Removed desktop shortcut: " + target.string() + "/Desktop/KIVO Fieldkit.desktop"));
  EXPECT_FALSE(fs::exists(target / ".local/share/Velmora Labs/KIVO/Fieldkit/data"));
  // Only what lies below the home is removed; the link that stands for the home has to survive.
  EXPECT_TRUE(fs::is_symlink(home));

  // A link in a folder the account may write is hers to point anywhere: refused.
  fs::remove(home);
  fs::create_directories(root / "open");
  // Full access for everyone is what makes this link different from the one in /home: alice could
  // replace it at any time.
  fs::permissions(root / "open", fs::perms::all);
  fs::create_directory_symlink(target, root / "open/alice");
  put(root / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:" + std::to_string(alice) + ":" +
                               std::to_string(alice) + ":Alice:/open/alice:/bin/sh\n");
  run = setup({"/S"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(unstamped(log()).ends_with("[ERROR] Interactive account resolution failed: Refusing the home " + r +
                                         "/open/alice of alice: it is a link in a folder that is not root's own\n"))
      << log();
}

TEST_F(Flows, AHugeOrUnreadableUserDirsFileLeavesTheReleaseRegistered) {
  // 4 GiB of holes: read whole, it ended the installer after promotion with nothing registered.
  const fs::path user_dirs = home / ".config/user-dirs.dirs";
  fs::create_directories(user_dirs.parent_path());
  put(user_dirs, "XDG_DESKTOP_DIR=\"$HOME/Elsewhere\"\n");
  // The valid setting stays at the start of the file and the rest is a hole that takes up no disk
  // space. The installer must still drop the file as a whole and use Desktop instead of Elsewhere.
  fs::resize_file(user_dirs, 4ull << 30);
  give_to_alice(home);
  auto run = setup({"/S"});
  ASSERT_EQ(run.exit_code, 0) << run.err << log();
  EXPECT_TRUE(has_line(durable_log(), "[WARN] Could not read " + user_dirs.string() +
                                          ": File too large (os error 27); using " + home.string() + "/Desktop"));
  EXPECT_TRUE(fs::exists(home / "Desktop/KIVO Fieldkit.desktop"));
  EXPECT_NE(slurp(root / kApplicationValues).find("AccountDataDir"), std::string::npos);

  // A plain return instead of a skip, because the first half has already been checked; the second
  // needs a file that root can read and alice cannot.
  if (!as_root) return;
  // A link to a file only root may read: read as alice, it is not read at all.
  fs::remove(user_dirs);
  put(root / "secret/user-dirs.dirs", "XDG_DESKTOP_DIR=\"/secret/desk\"\n");
  fs::permissions(root / "secret", fs::perms::owner_all);
  fs::create_symlink(root / "secret/user-dirs.dirs", user_dirs);
  run = setup({"/S"});
  ASSERT_EQ(run.exit_code, 0) << run.err << log();
  EXPECT_TRUE(has_line(durable_log(), "[WARN] Could not read " + user_dirs.string() +
                                          ": Permission denied (os error 13); using " + home.string() + "/Desktop"));
  EXPECT_FALSE(fs::exists(root / "secret/desk"));
}

TEST_F(Flows, UninstallAsksFirstAndNoEndsIt) {
  ASSERT_EQ(setup({"/S"}).exit_code, 0) << log();
  fs::create_directories(root / "boxes");
  fs::permissions(root / "boxes", fs::perms::all);
  const fs::path record = root / "boxes/zenity.args";
  root.recorder("/usr/bin/zenity", record, 1);  // zenity's code for No
  auto run = setup({"--uninstall"}, true);
  // Declining is a normal end and not an error, hence the exit code 0.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(slurp(record),
            "--question\n--no-markup\n--title\nKIVO Uninstall\n--text\nAre you sure you want to uninstall KIVO?\n\n"
            "This permanently removes the application, downloaded models, and encrypted patient records stored on "
            "this device.\n");
  // The log stops right after the cancel line, without the start of the uninstallation process, so
  // nothing was stopped or removed before the question.
  EXPECT_EQ(unstamped(log()), "[INFO] ===== KIVO Uninstaller started =====\n[INFO] Version: 1.2.22\n[INFO] Install root: " +
                                  r + "\n[INFO] User cancelled uninstall.\n");
  EXPECT_TRUE(fs::exists(root / "opt/kivo/kivo-triage"));
}

}  // namespace
}  // namespace kivo::installer
