// The installation's keys written into a test root's key store: every value, what an earlier
// installation leaves, and a failure part way through.
#include <algorithm>

#include <gtest/gtest.h>

#include "installer/install_registry.hpp"
#include "platform/clock.hpp"
#include "platform/fault.hpp"
#include "platform/key_store.hpp"
#include "support/setup_support.hpp"

namespace kivo::installer {
namespace {

namespace fs = std::filesystem;
using platform::Hive;
using platform::RegistryValue;
using kivo::testing::slurp;

// Has write_install_registry write an application key and an uninstall entry into a key store kept
// as files under the test root, then reads them back through the platform's registry calls. The
// application key is written first, and a log line follows each finished key. Every value is saved
// by replacing a file, so failing a chosen rename stops the run at an exact value. The fixed clock
// makes the log text comparable.
constexpr std::string_view kApp = "Software\\Velmora Labs, LLC\\KIVO Fieldkit";
constexpr std::string_view kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KIVO Fieldkit";

// Members build on one another in order: env needs root, and the log is opened once both env and
// the fixed clock are in place.
struct InstallRegistry : ::testing::Test {
  kivo::testing::TestSetupRoot root;
  kivo::testing::ScopedEnv env{root.env()};
  platform::ScopedClock clock{[] { return platform::SystemTime(std::chrono::seconds(1709251199)); }};
  fs::path install = root / "opt/kivo";
  fs::path data = root / "home/ana/.local/share/Velmora Labs/KIVO/Fieldkit/data";
  InstallLog log = open_install_log();

