// kivo_setup as a program, always under a test root with its own temporary folder: the
// entry's root check, the two flows' first lines, boxes and silent runs, exit codes, the
// uninstaller's file name, and the libraries it needs to start on a bare system.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/setup_support.hpp"

namespace kivo::installer {
namespace {

namespace fs = std::filesystem;
using kivo::testing::put;
using kivo::testing::run_under_setup_root;
using kivo::testing::slurp;
using kivo::testing::unstamped;

// Every install here stops at the downgrade guard: a newer release is registered, so no run
// reaches the release steps and each run ends the same way.
struct SetupProgram : ::testing::Test {
  kivo::testing::TestSetupRoot root;
  fs::path zenity_record = root / "zenity.args";
  static constexpr const char* kRefused = "A newer KIVO release (9) is already installed. Setup 1.2.22 will not replace it.";
  SetupProgram() {
    put(root / "var/lib/kivo/registry/HKLM/Software/Microsoft/Windows/CurrentVersion/Uninstall/KIVO Fieldkit/values.json",
        "{\"DisplayVersion\":\"9\"}");
  }
  std::string install_lines(const std::string& program = KIVO_SETUP_PATH) const {
    const std::string r = root.root.path().string();
    return "[INFO] ===== KIVO Installer started =====\n[INFO] Version: 1.2.22\n[INFO] Install root: " + r +
           "\n[INFO] Exe path: " + program +
           "\n[WARN] Failed to read OS version key: No such file or directory (os error 2)\n[INFO] OS: Unknown\n"
           "[INFO] Archive size: " + std::to_string(fs::file_size(KIVO_RELEASE_ZIP)) + " bytes (embedded)\n"
           "[INFO] Install directory: " + r + "/opt/kivo\n[INFO] Interactive account data directory: " + r +
           "/home/tester/.local/share/Velmora Labs/KIVO/Fieldkit/data\n[INFO] Registered installed version: 9\n"
           "[ERROR] Refusing downgrade from 9 to 1.2.22\n";
  }
  std::string uninstall_lines() const {
    return "[INFO] ===== KIVO Uninstaller started =====\n[INFO] Version: 1.2.22\n[INFO] Install root: " +
           root.root.path().string() +
           "\n[INFO] Starting uninstallation process...\n[ERROR] HKLM\\Software\\Velmora Labs, LLC\\KIVO Fieldkit not "
           "found: No such file or directory (os error 2)\n";
  }
};

TEST_F(SetupProgram, ASecondRunEmptiesTheTemporaryLog) {
  for (int run = 0; run < 2; ++run) {
    auto result = run_under_setup_root(KIVO_SETUP_PATH, {"/S"}, root.env());
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    if (run == 0) put(root.log_path(), slurp(root.log_path()) + "[2024-01-01 00:00:00] [INFO] marker\n");
  }
  const std::string log = slurp(root.log_path());
  EXPECT_EQ(unstamped(log), install_lines());
  EXPECT_EQ(log.substr(0, 1), "[");
  EXPECT_EQ(kivo::testing::mode_of(root.log_path()), 0600u);
}

TEST_F(SetupProgram, ChoosesTheFlowAndShowsItsBoxUnlessSilent) {
  root.recorder("/usr/bin/zenity", zenity_record, 0);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool uninstall;
    std::string box;  // zenity's arguments, empty for none
  };
  const std::vector<Case> cases = {
      {"install", {}, false, "--error\n--no-markup\n--title\nKIVO Setup\n--text\n" + std::string(kRefused) + "\n"},
      {"uninstall, after its question", {"x", "--uninstall"}, true,
       "--error\n--no-markup\n--title\nKIVO Uninstall\n--text\nKIVO does not appear to be installed (registry key "
       "not found).\n"},
      {"silent install", {"--Silent"}, false, ""},
      {"silent uninstall, switch in quotes once split", {"--uninstall", "/s"}, true, ""},
      {"switches that are no switches", {"/silent=1", "--UNINSTALL", "-uninstall"}, false,
       "--error\n--no-markup\n--title\nKIVO Setup\n--text\n" + std::string(kRefused) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(zenity_record);
    auto result = run_under_setup_root(KIVO_SETUP_PATH, c.args, root.env());
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(unstamped(slurp(root.log_path())), c.uninstall ? uninstall_lines() : install_lines());
    EXPECT_EQ(fs::exists(zenity_record) ? slurp(zenity_record) : "", c.box);
  }
}

TEST_F(SetupProgram, WithoutADisplayTheBoxGoesToStandardError) {
  auto result = run_under_setup_root(KIVO_SETUP_PATH, {}, root.env(false));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "KIVO Setup: " + std::string(kRefused) + "\n");
}

TEST_F(SetupProgram, TheSessionGivenAsArgumentsReachesOnlyTheUsersBox) {
  // As pkexec starts the rerun: no display in the environment, the session in the arguments.
  const fs::path program = root / "usr/bin/zenity";
  put(program, "#!/bin/sh\nprintf '%s\\n' \"$DISPLAY\" \"$LANG\" > '" + zenity_record.string() + ".tmp'\nmv '" +
                   zenity_record.string() + ".tmp' '" + zenity_record.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  auto result = run_under_setup_root(KIVO_SETUP_PATH, {"--kivo-session=DISPLAY=:5", "--kivo-session=LANG=de_DE.UTF-8"},
                                     root.env(false));
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(slurp(zenity_record), ":5\nde_DE.UTF-8\n");
  // The session arguments are no flow's switches: this was the install, not silent.
  EXPECT_EQ(unstamped(slurp(root.log_path())), install_lines());
}

TEST_F(SetupProgram, ACopyNamedUninstallUninstalls) {
  for (const char* name : {"uninstall", "Uninstall", "UNINSTALL"}) {
    SCOPED_TRACE(name);
    const fs::path copy = root / ("opt/kivo/" + std::string(name));
    fs::create_directories(copy.parent_path());
    fs::copy_file(KIVO_SETUP_PATH, copy, fs::copy_options::overwrite_existing);
    auto result = run_under_setup_root(copy, {"/S"}, root.env());
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(unstamped(slurp(root.log_path())), uninstall_lines());
    fs::remove(copy);
  }
  const fs::path other = root / "opt/kivo/uninstall.bin";
  fs::copy_file(KIVO_SETUP_PATH, other);
  auto result = run_under_setup_root(other, {"/S"}, root.env());
  EXPECT_EQ(unstamped(slurp(root.log_path())), install_lines(other.string()));
}

TEST_F(SetupProgram, AnUnusableRootStopsBeforeAnything) {
  put(root / "file", "");
  for (const std::string& value : {std::string("relative"), (root / "missing").string(), (root / "file").string()}) {
    SCOPED_TRACE(value);
    auto env = root.env();
    env["KIVO_SETUP_ROOT"] = value;
    auto result = run_under_setup_root(KIVO_SETUP_PATH, {"/S"}, env);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "KIVO_SETUP_ROOT must name an existing absolute folder\n");
    EXPECT_FALSE(fs::exists(root.log_path()));
  }
}

TEST_F(SetupProgram, APlantedTemporaryLogIsNotWrittenThrough) {
  put(root / "victim", "keep me");
  fs::create_directories(root.log_folder());
  fs::permissions(root.log_folder(), fs::perms::owner_all);
  fs::create_symlink(root / "victim", root.log_path());
  auto result = run_under_setup_root(KIVO_SETUP_PATH, {"/S"}, root.env());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(slurp(root / "victim"), "keep me");
}

TEST_F(SetupProgram, NamesPlantedInTheSharedTemporaryFolderChangeNothing) {
  // Another account's files at the names the log and dpkg's log once had there.
  put(root.temp / "KIVO_Fieldkit_install.log", "theirs");
  fs::create_directories(root.temp / "KIVO_runtime_install_1.log");
  auto result = run_under_setup_root(KIVO_SETUP_PATH, {"/S"}, root.env());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(unstamped(slurp(root.log_path())), install_lines());
  EXPECT_EQ(slurp(root.temp / "KIVO_Fieldkit_install.log"), "theirs");
  EXPECT_EQ(kivo::testing::mode_of(root.log_folder()), 0700u);
}

// Every library kivo_setup needs is one that every Debian 12 system has: the C library
// (libc6), the C++ runtime (libstdc++6, libgcc-s1) and the compression and crypto libraries of
// the required packages. A sanitizer build needs the sanitizers' runtimes besides, and no more.
TEST(SetupProgramLibraries, OnlyWhatABareSystemHas) {
  std::set<std::string> allowed = {"libc.so.6",      "libm.so.6",      "ld-linux-x86-64.so.2", "libstdc++.so.6",
                                   "libgcc_s.so.1",  "libz.so.1",      "liblzma.so.5",         "libbz2.so.1.0",
                                   "libzstd.so.1",   "libnettle.so.8"};
  if (KIVO_SANITIZED) allowed.insert({"libasan.so.8", "libubsan.so.1"});
  auto result = kivo::testing::run_program("/usr/bin/readelf", {"-d", KIVO_SETUP_PATH});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::istringstream in(result.out);
  std::set<std::string> needed;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("(NEEDED)");
    if (at == std::string::npos) continue;
    const auto open = line.find('[', at);
    needed.insert(line.substr(open + 1, line.find(']', open) - open - 1));
  }
  EXPECT_TRUE(needed.count("libc.so.6"));
  for (const std::string& library : needed) EXPECT_TRUE(allowed.count(library)) << library << " is not on a bare system";
}

