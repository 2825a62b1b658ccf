// The installer's Linux layer under a test root: the root itself, the invoking account and
// the account files, running as an account, message boxes through a recorder zenity, and the
// command given to pkexec.
#include <grp.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/accounts.hpp"
#include "platform/setup/deferred_removal.hpp"
#include "platform/elevation.hpp"
#include "platform/env.hpp"
#include "platform/fault.hpp"
#include "platform/setup/message_box.hpp"
#include "platform/run_as.hpp"
#include "platform/setup_root.hpp"
#include "support/setup_support.hpp"

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;
using kivo::testing::put;
using kivo::testing::ScopedEnv;
using kivo::testing::slurp;
using kivo::testing::TempFolder;
using kivo::testing::TestSetupRoot;
using namespace std::chrono_literals;

TEST(SetupRoot, OnlyAnExistingAbsoluteFolderIsATestRoot) {
  TempFolder dir;
  put(dir / "file", "");
  struct Case {
    std::string name;
    std::optional<std::string> value;
    std::optional<std::string> root;  // nullopt: refused
    bool is_test;
  };
  // The link case keeps the path as it was given, not the folder it leads to. A missing value
  // means that the variable is not set, which is different from empty: unset gives the real root,
  // empty is refused.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "/", false},
      {"an existing folder", dir.path().string(), dir.path().string(), true},
      {"a link to a folder", (dir / "link").string(), (dir / "link").string(), true},
      {"empty", "", std::nullopt, false},
      {"relative", "tmp", std::nullopt, false},
      {"missing", (dir / "missing").string(), std::nullopt, false},
      {"a file", (dir / "file").string(), std::nullopt, false},
  };
  // The table holds the link's path as text, so making the link here, before the loop looks at it,
  // is early enough.
  fs::create_directory_symlink(dir.path(), dir / "link");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(kivo::testing::EnvChanges{{"KIVO_SETUP_ROOT", c.value}});
    auto root = read_setup_root();
    if (!c.root) {
      // A value that is set but unusable must not fall back to "/", or a mistyped test root would
      // let the installer act on the real system. Paths built from the root pass the refusal on as
      // EINVAL.
      EXPECT_EQ(root.error(), "KIVO_SETUP_ROOT must name an existing absolute folder");
      EXPECT_EQ(system_path("/opt/kivo").error().code, EINVAL);
      continue;
    }
    ASSERT_TRUE(root);
    EXPECT_EQ(root->path, *c.root);
    EXPECT_EQ(root->is_test, c.is_test);
  }
  // The wanted path is absolute, and joining it with the path operator would throw the root away:
  // "/r" / "/opt" is "/opt". The root has to be put in front so that "/r" and "/r/" both end up
  // with one slash.
  EXPECT_EQ(under_root(SetupRoot{"/", false}, "/opt/kivo"), "/opt/kivo");
  EXPECT_EQ(under_root(SetupRoot{"/r", true}, "/opt/kivo"), "/r/opt/kivo");
  EXPECT_EQ(under_root(SetupRoot{"/r/", true}, "/var/lib"), "/r/var/lib");
}

TEST(Accounts, TheInvokingUserComesFromPkexecThenSudo) {
  // The fallback when neither variable holds a usable id.
  const auto real = static_cast<std::uint32_t>(::getuid());
  struct Case {
    std::string name;
    std::optional<std::string> pkexec;
    std::optional<std::string> sudo;
    std::uint32_t expected;
  };
  // An id has to be all digits and fit 32 bits. "10x" must not be read as 10, and 4294967296 is 2
  // to the power 32, which would wrap to 0, the id of root. An unusable value counts as absent:
  // the next source is asked, and the real user comes last.
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, real},
      {"pkexec first", "1000", "1001", 1000},
      {"sudo without pkexec", std::nullopt, "1001", 1001},
      {"the largest id", "4294967295", std::nullopt, 4294967295u},
      {"a malformed pkexec id falls through", "10x", "1001", 1001},
      {"too large", "4294967296", std::nullopt, real},
      {"a sign", "+5", std::nullopt, real},
      {"empty", "", "", real},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or cleared for each case, so a test run that was itself started
    // through sudo gives the same answers.
    ScopedEnv env(kivo::testing::EnvChanges{{"PKEXEC_UID", c.pkexec}, {"SUDO_UID", c.sudo}});
    EXPECT_EQ(invoking_user_id(), c.expected);
  }
}