  // Turns a key that can't be opened or a value that can't be read into text, so a failed
  // comparison shows the reason.
  std::string text(std::string_view key, std::string_view name) {
    auto opened = platform::open_registry_key(Hive::local_machine, key);
    if (!opened) return "no key: " + opened.error().text();
    auto value = opened->read_string(name);
    return value ? *value : "error: " + value.error().text();
  }
  // Takes the results unchecked, so it is meant for keys and values that a successful write has
  // just put there.
  std::uint32_t dword(std::string_view key, std::string_view name) {
    return platform::open_registry_key(Hive::local_machine, key).value().read_dword(name).value();
  }
};

TEST_F(InstallRegistry, WritesBothKeys) {
  ASSERT_TRUE(write_install_registry(install, data, 7, log));
  const std::string folder = install.string();
  // InstallDir ends with a slash while InstallLocation below has none; the two forms are separate
  // expectations.
  EXPECT_EQ(text(kApp, "InstallDir"), folder + "/");
  EXPECT_EQ(text(kApp, "AccountDataDir"), data.string());
  EXPECT_EQ(text(kUninstall, "DisplayName"), "KIVO Fieldkit");
  EXPECT_EQ(text(kUninstall, "Publisher"), "Velmora Labs, LLC");
  EXPECT_EQ(text(kUninstall, "DisplayVersion"), "1.2.22");
  EXPECT_EQ(text(kUninstall, "InstallLocation"), folder);
  // The quotes keep the program one argument even if the folder has spaces in it.
  EXPECT_EQ(text(kUninstall, "UninstallString"), "\"" + folder + "/uninstall\" --uninstall");
  EXPECT_EQ(text(kUninstall, "DisplayIcon"), folder + "/resources/icon.ico");
  EXPECT_EQ(dword(kUninstall, "NoModify"), 1u);
  EXPECT_EQ(dword(kUninstall, "NoRepair"), 1u);
  // The size is stored as handed in, without conversion.
  EXPECT_EQ(dword(kUninstall, "EstimatedSize"), 7u);
  EXPECT_EQ(slurp(log.path),
            "[2024-02-29 23:59:59] [INFO] Wrote HKLM\\Software\\Velmora Labs, LLC\\KIVO Fieldkit\n"
            "[2024-02-29 23:59:59] [INFO] Wrote HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KIVO "
            "Fieldkit\n");
  // Checks the stored file byte for byte: names in alphabetical order, two blanks of indent and a
  // newline at the end.
  EXPECT_EQ(slurp(root / "var/lib/kivo/registry/HKLM/Software/Velmora Labs, LLC/KIVO Fieldkit/values.json"),
            "{\n  \"AccountDataDir\": \"" + data.string() + "\",\n  \"InstallDir\": \"" + folder + "/\"\n}\n");
}

// Starts from keys that already hold values. Those the installer writes must change, while Channel
// and HelpLink, which it does not write, must survive.
TEST_F(InstallRegistry, AnEarlierInstallationsValuesAreReplacedAndOthersStay) {
  {
    auto app = platform::create_registry_key(Hive::local_machine, kApp).value();
    ASSERT_TRUE(app.set("InstallDir", std::string("/old/")));
    ASSERT_TRUE(app.set("Channel", std::string("field")));
    auto entry = platform::create_registry_key(Hive::local_machine, kUninstall).value();
    ASSERT_TRUE(entry.set("DisplayVersion", std::string("1.1.0")));
    ASSERT_TRUE(entry.set("EstimatedSize", std::uint32_t{99}));
    ASSERT_TRUE(entry.set("HelpLink", std::string("by hand")));
  }
  // 4294967295 is the largest value a 32-bit number holds, so it must come back whole.
  ASSERT_TRUE(write_install_registry(install, data, 4294967295u, log));
  EXPECT_EQ(text(kApp, "InstallDir"), install.string() + "/");
  EXPECT_EQ(text(kApp, "Channel"), "field");
  EXPECT_EQ(text(kUninstall, "DisplayVersion"), "1.2.22");
  EXPECT_EQ(dword(kUninstall, "EstimatedSize"), 4294967295u);
  EXPECT_EQ(text(kUninstall, "HelpLink"), "by hand");
}

// There is no rollback: values written before the failure stay, and nothing after it is tried.
TEST_F(InstallRegistry, AFailureStopsAtOnceAndKeepsWhatWasWritten) {
  struct Case {
    std::string name;
    platform::FaultHook hook;
    std::vector<std::string> app;        // values of the application key afterwards
    std::vector<std::string> uninstall;  // values of the uninstall key afterwards; "none": no key
    // One line per finished key, so 1 means that the application key was completed and the
    // uninstall key was not.
    std::size_t log_lines;
  };
  // A full run makes eleven replaces, two for the application key and nine for the uninstall key.
  // Failing the third therefore leaves an uninstall key without values, and failing the eleventh
  // lacks only EstimatedSize.
  const std::vector<Case> cases = {
      {"the third replace", platform::fail_nth(platform::Op::rename, 3, EIO), {"AccountDataDir", "InstallDir"}, {}, 1},
      {"the first replace", platform::fail_nth(platform::Op::rename, 1, EIO), {}, {"none"}, 0},
      {"the last replace", platform::fail_nth(platform::Op::rename, 11, EIO), {"AccountDataDir", "InstallDir"},
       {"DisplayIcon", "DisplayName", "DisplayVersion", "InstallLocation", "NoModify", "NoRepair", "Publisher",
        "UninstallString"},
       1},
      {"making the uninstall key",
       [](platform::Op op, const fs::path& path) { return op == platform::Op::mkdir && path.filename() == "Uninstall" ? EIO : 0; },
       {"AccountDataDir", "InstallDir"}, {"none"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::delete_registry_tree(Hive::local_machine, "Software");
    // Opening empties the temporary log, so the lines counted below belong to this case alone.
    InstallLog fresh = open_install_log();
    Result<void, platform::OsError> written;
    {
      // The fault ends with this scope, so reading the keys back is not disturbed.
      platform::ScopedFault fault(c.hook);
      written = write_install_registry(install, data, 7, fresh);
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "Input/output error (os error 5)");
    auto names = [](std::string_view key) {
      std::vector<std::string> found;
      auto opened = platform::open_registry_key(Hive::local_machine, key);
      // Tells a key that was never made from one that exists without values, which gives an empty
      // list.
      if (!opened) return std::vector<std::string>{"none"};
      const fs::path values = opened->folder() / "values.json";
      // Alphabetical, like the expected lists, because the vectors are compared in order.
      for (std::string name : {"AccountDataDir", "DisplayIcon", "DisplayName", "DisplayVersion", "EstimatedSize",
                               "InstallDir", "InstallLocation", "NoModify", "NoRepair", "Publisher", "UninstallString"}) {
        // A key whose first value failed has no values.json yet, so the file is looked for before
        // reading.
        if (fs::exists(values) && opened->read(name)) found.push_back(name);
      }
      return found;
    };
    EXPECT_EQ(names(kApp), c.app);
    EXPECT_EQ(names(kUninstall), c.uninstall);
    const std::string lines = slurp(fresh.path);
    EXPECT_EQ(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')), c.log_lines);
  }
}

}  // namespace
}  // namespace kivo::installer
