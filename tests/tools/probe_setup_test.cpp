// kivo-probe setup: the installer's library through the probe, as the checks by hand use it,
// always under a test root.
#include <gtest/gtest.h>

#include "support/setup_support.hpp"

namespace kivo::probe {
namespace {

namespace fs = std::filesystem;
using kivo::testing::run_under_setup_root;
using kivo::testing::slurp;

// The framework builds a new fixture for each test, so each one works under its own root and sees
// no registry entries or files of another.
struct ProbeSetup : ::testing::Test {
  kivo::testing::TestSetupRoot root;
  // Puts "setup" before the words and runs the probe directly, without a shell, so they need no
  // shell quoting. It checks nothing itself, so tests that expect a failure or read the log call
  // it instead of expect_out.
  kivo::testing::ProgramRun setup(const std::vector<std::string>& args, bool display = true) {
    std::vector<std::string> all = {"setup"};
    all.insert(all.end(), args.begin(), args.end());
    return run_under_setup_root(KIVO_PROBE_PATH, all, root.env(display));
  }
  void expect_out(const std::vector<std::string>& args, const std::string& out) {
    // Adds the arguments to a failure message, which would otherwise point only at the lines of
    // this helper.
    SCOPED_TRACE(::testing::PrintToString(args));
    auto run = setup(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, out);
  }
};

TEST_F(ProbeSetup, SplitModeVersionAndLogLine) {
  expect_out({"split", R"("/opt/a b/uninstall" --uninstall)"}, R"(["/opt/a b/uninstall","--uninstall"])");
  // Three backslashes before a quote give one backslash and a literal quote; a doubled quote
  // inside quotes gives one quote; and a bare pair of quotes gives an empty argument.
  expect_out({"split", R"(x a\\\"b "a""b" "")"}, R"(["x","a\\\"b","a\"b",""])");
  // The silent switch is taken with a slash, one dash or two, in upper or lower case.
  for (const char* silent : {"/S", "/QUIET", "--Silent", "-SILENT"}) {
    expect_out({"mode", "kivo_setup", silent}, R"({"silent":true,"uninstall":false})");
  }
  // Near misses are ignored: a silent switch with a value, and the uninstall switch in capitals or
  // with one dash.
  expect_out({"mode", "kivo_setup", "/silent=1", "--UNINSTALL", "-uninstall"}, R"({"silent":false,"uninstall":false})");
  // The program's own file name is enough to select uninstalling, whatever its case.
  expect_out({"mode", (root / "opt/kivo/Uninstall").string()}, R"({"silent":false,"uninstall":true})");
  expect_out({"version", " v1.2.0.0 ", "1.2"}, R"("equal")");
  expect_out({"version", "1.2.22.1", "1.2.22"}, R"("greater")");
  expect_out({"version", "1.9", "1.10"}, R"("less")");
  // A part that is not a number makes the whole comparison null, not less or greater.
  expect_out({"version", "1.2", "1.x"}, "null");
  expect_out({"version", "v01.+2.22"}, "[1,2,22]");
  expect_out({"version", "vv"}, "null");
  // The time counts units of 100 nanoseconds from the year 1601. The two values test the leap
  // rule: 2024 has a 29 February, while 2100 has none.
  expect_out({"log-line", "133537247990000000", "INFO", "x"}, "[2024-02-29 23:59:59] [INFO] x\n");
  expect_out({"log-line", "157520160000000000", "WARN", "y"}, "[2100-03-01 00:00:00] [WARN] y\n");
}

TEST_F(ProbeSetup, RegistryWriteReadAndDelete) {
  const std::string folder = (root / "opt/kivo").string();
  const std::string app = "Software\\Velmora Labs, LLC\\KIVO Fieldkit";
  const std::string entry = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KIVO Fieldkit";
  auto write = setup({"reg", "write-install", folder, "/home/ana/data", "7"});
  EXPECT_EQ(write.exit_code, 0) << write.err;
  EXPECT_EQ(write.out, "null");
  // The search text starts at the bracket that closes the time, because the time differs between
  // runs.
  EXPECT_NE(write.err.find("] [INFO] Wrote HKLM\\Software\\Velmora Labs, LLC\\KIVO Fieldkit\n"), std::string::npos);
  EXPECT_NE(write.err.find("] [INFO] Wrote HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KIVO Fieldkit\n"),
            std::string::npos);
  // `InstallDir` ends with a slash, while `InstallLocation` below holds the same folder without
  // one.
  expect_out({"reg", "read", "HKLM", app, "InstallDir"}, "\"" + folder + "/\"");
  expect_out({"reg", "read", "HKLM", entry, "InstallLocation"}, "\"" + folder + "\"");
  // The program path is quoted inside the value, so a folder with a space still splits into path
  // and switch.
  expect_out({"reg", "read", "HKLM", entry, "UninstallString"}, "\"\\\"" + folder + "/uninstall\\\" --uninstall\"");
  expect_out({"reg", "read", "HKLM", entry, "DisplayIcon"}, "\"" + folder + "/resources/icon.ico\"");
  expect_out({"reg", "read", "HKLM", entry, "EstimatedSize"}, "7");
  // `InstallDir` was written under the application's key only, so reading it from the uninstall
  // entry fails.
  auto missing = setup({"reg", "read", "HKLM", entry, "InstallDir"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "error: No such file or directory (os error 2)");
  expect_out({"reg", "delete", "HKLM", entry}, "null");
  EXPECT_EQ(setup({"reg", "read", "HKLM", entry, "EstimatedSize"}).out, "error: No such file or directory (os error 2)");
  // Deleting an entry that is already gone is an error, not a silent success.
  EXPECT_EQ(setup({"reg", "delete", "HKLM", entry}).out, "error: No such file or directory (os error 2)");
  EXPECT_EQ(setup({"reg", "read", "HKLM", "a\\..\\b", "x"}).out, "error: Invalid argument (os error 22)");
}

TEST_F(ProbeSetup, MessageThroughTheRecorderZenity) {
  const fs::path record = root / "zenity.args";
  // The recorder takes the place of zenity under the root and saves its arguments, one per line.
  // Its last argument is the exit status: 0 gives the answer 6, and 1 gives 7.
  root.recorder("/usr/bin/zenity", record, 0);
  expect_out({"message", "36", "KIVO Uninstall", "a<b"}, "6");
  // The --no-markup switch makes zenity show the < in "a<b" as plain text.
  EXPECT_EQ(slurp(record), "--question\n--no-markup\n--title\nKIVO Uninstall\n--text\na<b\n");
  root.recorder("/usr/bin/zenity", record, 1);
  expect_out({"message", "36", "KIVO Uninstall", "a<b"}, "7");
  expect_out({"message", "16", "KIVO Setup", "failed"}, "1");
  // Removed first, so that its absence afterwards proves that neither the silent run nor the one
  // without a display started zenity.
  fs::remove(record);
  auto silent = setup({"message", "36", "KIVO Uninstall", "a<b", "--silent"});
  EXPECT_EQ(silent.out, "0");
  EXPECT_EQ(silent.err, "");
  EXPECT_FALSE(fs::exists(record));
  auto no_display = setup({"message", "64", "KIVO Uninstall", "done"}, false);
  EXPECT_EQ(no_display.out, "0");
  EXPECT_EQ(no_display.err, "KIVO Uninstall: done\n");
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(ProbeSetup, RefusedWithoutATestRoot) {
  auto env = root.env();
  // The split command needs no files, yet it is refused too, so the root is checked whichever
  // setup command follows.
  env["KIVO_SETUP_ROOT"] = "relative";
  auto run = run_under_setup_root(KIVO_PROBE_PATH, {"setup", "split", "x"}, env);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "error: KIVO_SETUP_ROOT must name an existing absolute folder");
}

// The release steps through the probe: the zip is written by python3's zipfile.
TEST_F(ProbeSetup, ExtractValidatePromoteAndRuntime) {
  const fs::path zip = root.temp / "release.zip";
  const fs::path staging = root / "opt/.kivo.installing-7";
  auto made = kivo::testing::run_program(
      "/usr/bin/python3",
      {"-c", "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\nz.writestr('a/b.txt', 'four')\nz.close()",
       zip.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  fs::create_directories(staging);
  auto extract = setup({"extract", zip.string(), staging.string()});
  EXPECT_EQ(extract.exit_code, 0) << extract.err;
  // The result is the number of unpacked bytes, the length of "four".
  EXPECT_EQ(extract.out, "4");
  EXPECT_NE(extract.err.find("] [INFO] Extraction complete: 1 entries, 4 bytes uncompressed\n"), std::string::npos);
  EXPECT_EQ(slurp(staging / "a/b.txt"), "four");

  // The archive lacks the program file, so validation fails. It leaves the staging folder in
  // place, and the steps below go on using it.
  auto validate = setup({"validate", staging.string()});
  EXPECT_EQ(validate.exit_code, 1);
  EXPECT_EQ(validate.out, "error: required release artifact is missing (" + (staging / "kivo-triage").string() +
                              "): No such file or directory (os error 2)");

  auto runtime = setup({"runtime", staging.string()});
  EXPECT_EQ(runtime.out, "error: No such file or directory (os error 2)");

  const fs::path install = root / "opt/kivo";
  auto promote = setup({"promote", staging.string(), install.string(), (root / "opt/.kivo.rollback-7").string()});
  EXPECT_EQ(promote.exit_code, 0) << promote.err;
  EXPECT_EQ(promote.out, "null");
  EXPECT_NE(promote.err.find("] [INFO] Staged release promoted atomically; persistent data preserved.\n"),
            std::string::npos);
  // Reading the file from its new place shows that the staged tree itself was moved into the
  // install folder.
  EXPECT_EQ(slurp(install / "a/b.txt"), "four");
}

}  // namespace
}  // namespace kivo::probe