TEST(Accounts, ATestRootsAccountFilesAnswerWithHomesUnderIt) {
  TestSetupRoot root;
  ScopedEnv env(root.env());
  // The "broken" line has id 1000 but too few fields, so it is passed over. "ana" and "other"
  // share the id, and the first complete line wins.
  put(root / "etc/passwd",
      "root:x:0:0:root:/root:/bin/bash\n"
      "broken:x:1000\n"
      "ana:x:1000:1000:Ana,,,:/home/ana:/bin/zsh\n"
      "other:x:1000:1000::/home/other:/bin/sh\n");
  // The account's own group comes from its passwd line, since group "ana" lists no members. Member
  // names are compared whole: "anatole" does not put ana into video.
  put(root / "etc/group",
      "ana:x:1000:\n"
      "sudo:x:27:bob,ana\n"
      "video:x:44:anatole\n"
      "audio:x:29:ana\n");
  auto ana = find_account(1000);
  ASSERT_TRUE(ana) << ana.error().text();
  EXPECT_EQ(ana->name, "ana");
  EXPECT_EQ(ana->gid, 1000u);
  // The file says /home/ana. The root is put in front, so work done in the home stays inside the
  // test folder.
  EXPECT_EQ(ana->home, root / "home/ana");
  EXPECT_EQ(ana->shell, "/bin/zsh");
  EXPECT_EQ(ana->groups, (std::vector<std::uint32_t>{1000, 27, 29}));
  EXPECT_EQ(find_account(0)->home, root / "root");
  EXPECT_EQ(find_account(4242).error().code, ENOENT);
  // A missing file gives the same error as an unknown id. The machine's own accounts are not asked
  // instead.
  fs::remove(root / "etc/passwd");
  EXPECT_EQ(find_account(1000).error().code, ENOENT);
}

