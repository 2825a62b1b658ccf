/*
 * Builds directory trees in a temporary folder, runs secure_legacy_storage on them and checks what
 * it leaves behind. A run has two stages: entries of the older root are moved into data(), then
 * plain chat, activity, thread and attachment files found there are sealed in place. The returned
 * count is the sum of both stages, so a repeated run with nothing left to do gives 0. Environment
 * and key have to be in place before the call, which the fixture takes care of. Failures come back
 * as values whose texts are compared, while skipped links and damaged files show up in the
 * captured log.
 */
#include "storage/legacy_migration.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "storage/data_dirs.hpp"
#include "storage/install_key.hpp"
#include "storage/record_store.hpp"
#include "storage_test_env.hpp"

namespace kivo::storage {
namespace {

namespace fs = std::filesystem;

using testing::put;
using testing::slurp;

// The per-user layout without overrides: data under XDG_DATA_HOME, the older account folder
// beside it. The second root (the installation folder's patients) does not exist here.
class Migration : public ::testing::Test {
 protected:
  Migration()
      : env_({{"KIVO_DATA_DIR", std::nullopt},
              {"KIVO_MODELS_DIR", std::nullopt},
              {"LOCALAPPDATA", std::nullopt},
              {"XDG_DATA_HOME", temp_.path().string()}}) {}

  // The two folders sit in separate trees under the temporary folder, so a test can clear one side
  // without touching the other.
  fs::path data() const { return temp_.path() / "Velmora Labs" / "KIVO" / "Fieldkit" / "data"; }
  fs::path root() const { return temp_.path() / "KIVO" / "patients"; }

  // Has to stay declared ahead of env_, whose initializer reads temp_.path(). Destruction runs in
  // reverse, so the environment is restored before the folder goes away.
  testing::TempFolder temp_;
  testing::ScopedEnv env_;
  ScopedKeyCell key_{testing::key_of('k')};
};

// The log line counts moves alone, 3 here, while the result adds the two sealed threads to reach
// 5. The roster is moved but stays plain, which is why its bytes are compared directly and the
// thread goes through decrypt_magic_payload.
TEST_F(Migration, MovesALegacyRootLeavingTheOldLaunchFilesBehind) {
  put(root() / "_roster.json", "[]");
  put(root() / "threads" / "a--b.json", "[1]");
  put(root() / "threads" / "c--d.json", "[2]");
  put(root() / ".sidecar_token", "old");
  put(root() / "KIVO_INSTALL.LOG", "old");
  log::Capture capture;
  auto count = secure_legacy_storage();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 5u) << "three moved, then the two plain thread files sealed";
  EXPECT_TRUE(capture.contains(log::Level::info, "Migrated 3 persistent files from " + root().string() +
                                                     " to product-scoped " + data().string()));
  EXPECT_EQ(slurp(data() / "_roster.json"), "[]");
  EXPECT_EQ(decrypt_magic_payload(slurp(data() / "threads" / "a--b.json")), "[1]");
  EXPECT_TRUE(fs::exists(root() / ".sidecar_token"));
  EXPECT_TRUE(fs::exists(root() / "KIVO_INSTALL.LOG"));
  EXPECT_FALSE(fs::exists(data() / ".sidecar_token"));
  // The legacy subfolder is removed once its contents have moved, whereas root() itself stays with
  // the two launch files in it.
  EXPECT_FALSE(fs::exists(root() / "threads"));
  EXPECT_TRUE(fs::is_directory(root()));

  // The same capture covers both runs. The first one logged 3, so the line with 0 can only come
  // from this second run, which still finds root() but nothing in it to move.
  auto again = secure_legacy_storage();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);
  EXPECT_TRUE(capture.contains(log::Level::info, "Migrated 0 persistent files from "));
}

// The presence of the variable is enough to leave the roster where it is. Sealing still works on
// data(), so the count of 1 is the chat file.
TEST_F(Migration, AnOverriddenDataDirectoryIsNeverFedFromLegacyRoots) {
  testing::ScopedEnv empty_override({{"KIVO_DATA_DIR", std::string()}});  // present, even empty
  put(root() / "_roster.json", "[]");
  put(data() / "_chat.json", "[]");
  auto count = secure_legacy_storage();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1u);
  EXPECT_TRUE(fs::exists(root() / "_roster.json"));
  EXPECT_TRUE(has_marker(slurp(data() / "_chat.json")));
}

