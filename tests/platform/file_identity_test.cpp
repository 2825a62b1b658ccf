/*
 * Checks that listing a folder through a name filter gives each kept entry the identity that a
 * single lookup of its path gives. A helper turns a listing into a map sorted by name, so the
 * order in which the file system returns entries does not matter. Faults injected for a limited
 * scope make one stat or the whole listing fail. The first costs only that entry its identity, the
 * second fails the call.
 */
#include "platform/file_identity.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>

#include "platform/fault.hpp"
#include "support/test_support.hpp"

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;
using kivo::testing::TempFolder;

bool wanted(std::string_view name) { return name.starts_with("PAT-"); }

// One listing's entries by name: "link", "missing" or the identity's size.
std::map<std::string, std::string> listed(const fs::path& folder) {
  std::map<std::string, std::string> seen;
  const auto entries = list_directory_identities(folder, &wanted);
  for (const NamedIdentity& entry : entries.value()) {
    // The missing identity is tested first because the other two branches dereference it. A link
    // is told apart before the size is used.
    seen[entry.name] = !entry.identity        ? "missing"
                       : entry.identity->is_link ? "link"
                                                 : std::to_string(entry.identity->size);
  }
  return seen;
}

TEST(DirectoryIdentities, EachWantedEntryComesWithTheIdentityFileIdentityGives) {
  TempFolder temp;
  std::ofstream(temp.path() / "PAT-a.json") << "abc";
  std::ofstream(temp.path() / "PAT-b.json") << "hello";
  std::ofstream(temp.path() / "notes.json") << "left out";
  // The link points at a wanted file of 3 bytes, so a listing that followed links would show "3"
  // here instead of "link".
  fs::create_symlink(temp.path() / "PAT-a.json", temp.path() / "PAT-link.json");
  EXPECT_EQ(listed(temp.path()),
            (std::map<std::string, std::string>{{"PAT-a.json", "3"}, {"PAT-b.json", "5"}, {"PAT-link.json", "link"}}));
  const auto entries = list_directory_identities(temp.path(), &wanted);
  for (const NamedIdentity& entry : entries.value()) {
    EXPECT_EQ(entry.identity, file_identity(temp.path() / entry.name).value()) << entry.name;
  }
}

TEST(DirectoryIdentities, AFailedStatLeavesTheEntryWithoutIdentityAndAFailedListingFails) {
  TempFolder temp;
  std::ofstream(temp.path() / "PAT-a.json") << "abc";
  std::ofstream(temp.path() / "PAT-b.json") << "hello";
  {
    ScopedFault fault([&](Op op, const fs::path& path) {
      // Only one path fails, with the error a file gives when it vanishes between the listing and
      // its stat. The other entry must still get its size.
      return op == Op::stat && path == temp.path() / "PAT-b.json" ? ENOENT : 0;
    });
    EXPECT_EQ(listed(temp.path()), (std::map<std::string, std::string>{{"PAT-a.json", "3"}, {"PAT-b.json", "missing"}}));
  }
  {
    ScopedFault fault(fail_nth(Op::list_dir, 1, EACCES));
    auto failed = list_directory_identities(temp.path(), &wanted);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, EACCES);
  }
  // Both faults are out of scope here, so this failure comes from the folder that really does not
  // exist.
  EXPECT_FALSE(list_directory_identities(temp.path() / "absent", &wanted));
}

}  // namespace
}  // namespace kivo::platform