TEST(RunAs, TheEnvironmentIsCleanWithTheSessionsVariables) {
  TestSetupRoot root;
  ScopedEnv env(root.env(false));
  const Account ana{1000, 1000, "ana", "/r/home/ana", "/bin/zsh", {1000}};
  // A mix of names that may pass and names that may not: SECRET and LD_PRELOAD have to be missing
  // from the result, as the child's environment is built up from a list and not copied and
  // trimmed.
  ScopedEnv session(kivo::testing::EnvChanges{{"SECRET", "x"}, {"LD_PRELOAD", "/evil.so"}, {"DISPLAY", ":1"}, {"LANG", "de_DE.UTF-8"}});
  // With no runtime folder in the session, one is made from the user id, 1000 giving
  // /run/user/1000.
  EXPECT_EQ(account_environment(ana), (std::vector<std::string>{"HOME=/r/home/ana", "USER=ana", "LOGNAME=ana",
                                                                "SHELL=/bin/zsh", "PATH=/usr/local/bin:/usr/bin:/bin",
                                                                "DISPLAY=:1", "LANG=de_DE.UTF-8",
                                                                "XDG_RUNTIME_DIR=/run/user/1000"}));
  // These add to the variables set above, which are still in force. A runtime folder that the
  // session names is taken as it is, even though 77 is not this account's id.
  ScopedEnv runtime(kivo::testing::EnvChanges{{"XDG_RUNTIME_DIR", "/run/user/77"}, {"WAYLAND_DISPLAY", "wayland-0"},
                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/77/bus"}});
  EXPECT_EQ(account_environment(ana), (std::vector<std::string>{"HOME=/r/home/ana", "USER=ana", "LOGNAME=ana",
                                                                "SHELL=/bin/zsh", "PATH=/usr/local/bin:/usr/bin:/bin",
                                                                "DISPLAY=:1", "WAYLAND_DISPLAY=wayland-0",
                                                                "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/77/bus",
                                                                "XDG_RUNTIME_DIR=/run/user/77", "LANG=de_DE.UTF-8"}));
}

// Runs children as the account that the test already runs as, entered in the account files of the
// test root, so these tests need no right to switch users.
struct RunAsSelf : ::testing::Test {
  TestSetupRoot root;
  ScopedEnv env{root.env()};
  // Looks in the account files of the test root, so the environment above has to be in force
  // already. The order of the members ensures that.
  Account self = find_account(root.uid).value();
  fs::path record = root / "home/tester/record";

  // Each call overwrites the same program file, so a script has to be finished with before the
  // next one is written.
  fs::path script(const std::string& body) {
    const fs::path program = root / "bin/probe.sh";
    put(program, "#!/bin/sh\n" + body);
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }
};

TEST_F(RunAsSelf, ExecsInTheHomeWithTheAccountsEnvironmentAndWaits) {
  // One line per argument: "a b" has to stay in one piece, and the empty argument has to arrive as
  // an empty line.
  const fs::path program = script("{ pwd; printf '%s\\n' \"$@\"; env | sort; } > '" + record.string() +
                                  "'\nls /proc/self/fd >> '" + record.string() + "'\nexit 3\n");
  // Exit code 3 is a result and not an error. Errors are kept for what goes wrong before the
  // program runs.
  auto end = run_as_account(self, AccountCommand{program, {"a b", ""}, {}});
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 3);
  const std::string home = (root / "home/tester").string();
  // The working folder, the two arguments, the environment (sh adds PWD, OLDPWD is not set),
  // and descriptors 0-2 plus the one ls opened.
  EXPECT_EQ(slurp(record), home + "\na b\n\nDISPLAY=:7\nHOME=" + home +
                               "\nLOGNAME=tester\nPATH=/usr/local/bin:/usr/bin:/bin\nPWD=" + home +
                               "\nSHELL=/bin/sh\nUSER=tester\nXDG_RUNTIME_DIR=/run/user/" +
                               std::to_string(root.uid) + "\n0\n1\n2\n3\n");
}

TEST_F(RunAsSelf, AWaitedChildHasNoTerminalAndOnlyAPipeForItsOutput) {
  // What the child sees of its standard descriptors and its session, written to its output.
  const fs::path program = script(
      "readlink /proc/$$/fd/0\nreadlink /proc/$$/fd/1 | cut -d: -f1\nreadlink /proc/$$/fd/2\n"
      "test \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ && echo leader\n"
      "{ : < /dev/tty; } 2>/dev/null && echo terminal\necho to-stderr >&2\nexit 0\n");
  auto end = run_as_account(self, AccountCommand{program, {}, {}});
  ASSERT_TRUE(end) << end.error().text();
  // The line written to standard error is missing too, because that descriptor leads to /dev/null.
  EXPECT_EQ(end->out, "/dev/null\npipe\n/dev/null\nleader\n");

  // Output beyond the cap is read to its end (the child never blocks) and dropped.
  const fs::path chatty = script("head -c 200000 /dev/zero\nexit 4\n");
  auto long_end = run_as_account(self, AccountCommand{chatty, {}, {}});
  ASSERT_TRUE(long_end) << long_end.error().text();
  EXPECT_EQ(long_end->code, 4);
  // Of the 200000 bytes the first 65536 are kept. Too much output is not a failure, and the exit
  // code still arrives.
  EXPECT_EQ(long_end->out.size(), 65536u);
}

TEST_F(RunAsSelf, AFileIsReadAsTheAccountUpToItsCap) {
  put(root / "home/tester/small", "12345678");
  // The cap itself is allowed: 8 bytes pass a cap of 8. Over the cap the read fails, so a caller
  // can't mistake a cut file for a whole one.
  EXPECT_EQ(read_file_as_account(self, root / "home/tester/small", 8).value(), "12345678");
  EXPECT_EQ(read_file_as_account(self, root / "home/tester/small", 7).error().code, EFBIG);
  EXPECT_EQ(read_file_as_account(self, root / "home/tester/none", 8).error().code, ENOENT);
}

TEST_F(RunAsSelf, FailuresBeforeTheProgramRunsComeBack) {
  struct Case {
    std::string name;
    std::function<Result<ProcessEnd, OsError>()> run;
    int error;
  };
  const std::vector<Case> cases = {
      {"no such program", [&] { return run_as_account(self, AccountCommand{root / "bin/none", {}, {}}); }, ENOENT},
      {"not executable", [&] {
         // A freshly written file has no execute bit, so starting it is refused.
         put(root / "bin/plain", "");
         return run_as_account(self, AccountCommand{root / "bin/plain", {}, {}});
       },
       EACCES},
      {"no home", [&] {
         // Changes a copy, so the other cases keep a working home. The program exists, so the
         // ENOENT can come only from the missing folder.
         Account homeless = self;
         homeless.home = root / "home/gone";
         return run_as_account(homeless, AccountCommand{"/bin/true", {}, {}});
       },
       ENOENT},
      {"the function's own error", [&] { return run_as_account(self, AccountCommand{{}, {}, [] { return EXDEV; }}); },
       EXDEV},
      {"the spawn fault", [&] {
         // Made inside the call, so the fault is gone again when the next case runs.
         ScopedFault fault(fail_nth(Op::spawn, 1, EAGAIN));
         return run_as_account(self, AccountCommand{"/bin/true", {}, {}});
       },
       EAGAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto end = c.run();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().code, c.error);
  }
  // Root may switch to any id, so the refusal can be seen only without it.
  if (::geteuid() != 0) {
    Account other = self;
    other.uid += 1;
    EXPECT_EQ(run_as_account(other, AccountCommand{"/bin/true", {}, {}}).error().code, EPERM);
  }
  // With no program given, the function runs in the child. A 0 from it is a normal end with code
  // 0, while another value, such as EXDEV above, comes back as the error.
  auto end = run_as_account(self, AccountCommand{{}, {}, [] { return 0; }});
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
}

TEST_F(RunAsSelf, ADetachedStartRunsInASessionOfItsOwnAndLeavesNoChild) {
  // The pause lets the program outlive the call that started it. The record is written under
  // another name and then moved, so the wait below can't catch it half written.
  const fs::path program =
      script("sleep 0.2\n{ cut -d' ' -f6 /proc/$$/stat; echo $$; } > '" + record.string() + ".tmp'\nmv '" +
             record.string() + ".tmp' '" + record.string() + "'\n");
  auto started = start_as_account(self, AccountCommand{program, {}, {}});
  ASSERT_TRUE(started) << started.error().text();
  // Started through an intermediate that already ended: nothing is left to wait for.
  int status = 0;
  // -1 means that there is no child at all. A child still running would give 0, and WNOHANG keeps
  // the call from waiting for it.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  ASSERT_TRUE(kivo::testing::wait_until([&] { return fs::exists(record); }, 10s));
  std::istringstream in(slurp(record));
  long sid = 0, pid = 0;
  in >> sid >> pid;
  EXPECT_NE(sid, ::getsid(0));
  // The id it returns is the program's own, not the intermediate's.
  EXPECT_EQ(static_cast<long>(*started), pid);
  // Not the leader of its session either, so it can never take a terminal.
  EXPECT_NE(sid, pid);
  // A detached start still reports that the program could not be run, although an intermediate
  // process stands between.
  EXPECT_EQ(start_as_account(self, AccountCommand{root / "bin/none", {}, {}}).error().code, ENOENT);
}

TEST(RunAsAnotherAccount, TakesAllItsIdsAndGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching accounts takes root";
  TestSetupRoot root;
  ScopedEnv env(root.env());
  // Replaces the account files of the root: nobody has 65534 as its own group and 4321 through the
  // member list, so two groups are expected.
  put(root / "etc/passwd", "nobody:x:65534:65534:nobody:/home/nobody:/bin/sh\n");
  put(root / "etc/group", "nogroup:x:65534:\nextra:x:4321:nobody\n");
  fs::create_directories(root / "home/nobody");
  const Account nobody = find_account(65534).value();
  const std::string home = (root / "home/nobody").string();
  // Checked inside the child, which reports the first mismatch as an error code.
  auto end = run_as_account(nobody, AccountCommand{{}, {}, [&home] {
                                                     uid_t r, e, s;
                                                     gid_t gr, ge, gs;
                                                     // All three ids have to change. A saved id left at 0
                                                     // would let the program turn back into root.
                                                     if (::getresuid(&r, &e, &s) != 0 || r != 65534 || e != 65534 ||
                                                         s != 65534) {
                                                       return 101;
                                                     }
                                                     if (::getresgid(&gr, &ge, &gs) != 0 || gr != 65534 ||
                                                         ge != 65534 || gs != 65534) {
                                                       return 102;
                                                     }
                                                     gid_t groups[8];
                                                     // Groups kept from root would make the count larger
                                                     // than 2. A list too long for the array gives -1,
                                                     // which fails the same check.
                                                     const int n = ::getgroups(8, groups);
                                                     // The kernel keeps the list sorted.
                                                     if (n != 2 || groups[0] != 4321 || groups[1] != 65534) return 103;
                                                     char cwd[4096];
                                                     if (::getcwd(cwd, sizeof cwd) == nullptr || home != cwd) return 104;
                                                     const char* user = std::getenv("USER");
                                                     if (user == nullptr || std::strcmp(user, "nobody") != 0) return 105;
                                                     // Root is gone for good.
                                                     if (::setuid(0) == 0) return 106;
                                                     return 0;
                                                   }});
  ASSERT_TRUE(end) << end.error().code;
  EXPECT_EQ(end->code, 0);
}

struct MessageBox : ::testing::Test {
  TestSetupRoot root;
  fs::path record = root / "zenity.args";
};

TEST_F(MessageBox, ZenityShowsTheBoxAndItsExitIsTheButton) {
  ScopedEnv env(root.env());
  struct Case {
    std::uint32_t style;
    int exit_code;
    std::string kind;
    int button;
  };
  // The last hex digit 4 asks a question whatever stands before it: 0x34 is a question, 0x30 a
  // warning. For a question, exit 0 gives button 6 and exit 1 gives 7. The other boxes have one
  // button, so both exits give 1. Other exit codes, here 5 and 255, give 0: no button was pressed.
  const std::vector<Case> cases = {
      {0x24, 0, "--question", 6}, {0x24, 1, "--question", 7}, {0x10, 0, "--error", 1},
      {0x10, 1, "--error", 1},    {0x40, 0, "--info", 1},      {0x30, 0, "--warning", 1},
      {0x34, 1, "--question", 7}, {0x24, 5, "--question", 0}, {0x40, 255, "--info", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.style) + " exit " + std::to_string(c.exit_code));
    // A record left from the case before could let this one pass without zenity having run.
    fs::remove(record);
    root.recorder("/usr/bin/zenity", record, c.exit_code);
    EXPECT_EQ(show_message_box("a<b & \"c\"\nline", "KIVO Uninstall", c.style), c.button);
    // The text goes over as one argument with its line break, and --no-markup keeps "<" and "&"
    // from being read as formatting.
    EXPECT_EQ(slurp(record), c.kind + "\n--no-markup\n--title\nKIVO Uninstall\n--text\na<b & \"c\"\nline\n");
  }
}

