/*
 * Checks how the data, models and legacy account folders follow from the environment, and how
 * paths below the data folder are built, refused, created and removed. The resolver tests set or
 * unset every variable involved, so the machine's own settings cannot change a result. The folder
 * tests work in a temporary data folder instead. Injected faults stand in for errors of the file
 * system and end with their block, after which the same call is often repeated to show that it
 * recovers.
 */
#include "storage/data_dirs.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/fault.hpp"
#include "platform/os_error.hpp"
#include "storage_test_env.hpp"

namespace kivo::storage {
namespace {

namespace fs = std::filesystem;

using testing::DataDirTest;
using testing::ScopedEnv;
using testing::TempFolder;
using Env = std::map<std::string, std::optional<std::string>>;

// Every variable the resolvers look at, unset unless a case sets it.
Env only(Env set) {
  // nullopt and an empty string are different inputs here: an empty LOCALAPPDATA still counts as
  // set, while an unset one lets the next variable decide.
  Env env{{"KIVO_DATA_DIR", std::nullopt}, {"KIVO_MODELS_DIR", std::nullopt}, {"LOCALAPPDATA", std::nullopt},
          {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}};
  for (auto& [name, value] : set) env[name] = value;
  return env;
}

TEST(DataDirs, ResolveByTheirRules) {
  // Taken from the running program, because the last two cases fall back to the folder it lies in.
  const fs::path install = install_dir();
  struct Case {
    const char* what;
    Env env;
    fs::path data;
    fs::path models;
  };
  // The order shown is override, LOCALAPPDATA, absolute XDG_DATA_HOME, HOME with .local/share,
  // then the install folder. Byte 0xff never occurs in UTF-8, and 0xc3 needs a continuation byte
  // that "(" is not, so both overrides are passed over.
  const Case cases[] = {
      {"overrides win, taken as given", only({{"KIVO_DATA_DIR", " /x/d "}, {"KIVO_MODELS_DIR", "rel/m"}, {"LOCALAPPDATA", "/L"}}),
       " /x/d ", "rel/m"},
      {"empty overrides count as unset", only({{"KIVO_DATA_DIR", ""}, {"KIVO_MODELS_DIR", ""}, {"LOCALAPPDATA", "/L"}}),
       "/L/Velmora Labs/KIVO/Fieldkit/data", "/L/Velmora Labs/KIVO/models"},
      {"non-UTF-8 overrides count as unset", only({{"KIVO_DATA_DIR", "/x/\xff"}, {"KIVO_MODELS_DIR", "\xc3("}, {"LOCALAPPDATA", "/L"}}),
       "/L/Velmora Labs/KIVO/Fieldkit/data", "/L/Velmora Labs/KIVO/models"},
      {"empty LOCALAPPDATA still applies, relative", only({{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/X"}}),
       "Velmora Labs/KIVO/Fieldkit/data", "Velmora Labs/KIVO/models"},
      {"XDG_DATA_HOME without LOCALAPPDATA", only({{"XDG_DATA_HOME", "/X"}, {"HOME", "/h"}}),
       "/X/Velmora Labs/KIVO/Fieldkit/data", "/X/Velmora Labs/KIVO/models"},
      {"relative XDG_DATA_HOME is ignored", only({{"XDG_DATA_HOME", "x"}, {"HOME", "/h"}}),
       "/h/.local/share/Velmora Labs/KIVO/Fieldkit/data", "/h/.local/share/Velmora Labs/KIVO/models"},
      {"empty XDG_DATA_HOME is ignored", only({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}),
       "/h/.local/share/Velmora Labs/KIVO/Fieldkit/data", "/h/.local/share/Velmora Labs/KIVO/models"},
      {"empty HOME is no base", only({{"HOME", ""}}), install / "patients", install / "models"},
      {"no base at all", only({}), install / "patients", install / "models"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    // Compares the exact text. Comparing path objects would accept a doubled separator, as it goes
    // by components.
    EXPECT_EQ(data_dir().native(), c.data.native()) << c.what;
    EXPECT_EQ(models_dir().native(), c.models.native()) << c.what;
  }
}

// The base is chosen as for the other folders, LOCALAPPDATA before XDG_DATA_HOME, but there is no
// fallback to the install folder: with no base there is no legacy folder.
TEST(DataDirs, LegacyAccountDirUsesTheSameBase) {
  {
    ScopedEnv env(only({{"LOCALAPPDATA", "/L"}, {"XDG_DATA_HOME", "/X"}}));
    EXPECT_EQ(legacy_account_dir(), fs::path("/L/KIVO/patients"));
  }
  {
    ScopedEnv env(only({{"XDG_DATA_HOME", "/X"}}));
    EXPECT_EQ(legacy_account_dir(), fs::path("/X/KIVO/patients"));
  }
  {
    ScopedEnv env(only({}));
    EXPECT_EQ(legacy_account_dir(), std::nullopt);
  }
}

TEST(DataDirs, InstallDirIsTheProgramFolderElseTheFixedPath) {
  EXPECT_EQ(install_dir(), platform::current_exe_path().value().parent_path());
  // Makes the lookup of the program's own path fail, the one case in which the fixed path is used.
  platform::ScopedFault fault(platform::fail_nth(platform::Op::exe_path, 1, EACCES));
  EXPECT_EQ(install_dir(), fs::path("/opt/kivo"));
}

TEST(DataDirs, EnvironmentIsReadAtEveryCall) {
  ScopedEnv env(only({{"KIVO_DATA_DIR", "/first"}}));
  EXPECT_EQ(data_dir(), fs::path("/first"));
  // A resolver that kept its first answer would still return /first here.
  env.set("KIVO_DATA_DIR", "/second");
  EXPECT_EQ(data_dir(), fs::path("/second"));
}

class DataDirFolders : public DataDirTest {};

TEST_F(DataDirFolders, EnsureCreatesEveryFolderPrivateAndGoesOnAfterAFailure) {
  // Two levels that do not exist yet, so the data folder's parent has to be created as well.
  fs::path nested = root() / "deep" / "er";
  ScopedEnv env({{"KIVO_DATA_DIR", nested.string()}});
  {
    // One failing folder must not stop the ones after it.
    platform::ScopedFault fault([&](platform::Op op, const fs::path& path) {
      return op == platform::Op::mkdir && path == nested / "attachments" ? EACCES : 0;
    });
    ensure_data_dirs();
  }
  EXPECT_FALSE(fs::exists(nested / "attachments"));
  for (const char* name : {"avatars", "threads"}) {
    EXPECT_TRUE(fs::is_directory(nested / name)) << name;
    EXPECT_EQ(testing::mode_of(nested / name), 0700u) << name;
  }
  // The data folder itself must be private too, not just the folders inside it.
  EXPECT_EQ(testing::mode_of(nested), 0700u);
  // With the fault gone, a second call adds the missing folder and accepts those already there.
  ensure_data_dirs();
  EXPECT_TRUE(fs::is_directory(nested / "attachments"));
}

TEST_F(DataDirFolders, ThreadPathIsTheSameWhicheverAsks) {
  struct Case {
    std::string a, b, file;
  };
  // The smaller name by byte value comes first. "Zoe" precedes "adam" because capitals sort before
  // small letters, "ann" precedes "anna" as its prefix, and "Zo" followed by 0xc3 comes after
  // "Zoe". The arguments' order therefore cannot split one conversation over two files.
  const Case cases[] = {
      {"bob", "alice", "alice--bob.json"},   {"alice", "bob", "alice--bob.json"},
      {"anna", "ann", "ann--anna.json"},     {"Zoe", "adam", "Zoe--adam.json"},
      {"sam", "sam", "sam--sam.json"},       {"Zo\xc3\xab", "Zoe", "Zoe--Zo\xc3\xab.json"},
      // Names Windows accepts come out unchanged, odd as they are.
      {"O'Neil Jr.", "a b", "O'Neil Jr.--a b.json"},  {"x--y", "a\x7f", "a\x7f--x--y.json"},
  };
  for (const auto& c : cases) {
    auto path = thread_file_path(c.a, c.b);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, data() / "threads" / c.file) << c.a << " / " << c.b;
  }
}

TEST_F(DataDirFolders, UnsafeNamesAreRefused) {
  // The explicit length 3 keeps the zero byte inside the string; without it the name would end
  // after "a" and be valid.
  const std::string bad[] = {"", ".", "..", "a/b", "../x", "a\\b", std::string("a\0b", 3), "line\nbreak", "\x1f", "\xff"};
  for (const auto& name : bad) {
    // Tries the bad name in both positions beside a valid one, so checking just one argument is
    // not enough.
    for (auto [a, b] : {std::pair{name, std::string("bob")}, std::pair{std::string("bob"), name}}) {
      auto path = thread_file_path(a, b);
      ASSERT_FALSE(path) << "accepted " << *path;
      EXPECT_NE(path.error().find("invalid"), std::string::npos) << path.error();
    }
    auto record = secure_file_path(name);
    ASSERT_FALSE(record) << "accepted " << *record;
    EXPECT_NE(record.error().find("invalid"), std::string::npos);
  }
  // An ordinary name passes, so the refusals above do not come from refusing everything.
  EXPECT_EQ(secure_file_path("PAT-7").value(), data() / "PAT-7.json");
}

TEST_F(DataDirFolders, RemovePathIfExists) {
  testing::put(data() / "tree" / "a" / "b.txt", "x");
  testing::put(data() / "file.txt", "x");
  // Nothing to remove counts as success, so callers need not check first.
  EXPECT_TRUE(remove_path_if_exists(data() / "missing"));
  // A folder goes with everything below it.
  EXPECT_TRUE(remove_path_if_exists(data() / "tree"));
  EXPECT_FALSE(fs::exists(data() / "tree"));
  {
    // A path that cannot be examined is left alone and counts as done.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::stat, 1, EACCES));
    EXPECT_TRUE(remove_path_if_exists(data() / "file.txt"));
    EXPECT_TRUE(fs::exists(data() / "file.txt"));
  }
  {
    // A removal that was tried and failed is reported with the system's text. The file remains for
    // the next call, which succeeds without the fault.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::remove, 1, EBUSY));
    auto removed = remove_path_if_exists(data() / "file.txt");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), platform::os_error_text(EBUSY));
  }
  EXPECT_TRUE(remove_path_if_exists(data() / "file.txt"));
  EXPECT_FALSE(fs::exists(data() / "file.txt"));
}

TEST(DataDirs, SamePathComparesComponents) {
  // By the standard's rules a trailing separator adds an empty last component, so plain path
  // equality would tell these two apart.
  EXPECT_TRUE(same_path("/a/b", "/a//b/"));
  EXPECT_TRUE(same_path("a/b", "a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/b/c"));
  // An absolute and a relative path differ even when their names match.
  EXPECT_FALSE(same_path("/a/b", "a/b"));
}

}  // namespace
}  // namespace kivo::storage
