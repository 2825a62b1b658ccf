// The installer's entry rules and release versions, in-process.
#include <gtest/gtest.h>

#include "installer/installer_main.hpp"
#include "installer/release_version.hpp"
#include "installer/setup_state.hpp"
#include "support/setup_support.hpp"

namespace kivo::installer {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Checks the decisions the installer takes from its command line, its own path and a release
// number, plus how it shows messages. Arguments first become a list, and choose_run then reads
// that list together with the program's path to decide on silence and uninstalling. Version texts
// are parsed into numeric parts before two of them are compared. These are plain calls on given
// values, except for the message test, which swaps zenity for a recorder and changes the silent
// mode.
TEST(SilentSwitch, OnlyTheFiveSwitchesInAnyAsciiCase) {
  for (std::string_view arg : {"/s", "/S", "/quiet", "/QUIET", "/Quiet", "-silent", "-SILENT", "/silent", "/Silent",
                               "--silent", "--Silent", "--SILENT"}) {
    EXPECT_TRUE(is_silent_switch(arg)) << arg;
  }
  // Near misses: blanks, added text, quotes, or a known word with the wrong dashes. The last is
  // U+017F, a long s that Unicode case folding turns into "s"; only ASCII letters may match
  // without regard to case.
  for (std::string_view arg : {"", "s", "/s ", " /s", "/silent=1", "/silent1", "--silently", "-s", "-quiet", "--quiet",
                               "/q", "\\s", "\"/s\"", "/\xc5\xbf"}) {
    EXPECT_FALSE(is_silent_switch(arg)) << arg;
  }
}

// Silence and uninstalling are decided apart from each other, so both can be on.
TEST(ChooseRun, SwitchesAnywhereAndTheUninstallerName) {
  struct Case {
    std::string name;
    Args args;
    // The program's real path, given separately from the arguments. Its last part being
    // "uninstall" picks the uninstaller, while the same name in the first argument does not.
    std::string own_path;
    bool silent;
    bool uninstall;
  };
  // Every argument is tested, the first included. The switch --uninstall must match exactly,
  // whereas the file name matches in any ASCII case.
  const std::vector<Case> cases = {
      {"no arguments", {"kivo_setup"}, "/opt/kivo/kivo_setup", false, false},
      {"/S", {"kivo_setup", "/S"}, "/opt/kivo/kivo_setup", true, false},
      {"given twice", {"kivo_setup", "/silent", "/silent"}, "/opt/kivo/kivo_setup", true, false},
      {"the program path is tested too", {"/QUIET", "x"}, "/opt/kivo/kivo_setup", true, false},
      {"--uninstall", {"kivo_setup", "--uninstall"}, "/opt/kivo/kivo_setup", false, true},
      {"--uninstall before other arguments", {"kivo_setup", "--uninstall", "/S", "extra"}, "/opt/kivo/kivo_setup", true,
       true},
      {"--uninstall is case-sensitive", {"kivo_setup", "--UNINSTALL"}, "/opt/kivo/kivo_setup", false, false},
      {"-uninstall is nothing", {"kivo_setup", "-uninstall", "/uninstall"}, "/opt/kivo/kivo_setup", false, false},
      {"as the program path", {"--uninstall"}, "/opt/kivo/kivo_setup", false, true},
      {"a copy named uninstall", {"x"}, "/opt/kivo/uninstall", false, true},
      {"in any ASCII case", {"x"}, "/r/opt/kivo/UnInstall", false, true},
      {"a longer name", {"x"}, "/opt/kivo/uninstall.exe", false, false},
      {"the folder's name does not count", {"x"}, "/opt/uninstall/kivo_setup", false, false},
      {"a trailing slash is no file name", {"x"}, "/opt/kivo/uninstall/", false, false},
      {"no own path", {"x"}, "", false, false},
      {"argv[0] alone names nothing", {"/opt/kivo/uninstall"}, "/opt/kivo/kivo_setup", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunChoice choice = choose_run(c.args, c.own_path);
    EXPECT_EQ(choice.silent, c.silent);
    EXPECT_EQ(choice.uninstall, c.uninstall);
  }
}

TEST(ArgumentList, TheKernelsArgvOrTheProgramAlone) {
  char a0[] = "kivo_setup";
  char a1[] = "/S";
  char* argv[] = {a0, a1, nullptr};
  EXPECT_EQ(argument_list(2, argv, "/opt/kivo/kivo_setup"), (Args{"kivo_setup", "/S"}));
  char* none[] = {nullptr};
  // With no arguments at all, the program's own path becomes the first entry, so the list is never
  // empty here.
  EXPECT_EQ(argument_list(0, none, "/opt/kivo/kivo_setup"), Args{"/opt/kivo/kivo_setup"});
}

TEST(ReleaseVersion, Parses) {
  struct Case {
    std::string text;
    std::optional<ReleaseVersion> expected;
  };
  // Blanks around the text are cut, Unicode ones included, then any number of leading v's. Each
  // part may have one plus sign and leading zeros, but must fit 64 bits: 18446744073709551615
  // passes and one more is refused. Blanks after the v, empty parts and non-ASCII digits give no
  // version.
  const std::vector<Case> cases = {
      {"1.2.22", ReleaseVersion{1, 2, 22}},
      {" v1.2.0.0 ", ReleaseVersion{1, 2, 0, 0}},
      {"\xe3\x80\x80\tV2\xc2\xa0", ReleaseVersion{2}},
      {"vVv3", ReleaseVersion{3}},
      {"01.2", ReleaseVersion{1, 2}},
      {"+1.+2", ReleaseVersion{1, 2}},
      {"18446744073709551615", ReleaseVersion{18446744073709551615u}},
      {"00000000000000000000000001", ReleaseVersion{1}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"v", std::nullopt},
      {"vv", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {".1", std::nullopt},
      {"1.2-beta", std::nullopt},
      {"1.x", std::nullopt},
      {"v 1.2", std::nullopt},
      {"1. 2", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1.2v", std::nullopt},
      {"123456789012345678901", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"\xd9\xa1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_release_version(c.text), c.expected);
  }
}

TEST(ReleaseVersion, ComparesWithZerosForMissingParts) {
  struct Case {
    std::string a;
    std::string b;
    VersionOrder expected;
  };
  const std::vector<Case> cases = {
      {"1.2", "1.2.0", VersionOrder::equal},     {" v1.2.0.0 ", "1.2", VersionOrder::equal},
      {"01.2", "1.2", VersionOrder::equal},      {"+1.2", "1.2", VersionOrder::equal},
      {"1.10", "1.9", VersionOrder::greater},    {"1.9", "1.10", VersionOrder::less},
      {"1.2.22.1", "1.2.22", VersionOrder::greater}, {"1.2.22", "1.2.22.1", VersionOrder::less},
      {"2", "1.99.99", VersionOrder::greater},   {"V2", "1.2.22", VersionOrder::greater},
      {"1.3", "1.2.22", VersionOrder::greater},  {"1.2.21.99", "1.2.22", VersionOrder::less},
      {"18446744073709551615", "18446744073709551614.9", VersionOrder::greater},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(compare_release_versions(parse_release_version(c.a).value(), parse_release_version(c.b).value()),
              c.expected);
  }
}

TEST(ShowMessage, SilentShowsNothingAnywhere) {
  kivo::testing::TestSetupRoot root;
  kivo::testing::ScopedEnv env(root.env());
  const fs::path record = root / "zenity.args";
  // Notes the arguments it is called with and exits with 0, so the record file exists only if a
  // dialog was asked for.
  root.recorder("/usr/bin/zenity", record, 0);
  set_silent_mode(true);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(show_message("a<b", "KIVO Uninstall", 0x24), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(record));
  // The mode outlasts a call, so it is switched off both for the second half and for tests that
  // run later.
  set_silent_mode(false);
  // The same call now reaches the recorder, and its exit code 0 comes back as 6 instead of the
  // silent 0.
  EXPECT_EQ(show_message("a<b", "KIVO Uninstall", 0x24), 6);
  // --no-markup matters for text such as "a<b", which zenity would otherwise try to read as
  // markup.
  EXPECT_EQ(kivo::testing::slurp(record), "--question\n--no-markup\n--title\nKIVO Uninstall\n--text\na<b\n");
}

}  // namespace
}  // namespace kivo::installer