TEST_F(MessageBox, WithoutADisplayOrZenityNothingRuns) {
  root.recorder("/usr/bin/zenity", record, 0);
  {
    // zenity is in place, but the session has no display, so it is not started.
    ScopedEnv env(root.env(false));
    EXPECT_EQ(show_message_box("text", "KIVO Setup", 0x24), 0);
  }
  {
    ScopedEnv env(root.env());
    // The display is back, but the invoking user is now 4242 instead of the account that the test
    // root is set up for, and again nothing is shown.
    ScopedEnv account(kivo::testing::EnvChanges{{"PKEXEC_UID", "4242"}});
    EXPECT_EQ(show_message_box("text", "KIVO Setup", 0x24), 0);
  }
  // Checked before zenity is removed, so it covers both attempts above.
  EXPECT_FALSE(fs::exists(record));
  fs::remove(root / "usr/bin/zenity");
  ScopedEnv env(root.env());
  // A missing zenity gives the same 0 as a missing display. Callers see one answer for "not
  // shown".
  EXPECT_EQ(show_message_box("text", "KIVO Setup", 0x10), 0);
}

TEST(Elevation, PkexecRunsTheProgramItselfWithTheSessionAsArguments) {
  TestSetupRoot root;
  ScopedEnv env(root.env(false));
  // pkexec starts its program with a small environment of its own, so the session has to travel as
  // arguments. SECRET and KIVO_SETUP_ROOT are set here to show that they are not passed on.
  ScopedEnv session(kivo::testing::EnvChanges{{"DISPLAY", ":0"}, {"XAUTHORITY", "/home/a/.Xauthority"}, {"LC_ALL", "C.UTF-8"},
                     {"KIVO_SETUP_ROOT", root.root.path().string()}, {"SECRET", "x"}});
  // A folder name holding "=" is only text: no program in between reads it as a variable.
  EXPECT_EQ(elevated_arguments({"/home/a/x=y/kivo_setup", "/S", "a b"}),
            (std::vector<std::string>{"/home/a/x=y/kivo_setup", "--kivo-session=DISPLAY=:0",
                                      "--kivo-session=XAUTHORITY=/home/a/.Xauthority", "--kivo-session=LC_ALL=C.UTF-8",
                                      "/S", "a b"}));
  EXPECT_EQ(pkexec_path().value(), root / "usr/bin/pkexec");
  const fs::path record = root / "pkexec.args";
  root.recorder("/usr/bin/pkexec", record, 126);
  auto code = run_elevated({"/opt/kivo/kivo_setup", "--uninstall"});
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 126);
  EXPECT_EQ(slurp(record), "/opt/kivo/kivo_setup\n--kivo-session=DISPLAY=:0\n--kivo-session=XAUTHORITY=/home/a/.Xauthority\n"
                           "--kivo-session=LC_ALL=C.UTF-8\n--uninstall\n");
  fs::remove(root / "usr/bin/pkexec");
  // Without pkexec there is no exit code to return, so this comes back as an error and can't be
  // taken for the program's own answer.
  EXPECT_EQ(run_elevated({"/opt/kivo/kivo_setup"}).error().code, ENOENT);
}