// A clash stops the run so nothing of either side is lost; what moved before stays moved.
TEST_F(Migration, ClashesStopWithoutOverwriting) {
  // The files and folders are created first, then the run must fail with exactly this message.
  // Entries under root() are the legacy side and entries under data() the current one.
  struct Case {
    const char* what;
    std::vector<std::pair<fs::path, std::string>> files;
    std::vector<fs::path> folders;
    std::string message;
  };
  // The first case depends on _activity.json being handled before _roster.json, so that one move
  // has succeeded when the clash comes. A legacy file meeting a folder gives the same message as
  // file over file; a legacy folder meeting a file has its own wording.
  const Case cases[] = {
      {"file over file",
       {{root() / "_activity.json", "[]"}, {root() / "_roster.json", "[\"legacy\"]"}, {data() / "_roster.json", "[\"current\"]"}},
       {},
       "Refusing to overwrite account-scoped data " + (data() / "_roster.json").string() + " while migrating " +
           (root() / "_roster.json").string()},
      {"folder over file",
       {{root() / "threads" / "x.json", "[]"}, {data() / "threads", "not a folder"}},
       {},
       "Refusing to replace account-scoped file " + (data() / "threads").string() + " with legacy directory " +
           (root() / "threads").string()},
      {"file over folder",
       {{root() / "avatars", "a file"}},
       {data() / "avatars"},
       "Refusing to overwrite account-scoped data " + (data() / "avatars").string() + " while migrating " +
           (root() / "avatars").string()},
  };
  for (const auto& c : cases) {
    // Both sides are cleared because a clash leaves its files in place: the two rosters of the
    // first case would still clash during the second.
    fs::remove_all(temp_.path() / "KIVO");
    fs::remove_all(data());
    for (const auto& [path, bytes] : c.files) put(path, bytes);
    for (const auto& folder : c.folders) fs::create_directories(folder);
    auto count = secure_legacy_storage();
    ASSERT_FALSE(count) << c.what;
    EXPECT_EQ(count.error(), c.message) << c.what;
    for (const auto& [path, bytes] : c.files) {
      // This file is looked up at its new place. Its bytes are still plain although activity files
      // do get sealed, because the run ended before the sealing stage.
      if (path.filename() == "_activity.json") {
        EXPECT_EQ(slurp(data() / "_activity.json"), bytes) << c.what << ": moved before the clash";
      } else {
        EXPECT_EQ(slurp(path), bytes) << c.what << ": " << path;
      }
    }
  }
}

// Covers links to a file and to a folder, on the legacy side as well as inside attachments. The
// count of 1 is real.json being moved; sub is not among the sealed places, so nothing is added for
// it.
TEST_F(Migration, LinksAreNeverFollowedMovedOrSealed) {
  put(temp_.path() / "outside" / "plain.bin", "plain");
  put(root() / "sub" / "real.json", "[]");
  fs::create_symlink(temp_.path() / "outside" / "plain.bin", root() / "sub" / "link");
  fs::create_symlink(temp_.path() / "outside", root() / "toplink");
  fs::create_directories(data() / "attachments");
  fs::create_symlink(temp_.path() / "outside" / "plain.bin", data() / "attachments" / "link.bin");
  fs::create_symlink(temp_.path() / "outside", data() / "attachments" / "linked-folder");
  log::Capture capture;
  auto count = secure_legacy_storage();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1u);
  // is_symlink looks at the link itself and not at its target, so this shows that the link is
  // still in the legacy tree.
  for (const auto& link : {root() / "sub" / "link", root() / "toplink"}) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_TRUE(capture.contains(log::Level::warn, "Skipping legacy data symlink during account migration: " + link.string()));
  }
  // The skipped link keeps sub from being empty, so removing the folder fails. That is logged as a
  // warning and the run still succeeds.
  EXPECT_TRUE(capture.contains(log::Level::warn, "Legacy directory " + (root() / "sub").string() +
                                                     " remains after migration: Directory not empty (os error 39)"));
  EXPECT_TRUE(fs::exists(data() / "sub" / "real.json"));
  // Several links lead to this file, one of them from attachments, where a plain file would be
  // sealed. Unchanged bytes show that nothing was written through a link.
  EXPECT_EQ(slurp(temp_.path() / "outside" / "plain.bin"), "plain");
  EXPECT_TRUE(fs::is_symlink(data() / "attachments" / "link.bin"));
}