// The release archive made with kivo_setup: the programs built by then at its top, in their
// order, then the front end's entry page and icon and the runtime's package list, which names
// the window's web engine first.
TEST(ReleaseArchive, HoldsTheProgramsFirstAndTheReleaseFiles) {
  auto listing = kivo::testing::run_program("/usr/bin/unzip", {"-Z1", KIVO_RELEASE_ZIP});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  std::istringstream in(listing.out);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) names.push_back(line);
  const std::vector<std::string> programs = {"kivo-triage", "kivo_inference", "kivo_inference_gpu", "kivo_whisper",
                                             "kivo_nllb"};
  std::size_t at = 0;
  for (const std::string& program : programs) {
    if (std::find(names.begin(), names.end(), program) == names.end()) continue;  // not built here
    ASSERT_LT(at, names.size());
    EXPECT_EQ(names[at++], program);
  }
  for (const char* file : {"resources/index.html", "resources/icon.ico", "dependencies/runtime.list"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), file), names.end()) << file;
  }
  // The extraction refuses names that differ only in letter case (the front end's Icon.ico
  // beside the release's icon.ico would stop every install).
  std::set<std::string> folded;
  for (std::string name : names) {
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    EXPECT_TRUE(folded.insert(name).second) << name;
  }
  auto list = kivo::testing::run_program("/usr/bin/unzip", {"-p", KIVO_RELEASE_ZIP, "dependencies/runtime.list"});
  EXPECT_EQ(list.out.substr(0, 21), "libqt6webenginecore6\n");
  // the window draws emoji icons and the language list's scripts only with these fonts
  for (const char* font : {"\nfonts-noto-core\n", "\nfonts-noto-cjk\n", "\nfonts-noto-color-emoji\n"}) {
    EXPECT_NE((list.out + "\n").find(font), std::string::npos) << font;
  }
}

// Nothing in an entry may depend on when the release was staged: one fixed time and no extra
// fields (access and change times made every build's archive differ, and kivo_setup relink).
TEST(ReleaseArchive, CarriesNoStagingTimes) {
  auto details = kivo::testing::run_program("/usr/bin/unzip", {"-Z", "-v", KIVO_RELEASE_ZIP});
  ASSERT_EQ(details.exit_code, 0) << details.err;
  std::istringstream in(details.out);
  std::size_t entries = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("length of extra field:") != std::string::npos) {
      ++entries;
      EXPECT_TRUE(line.ends_with(" 0 bytes")) << line;
    }
    if (line.find("file last modified on (DOS date/time):") != std::string::npos) {
      EXPECT_TRUE(line.ends_with("2020 Jan 1 00:00:00")) << line;
    }
  }
  EXPECT_GT(entries, 0u);
}

}  // namespace
}  // namespace kivo::installer