TEST(Elevation, TheElevatedRunTakesTheSessionOutOfItsArgumentsForTheAccountsChildrenOnly) {
  // Values are split at the first "=", so LANG keeps "de_DE.UTF-8=x". LD_PRELOAD is not a session
  // variable and "bare" has no value: both leave the argument list but are not handed on.
  std::vector<std::string> args = {"/opt/kivo/uninstall", "--kivo-session=DISPLAY=:0", "/S",
                                   "--kivo-session=LANG=de_DE.UTF-8=x", "--kivo-session=LD_PRELOAD=/tmp/x.so",
                                   "--kivo-session=bare", "--uninstall"};
  const auto taken = take_session_arguments(args);
  EXPECT_EQ(args, (std::vector<std::string>{"/opt/kivo/uninstall", "/S", "--uninstall"}));
  EXPECT_EQ(taken, (std::vector<std::pair<std::string, std::string>>{{"DISPLAY", ":0"}, {"LANG", "de_DE.UTF-8=x"}}));

  TestSetupRoot root;
  ScopedEnv env(root.env(false));
  // Differs from the values taken above, so the result shows which source wins.
  ScopedEnv own(kivo::testing::EnvChanges{{"DISPLAY", ":9"}, {"LANG", "C"}});
  // Kept for the whole process, beside its environment: account_environment prefers these values
  // when it builds a child's variables.
  set_session_variables(taken);
  const Account tester = find_account(root.uid).value();
  const auto environment = account_environment(tester);
  // Undone before the checks, so later tests don't inherit the session.
  reset_session_variables();
  EXPECT_NE(std::find(environment.begin(), environment.end(), "DISPLAY=:0"), environment.end());
  EXPECT_NE(std::find(environment.begin(), environment.end(), "LANG=de_DE.UTF-8=x"), environment.end());
  EXPECT_EQ(std::find(environment.begin(), environment.end(), "DISPLAY=:9"), environment.end());
  // Never put into this process's own environment.
  EXPECT_EQ(read_env("DISPLAY").value, ":9");
}