TEST_F(Migration, SealsPlainPrivateFilesAndAttachmentsOnlyOnce) {
  put(data() / "_chat.json", "[]");
  put(data() / "_activity.json", "[{\"who\":\"x\"}]");
  put(data() / "threads" / "a--b.json", "[]");
  put(data() / "threads" / "nested" / "skip.json", "not json, never looked at");
  put(data() / "attachments" / "PAT-1" / "scans" / "deep.bin", "plain");
  // Already sealed files are neither opened nor counted, whatever follows the marker.
  const std::string marked_garbage = std::string(kMarker) + std::string(40, 'g');
  put(data() / "attachments" / "sealed.bin", marked_garbage);
  put(data() / "threads" / "sealed.json", marked_garbage);
  // The counter is read beforehand and compared after the run, so attempts made by earlier tests
  // do not matter.
  const std::uint64_t opened_before = open_attempts();
  auto count = secure_legacy_storage();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 4u);
  EXPECT_EQ(open_attempts(), opened_before);
  EXPECT_TRUE(has_marker(slurp(data() / "_chat.json")));
  EXPECT_TRUE(has_marker(slurp(data() / "_activity.json")));
  EXPECT_TRUE(has_marker(slurp(data() / "threads" / "a--b.json")));
  EXPECT_EQ(decrypt_magic_payload(slurp(data() / "attachments" / "PAT-1" / "scans" / "deep.bin")), "plain");
  EXPECT_EQ(slurp(data() / "attachments" / "sealed.bin"), marked_garbage);
  EXPECT_EQ(slurp(data() / "threads" / "nested" / "skip.json"), "not json, never looked at");

  auto again = secure_legacy_storage();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);
}

// A sealed file whose marker alone was damaged is not legacy plain data: the run leaves it
// byte for byte, names it in a warning, counts nothing for it and goes on to seal the rest.
TEST_F(Migration, ADamagedMarkerIsLeftAsItIsAndDoesNotStopTheStart) {
  const fs::path attachment = data() / "attachments" / "PAT-1" / "scan.bin";
  const fs::path thread = data() / "threads" / "a--b.json";
  const fs::path chat = data() / "_chat.json";
  std::vector<std::pair<fs::path, std::string>> damaged;
  for (const auto& [path, plain] : {std::pair{attachment, std::string("image bytes")}, std::pair{thread, std::string("[1]")},
                                    std::pair{chat, std::string("[2]")}}) {
    // Encrypts with the fixture's key, so the payload behind the marker is intact and the marker
    // is the sole damaged part.
    std::string marked = std::string(kMarker) + encrypt_payload(plain).value();
    // Flipping the lowest bit of the fourth byte is enough to stop the marker from matching. The
    // index has to stay within kMarker, or the payload would be damaged instead.
    marked[3] = static_cast<char>(marked[3] ^ 0x01);
    put(path, marked);
    damaged.emplace_back(path, marked);
  }
  put(data() / "attachments" / "PAT-1" / "plain.bin", "plain");
  for (int launch = 0; launch < 2; ++launch) {
    // A fresh capture per launch means the second run has to give the warnings again and cannot
    // pass on those of the first.
    log::Capture capture;
    auto count = secure_legacy_storage();
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, launch == 0 ? 1u : 0u) << "only the plain attachment is sealed, once";
    for (const auto& [path, bytes] : damaged) {
      EXPECT_EQ(slurp(path), bytes) << path;
      EXPECT_TRUE(capture.contains(log::Level::warn, "Sealed file " + path.string() + " has a damaged marker; left as it is"))
          << path;
    }
  }
  EXPECT_EQ(decrypt_magic_payload(slurp(data() / "attachments" / "PAT-1" / "plain.bin")), "plain");
  // Reading is stricter than migrating: the damaged file gives an error instead of having its
  // bytes returned as if they were plain data.
  auto read = read_bytes_secure(attachment);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Failed to decrypt " + attachment.string());
}

