// The installer's key store under a test root: keys as folders, values in one JSON file per
// key, refused key paths, the errors by kind, and atomic sets through the fault seam.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/fault.hpp"
#include "platform/key_store.hpp"
#include "support/setup_support.hpp"

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;
using kivo::testing::mode_of;
using kivo::testing::put;
using kivo::testing::slurp;

// The order of the members matters. The environment is built from the root and must be undone
// before the root goes away, and members are destroyed in reverse order. Each test gets a fresh
// root, so no keys carry over from one to the next.
struct KeyStore : ::testing::Test {
  kivo::testing::TestSetupRoot root;
  kivo::testing::ScopedEnv env{root.env()};
  fs::path hklm = root / "var/lib/kivo/registry/HKLM";

  // Uses EXPECT because ASSERT needs a function returning void. The error text is only evaluated
  // when the check fails, since a successful result holds no error.
  RegistryKey make(std::string_view path) {
    auto key = create_registry_key(Hive::local_machine, path);
    EXPECT_TRUE(key) << key.error().text();
    return *key;
  }
};

TEST_F(KeyStore, KeysAreFoldersAndValuesOneJsonObject) {
  // Only the backslash separates keys. The comma and the spaces stay part of the folder names.
  const RegistryKey key = make("Software\\Velmora Labs, LLC\\KIVO Fieldkit");
  EXPECT_EQ(key.folder(), hklm / "Software/Velmora Labs, LLC/KIVO Fieldkit");
  ASSERT_TRUE(key.set("InstallDir", std::string("/opt/kivo/")));
  // The largest 32-bit value, which must come back from the JSON text neither negative nor
  // rounded.
  ASSERT_TRUE(key.set("EstimatedSize", std::uint32_t{4294967295u}));
  ASSERT_TRUE(key.set("NoModify", std::uint32_t{1}));
  // A set replaces a value of either type.
  ASSERT_TRUE(key.set("NoModify", std::string("yes")));
  // The names are sorted, although InstallDir was set first. NoModify appears once, as text,
  // because the second set replaced the number.
  EXPECT_EQ(slurp(key.folder() / "values.json"),
            "{\n  \"EstimatedSize\": 4294967295,\n  \"InstallDir\": \"/opt/kivo/\",\n  \"NoModify\": \"yes\"\n}\n");
  EXPECT_EQ(key.read_string("InstallDir").value(), "/opt/kivo/");
  EXPECT_EQ(key.read_dword("EstimatedSize").value(), 4294967295u);
  // Folders every account can read and only the owner write, even under a narrow umask.
  const mode_t old_mask = ::umask(077);
  // With this umask a plain create would give folders 0700 and files 0600. The modes checked below
  // therefore have to be set explicitly, on the folder in between as well.
  const RegistryKey other = make("Software\\Other\\Deep");
  ASSERT_TRUE(other.set("x", std::uint32_t{0}));
  ::umask(old_mask);
  for (const fs::path& path : {hklm / "Software/Other", hklm / "Software/Other/Deep"}) EXPECT_EQ(mode_of(path), 0755u);
  EXPECT_EQ(mode_of(other.folder() / "values.json"), 0644u);
  // Nothing but the values file is left in a key's folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(key.folder()), fs::directory_iterator()), 1);
}