// A child process schedules the removal of a folder holding a file of its own, then lives on
// until told to end: the folder must outlast it, and go once it has ended.
TEST(DeferredRemoval, TheFolderGoesOnlyOnceTheSchedulerHasEnded) {
  TempFolder temp;
  const fs::path folder = temp / "kivo";
  put(folder / "uninstall", "the running program");
  // The pipe tells the child when to end. No byte is ever sent: closing the write end is the
  // signal.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes its own copy of the write end first. Otherwise it, or a helper that it
  // starts, would hold the pipe open and the read below would not end. It leaves through _exit, so
  // the test folder's destructor does not run in the child and delete what is being watched.
  if (child == 0) {
    ::close(go[1]);
    const bool scheduled = static_cast<bool>(remove_folder_after_exit(folder));
    char byte;
    // Blocks until the parent closes its end, when read gives 0. A signal in between gives EINTR
    // and starts the read again.
    while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(scheduled ? 0 : 1);
  }
  ::close(go[0]);
  // Gives a removal that does not wait for its scheduler time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(fs::exists(folder / "uninstall")) << "removed while the scheduler still runs";
  ::close(go[1]);
  int status = 0;
  // Ends the child and collects it. Its exit code says whether the scheduling worked.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The removal is done by neither this process nor the child, so there is nothing to wait on and
  // the folder is polled for up to ten seconds.
  EXPECT_TRUE(kivo::testing::wait_until([&] { return !fs::exists(folder); }, std::chrono::seconds(10)));
  // The removal stops at the folder it was given and leaves the parent.
  EXPECT_TRUE(fs::exists(temp.path()));

  // When no helper can be started, the caller learns of it at once.
  ScopedFault fault(fail_nth(Op::spawn, 1, EAGAIN));
  EXPECT_EQ(remove_folder_after_exit(folder).error().code, EAGAIN);
}

}  // namespace
}  // namespace kivo::platform