// Thread content is parsed before anything is written back, so invalid JSON ends the run with the
// file unchanged. The error is matched by its beginning because the parser's own detail may
// follow.
TEST_F(Migration, FirstSealingFailureEndsTheRun) {
  put(data() / "threads" / "bad.json", "{not json");
  auto count = secure_legacy_storage();
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().starts_with("Failed to parse legacy JSON from " + (data() / "threads" / "bad.json").string()));
  EXPECT_EQ(slurp(data() / "threads" / "bad.json"), "{not json");
}

TEST_F(Migration, WithoutTheKeyOnlyAnAlreadySealedDirectorySucceeds) {
  // Replaces the fixture's key with none until the end of this test.
  ScopedKeyCell unavailable(std::nullopt);
  // An empty folder gives the run nothing to seal, so the absent key does not matter and the
  // result is 0. The plain chat file added below is what makes the key necessary.
  fs::create_directories(data() / "threads");
  auto nothing = secure_legacy_storage();
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(*nothing, 0u);

  put(data() / "_chat.json", "[]");
  auto count = secure_legacy_storage();
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().starts_with("Refusing to return legacy plaintext from ")) << count.error();
  EXPECT_EQ(slurp(data() / "_chat.json"), "[]");
}

TEST_F(Migration, PlatformFailuresGiveTheirMessages) {
  // The fault is chosen by operation and path together; message is the text expected in front of
  // the system error.
  struct Case {
    platform::Op op;
    fs::path where;
    std::string message;
  };
  // The cases follow the order of a run: create the target, scan and move, then threads, then
  // attachments. The rename case is matched by its destination. Sealed files still have to be
  // opened to find their marker, hence the open_read case.
  const Case cases[] = {
      {platform::Op::mkdir, data(), "Failed to create account-scoped data directory " + data().string() + ": "},
      {platform::Op::list_dir, root(), "Failed to scan legacy data " + root().string() + ": "},
      {platform::Op::stat, root() / "_roster.json", "Failed to inspect legacy data: "},
      {platform::Op::rename, data() / "_roster.json",
       "Failed to move legacy data " + (root() / "_roster.json").string() + " to " + (data() / "_roster.json").string() + ": "},
      {platform::Op::list_dir, data() / "threads", "Failed to scan " + (data() / "threads").string() + ": "},
      {platform::Op::stat, data() / "threads" / "t.json", "Failed to inspect thread entry: "},
      {platform::Op::open_read, data() / "threads" / "t.json", "Failed to inspect " + (data() / "threads" / "t.json").string() + ": "},
      {platform::Op::list_dir, data() / "attachments" / "a", "Failed to scan " + (data() / "attachments" / "a").string() + ": "},
      {platform::Op::stat, data() / "attachments" / "a" / "x.bin", "Failed to inspect attachment entry: "},
  };
  for (const auto& c : cases) {
    fs::remove_all(temp_.path() / "KIVO");
    fs::remove_all(temp_.path() / "Velmora Labs");
    put(root() / "_roster.json", "[]");
    // With the marker present these files need no sealing, so the injected fault is the one thing
    // that can make the run fail.
    put(data() / "threads" / "t.json", std::string(kMarker) + "sealed already, not opened");
    put(data() / "attachments" / "a" / "x.bin", std::string(kMarker) + "sealed already, not opened");
    // Installed after the files are written, so the setup is not affected. It returns EIO for the
    // one matching call and 0, meaning no fault, for the rest; it ends with the iteration.
    platform::ScopedFault fault([&](platform::Op op, const fs::path& p) { return op == c.op && p == c.where ? EIO : 0; });
    auto count = secure_legacy_storage();
    ASSERT_FALSE(count) << c.message;
    EXPECT_EQ(count.error(), c.message + platform::os_error_text(EIO));
  }
}

}  // namespace
}  // namespace kivo::storage