TEST_F(KeyStore, ReadsTellTheKindOfFailure) {
  const RegistryKey key = make("App");
  struct Case {
    std::string name;
    std::string values_json;  // empty: no values file
    std::string value;
    bool want_string;
    int error;
  };
  // Three kinds of failure are kept apart: ENOENT when the value or the file is absent, EINVAL
  // when the value has the other of the two types, and EBADMSG when the file or value is nothing
  // the store can hold. The number 4294967296 is one above the 32-bit range, so it is bad data,
  // not a wrong type.
  const std::vector<Case> cases = {
      {"a key without values", "", "Name", true, ENOENT},
      {"a missing value", R"({"Other":"x"})", "Name", true, ENOENT},
      {"a number read as text", R"({"Name":5})", "Name", true, EINVAL},
      {"text read as a number", R"({"Name":"5"})", "Name", false, EINVAL},
      {"a number above 32 bits", R"({"Name":4294967296})", "Name", false, EBADMSG},
      {"a negative number", R"({"Name":-1})", "Name", false, EBADMSG},
      {"a fraction", R"({"Name":1.5})", "Name", false, EBADMSG},
      {"another JSON kind", R"({"Name":[1]})", "Name", true, EBADMSG},
      {"not JSON", "{\"Name\":", "Name", true, EBADMSG},
      {"not an object", R"(["Name"])", "Name", true, EBADMSG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. It does nothing when there is no file, as in the first
    // round.
    fs::remove(key.folder() / "values.json");
    if (!c.values_json.empty()) put(key.folder() / "values.json", c.values_json);
    const int error = c.want_string ? key.read_string(c.value).error().code : key.read_dword(c.value).error().code;
    EXPECT_EQ(error, c.error);
  }
  // A set on an unreadable file keeps it as it is.
  put(key.folder() / "values.json", "{\"Name\":");
  // A set reads the present values first, to keep the others. If they cannot be parsed it fails,
  // because writing a new file would lose them.
  EXPECT_EQ(key.set("Name", std::string("x")).error().code, EBADMSG);
  EXPECT_EQ(slurp(key.folder() / "values.json"), "{\"Name\":");
}

TEST_F(KeyStore, AValuesFileAnotherAccountCouldHaveWrittenIsNotTrusted) {
  const RegistryKey key = make("App");
  put(root / "elsewhere.json", R"({"UninstallString":"/bin/evil"})");
  // The link's target has an acceptable mode and valid JSON, so the refusal can only come from the
  // link itself.
  fs::permissions(root / "elsewhere.json", fs::perms(0644));
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a link", [&] { fs::create_symlink(root / "elsewhere.json", key.folder() / "values.json"); }},
      {"group-writable", [&] {
         put(key.folder() / "values.json", R"({"UninstallString":"/bin/evil"})");
         // Set after the file is written, because a usual umask would have taken the group's write
         // bit away at creation.
         fs::permissions(key.folder() / "values.json", fs::perms(0664));
       }},
      {"writable by everyone", [&] {
         put(key.folder() / "values.json", R"({"UninstallString":"/bin/evil"})");
         // Here the group may only read and everyone else may write, so this case fails on the
         // last digit alone.
         fs::permissions(key.folder() / "values.json", fs::perms(0646));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a link leaves its target in place, so elsewhere.json outlives the first case.
    fs::remove(key.folder() / "values.json");
    c.plant();
    // A refused file gives the same error as a damaged one, although its JSON is valid.
    EXPECT_EQ(key.read_string("UninstallString").error().code, EBADMSG);
  }
}

TEST_F(KeyStore, KeyPathsStayInsideTheirHive) {
  // The refused paths have an empty part (at the start, in the middle or at the end), a part that
  // is exactly one or two dots, a slash or a NUL. The explicit length of 3 keeps the NUL in the
  // view.
  for (std::string_view path : std::vector<std::string_view>{"", "a\\\\b", "a\\", "\\a", ".", "a\\.\\b", "..", "a\\..\\..\\b", "a/b", "a\\b/..",
                                std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(std::string(path));
    EXPECT_EQ(create_registry_key(Hive::local_machine, path).error().code, EINVAL);
    EXPECT_EQ(open_registry_key(Hive::local_machine, path).error().code, EINVAL);
    EXPECT_EQ(delete_registry_tree(Hive::local_machine, path).error().code, EINVAL);
  }
  // Every refusal comes before any folder is made: not even the top of the store exists yet.
  EXPECT_FALSE(fs::exists(root / "var"));
  // Names of any other kind are folder names as they stand.
  EXPECT_EQ(make("a b\\...\\.x\\c:d").folder(), hklm / "a b/.../.x/c:d");
}

TEST_F(KeyStore, TheUserHiveIsTheInvokingAccounts) {
  // The user hive has one folder per account, named by the number in PKEXEC_UID, here 4242. The
  // other variables of the fixture stay in force.
  kivo::testing::ScopedEnv invoker(kivo::testing::EnvChanges{{"PKEXEC_UID", "4242"}});
  auto key = create_registry_key(Hive::current_user, "Software\\App");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->folder(), root / "var/lib/kivo/registry/HKCU/4242/Software/App");
}

TEST_F(KeyStore, OpenAndDeleteTree) {
  // Opening does not create a missing key, so the A\B made below is new.
  EXPECT_EQ(open_registry_key(Hive::local_machine, "A\\B").error().code, ENOENT);
  ASSERT_TRUE(make("A\\B\\C").set("v", std::string("1")));
  ASSERT_TRUE(make("A\\D").set("v", std::string("2")));
  auto opened = open_registry_key(Hive::local_machine, "A\\B");
  ASSERT_TRUE(opened);
  // A\B exists only as the parent of A\B\C and has no values file. It opens, but reading from it
  // gives ENOENT.
  EXPECT_EQ(opened->read("v").error().code, ENOENT);
  ASSERT_TRUE(delete_registry_tree(Hive::local_machine, "A\\B"));
  EXPECT_FALSE(fs::exists(hklm / "A/B"));
  EXPECT_EQ(open_registry_key(Hive::local_machine, "A\\B\\C").error().code, ENOENT);
  // Deleting a tree that is already gone is an error, so a caller can tell it from a deletion that
  // took place.
  EXPECT_EQ(delete_registry_tree(Hive::local_machine, "A\\B").error().code, ENOENT);
  // The sibling stays.
  EXPECT_EQ(open_registry_key(Hive::local_machine, "A\\D")->read_string("v").value(), "2");
  // A file where a key would be is no key.
  put(hklm / "F", "");
  EXPECT_EQ(open_registry_key(Hive::local_machine, "F").error().code, ENOTDIR);
  EXPECT_EQ(create_registry_key(Hive::local_machine, "F\\G").error().code, ENOTDIR);
}

TEST_F(KeyStore, AFailingSetLeavesEveryEarlierValue) {
  const RegistryKey key = make("App");
  ASSERT_TRUE(key.set("First", std::string("one")));
  ASSERT_TRUE(key.set("Second", std::uint32_t{2}));
  const std::string before = slurp(key.folder() / "values.json");
  // These are the steps up to and including the rename. A failure in each must leave the old file
  // unchanged to the byte and no temporary file beside it.
  for (Op op : {Op::create, Op::write, Op::fsync, Op::rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    ScopedFault fault(fail_nth(op, 1, EIO));
    EXPECT_EQ(key.set("Second", std::uint32_t{3}).error().code, EIO);
    EXPECT_EQ(slurp(key.folder() / "values.json"), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(key.folder()), fs::directory_iterator()), 1);
  }
  // A failing folder flush comes after the rename: the value is set.
  {
    ScopedFault fault(fail_nth(Op::fsync_dir, 1, EIO));
    // The set reports success, and the read below, made after the fault has ended, finds 3.
    EXPECT_TRUE(key.set("Second", std::uint32_t{3}));
  }
  EXPECT_EQ(key.read_dword("Second").value(), 3u);
  // The value exists, but its file cannot be opened. The system's own error is passed on, so a
  // denied read is not taken for a missing value or bad data.
  ScopedFault fault(fail_nth(Op::open_read, 1, EACCES));
  EXPECT_EQ(key.read("First").error().code, EACCES);
}

TEST_F(KeyStore, AnUnusableTestRootIsNeverTheRealSystem) {
  kivo::testing::ScopedEnv bad(kivo::testing::EnvChanges{{"KIVO_SETUP_ROOT", "relative/root"}});
  // A relative root is refused for creating and for opening alike, with no fallback to another
  // location.
  EXPECT_EQ(create_registry_key(Hive::local_machine, "App").error().code, EINVAL);
  EXPECT_EQ(open_registry_key(Hive::local_machine, "App").error().code, EINVAL);
}

TEST(Hives, NamesBothWays) {
  EXPECT_EQ(hive_name(Hive::local_machine), "HKLM");
  EXPECT_EQ(hive_name(Hive::current_user), "HKCU");
  EXPECT_EQ(parse_hive("HKLM"), Hive::local_machine);
  EXPECT_EQ(parse_hive("HKCU"), Hive::current_user);
  // Parsing accepts exactly the two short names: lower case and the long form both give nullopt.
  EXPECT_EQ(parse_hive("hklm"), std::nullopt);
  EXPECT_EQ(parse_hive("HKEY_LOCAL_MACHINE"), std::nullopt);
}

}  // namespace
}  // namespace kivo::platform
