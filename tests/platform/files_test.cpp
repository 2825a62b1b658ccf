/*
 * Checks whole-file writes, reads, folder handling and moves against a real temporary folder.
 * Failures that a disk rarely gives on request are injected by operation, and the tests then look
 * at the returned error, the file contents, the number of entries left and the logged warnings.
 * The dividing line throughout is the rename: an error before it must leave the earlier state,
 * while a failed folder flush after it is only logged. Setup writes come before a fault is
 * installed, since they pass through the same operations and would use it up.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "support/test_support.hpp"

namespace kivo::platform {
namespace {

using kivo::testing::TempFolder;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Names starting with a dot are counted too, which is how a leftover temporary file shows up. The
// folder must exist, or the iterator throws.
size_t entry_count(const fs::path& folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The messages of the warnings a capture saw.
std::vector<std::string> warnings(const log::Capture& capture) {
  std::vector<std::string> found;
  for (const auto& line : capture.lines()) {
    if (line.level == log::Level::warn) found.push_back(line.message);
  }
  return found;
}

// One case per step of a whole-file write: which seam op fails it, the step it is reported
// as (nullopt: not a failure at all) and what the target holds afterwards.
struct StepCase {
  const char* what;
  Op op;
  std::optional<WriteStep> step;
};
// The rows stand in the order the steps run, and the replace and publish tests share them. A
// failed rename is reported as the replace step, also when publishing a new file.
constexpr StepCase kWriteSteps[] = {
    {"create", Op::create, WriteStep::create},    {"write", Op::write, WriteStep::write},
    {"flush", Op::fsync, WriteStep::flush},       {"rename", Op::rename, WriteStep::replace},
    {"folder flush", Op::fsync_dir, std::nullopt},
};

TEST(AtomicReplace, WritesNewFileWithPrivateMode) {
  TempFolder dir;
  auto target = dir / "store.json";
  ASSERT_TRUE(replace_file_atomically(dir / ".store.json.t.tmp", target, "hello"));
  EXPECT_EQ(slurp(target), "hello");
  // The mode is compared as a whole, so it holds the permission bits alone, without the file type.
  EXPECT_EQ(file_status(target)->mode, 0600u);
  EXPECT_EQ(entry_count(dir.path()), 1u);  // the temporary file became the target
}

TEST(AtomicReplace, ReplacesExistingContentWhole) {
  TempFolder dir;
  auto target = dir / "store.json";
  // The first content is far longer than the second, 10000 bytes against 5. Writing over the old
  // file in place without cutting it would leave a tail of x after "short".
  ASSERT_TRUE(replace_file_atomically(dir / ".a.tmp", target, std::string(10000, 'x')));
  ASSERT_TRUE(replace_file_atomically(dir / ".b.tmp", target, "short"));
  EXPECT_EQ(slurp(target), "short");
}

// Each step failing before the rename leaves the old file as it was; once the rename has put
// the new file in place, a failing folder flush is a warning and the write stands. Never a
// temporary file behind.
TEST(AtomicReplace, EachFailingStepLeavesWhatTheRenameDecided) {
  for (const auto& c : kWriteSteps) {
    TempFolder dir;
    auto target = dir / "store.json";
    ASSERT_TRUE(replace_file_atomically(dir / ".first.tmp", target, "old"));
    log::Capture capture;
    // Installed after the "old" file is written, so the first matching operation it sees belongs
    // to the second write.
    ScopedFault fault(fail_nth(c.op, 1, EIO));
    auto r = replace_file_atomically(dir / ".second.tmp", target, "new");
    if (c.step) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().step, *c.step) << c.what;
      EXPECT_EQ(r.error().error.code, EIO) << c.what;
      EXPECT_EQ(slurp(target), "old") << c.what;
      // A failure that is returned to the caller is not logged as well.
      EXPECT_EQ(warnings(capture), std::vector<std::string>{}) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(slurp(target), "new") << c.what;
      EXPECT_EQ(warnings(capture), std::vector<std::string>{"Folder flush after replacing " + target.string() +
                                                            " failed: Input/output error (os error 5); durability "
                                                            "not confirmed"});
    }
    // Holds in both branches: after a failure the one entry is the old target, after a success it
    // is the temporary file under its new name.
    EXPECT_EQ(entry_count(dir.path()), 1u) << c.what << ": temporary file left behind";
  }
}

TEST(PublishNewFile, EachFailingStepLeavesWhatTheRenameDecided) {
  for (const auto& c : kWriteSteps) {
    TempFolder dir;
    auto target = dir / "key";
    log::Capture capture;
    ScopedFault fault(fail_nth(c.op, 1, EIO));
    auto r = publish_new_file(dir / ".k.tmp", target, "new");
    if (c.step) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().step, *c.step) << c.what;
      EXPECT_EQ(r.error().error.code, EIO) << c.what;
      // There was no target before, so a failed publish has to leave the folder empty, unlike a
      // failed replace, which leaves the old file.
      EXPECT_EQ(entry_count(dir.path()), 0u) << c.what << ": neither the target nor the temporary file";
    } else {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(slurp(target), "new") << c.what;
      EXPECT_EQ(entry_count(dir.path()), 1u) << c.what;
      // The message says "creating" where a replace says "replacing", so the two warnings can be
      // told apart in a log.
      EXPECT_EQ(warnings(capture), std::vector<std::string>{"Folder flush after creating " + target.string() +
                                                            " failed: Input/output error (os error 5); durability "
                                                            "not confirmed"});
    }
  }
}

// File systems without no-replace renames: the publish goes by a hard link. If the temporary
// name then cannot be dropped, the file made under the target's name is taken away again.
TEST(PublishNewFile, TheLinkRoadPublishesOrLeavesNothing) {
  struct Case {
    const char* what;
    int remove_error;  // failing the drop of the temporary name; 0: it works
  };
  for (const Case& c : {Case{"link and drop", 0}, Case{"drop fails", EBUSY}}) {
    TempFolder dir;
    auto target = dir / "key";
    int renames = 0;
    ScopedFault fault([&](Op op, const fs::path& path) {
      // The hard link asks the same seam operation as the rename. The first call gets EINVAL,
      // which stands for a file system without the no-replace flag, and the second gets 0 so that
      // the link is really made.
      if (op == Op::rename) return ++renames == 1 ? EINVAL : 0;  // no renameat2 here
      // Only the temporary name is refused. A fault on all removals would also stop the target
      // from being taken away again, which is the undo this case checks.
      if (op == Op::remove && path == dir / ".k.tmp") return c.remove_error;
      return 0;
    });
    auto r = publish_new_file(dir / ".k.tmp", target, "new");
    EXPECT_EQ(renames, 2) << c.what << ": the rename, then the link";
    if (c.remove_error == 0) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(slurp(target), "new");
      EXPECT_EQ(entry_count(dir.path()), 1u);
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().step, WriteStep::replace);
      // The caller gets the error of the failed drop, not the EINVAL that only led to the link.
      EXPECT_EQ(r.error().error.code, EBUSY);
      EXPECT_EQ(entry_count(dir.path()), 0u) << "the file made by the link was removed again";
    }
  }
  // The link never replaces either.
  TempFolder dir;
  ASSERT_TRUE(publish_new_file(dir / ".k1.tmp", dir / "key", "first"));
  // ENOSYS, a kernel without the call, leads to the link just as EINVAL does. The link then fails
  // with EEXIST by itself because the name is taken.
  ScopedFault fault(fail_nth(Op::rename, 1, ENOSYS));
  auto r = publish_new_file(dir / ".k2.tmp", dir / "key", "second");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.code, EEXIST);
  EXPECT_EQ(slurp(dir / "key"), "first");
  EXPECT_EQ(entry_count(dir.path()), 1u);
}

TEST(AtomicReplace, MissingFolderFailsAtCreate) {
  TempFolder dir;
  // The write does not create missing folders. The temporary file is the first thing made, so the
  // error appears at the create step and nothing is left behind.
  auto r = replace_file_atomically(dir / "nope" / ".x.tmp", dir / "nope" / "x", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, WriteStep::create);
  EXPECT_EQ(r.error().error.code, ENOENT);
  EXPECT_FALSE(fs::exists(dir / "nope"));
}

TEST(AtomicReplace, ExistingTempNameIsNotReused) {
  TempFolder dir;
  std::ofstream(dir / ".busy.tmp") << "someone else's";
  auto r = replace_file_atomically(dir / ".busy.tmp", dir / "t", "mine");
  ASSERT_FALSE(r);
  // The temporary file is created exclusively. When its name is taken, the cleanup after the
  // failure must not delete it either, because it was not made by this call.
  EXPECT_EQ(r.error().error.code, EEXIST);
  EXPECT_EQ(slurp(dir / ".busy.tmp"), "someone else's");
}

TEST(PublishNewFile, NeverReplacesAnExistingFile) {
  TempFolder dir;
  auto target = dir / "key";
  ASSERT_TRUE(publish_new_file(dir / ".k1.tmp", target, "first"));
  auto r = publish_new_file(dir / ".k2.tmp", target, "second");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, WriteStep::replace);
  EXPECT_EQ(r.error().error.code, EEXIST);
  EXPECT_EQ(slurp(target), "first");
  // The second temporary file was fully written before the name turned out to be taken, so it has
  // to be removed on this path too.
  EXPECT_EQ(entry_count(dir.path()), 1u);
  EXPECT_EQ(file_status(target)->mode, 0600u);
}

TEST(ReadFile, ReadsBytesAndReportsMissing) {
  TempFolder dir;
  // The length of 4 keeps the NUL and the byte after it. Neither a NUL nor a byte that is not
  // valid UTF-8 may end or change what is read.
  std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(replace_file_atomically(dir / ".t", dir / "f", bytes));
  EXPECT_EQ(read_file(dir / "f").value(), bytes);
  auto missing = read_file(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  ScopedFault fault(fail_nth(Op::read, 1, EIO));
  EXPECT_EQ(read_file(dir / "f").error().code, EIO);
}

TEST(ReadFile, OnlyRegularFilesAreRead) {
  TempFolder dir;
  // Opening a pipe for reading normally blocks until a writer appears, so a plain open would hang
  // this test.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_file(dir / "pipe").error().code, EINVAL);  // refused at once, not waited on
  EXPECT_EQ(read_file(dir.path()).error().code, EISDIR);
}

TEST(Folders, CreateWithPrivateModeAndRemoveTrees) {
  TempFolder dir;
  auto deep = dir / "a";
  ASSERT_TRUE(make_directories(deep / "b" / "c"));
  ASSERT_TRUE(make_directories(deep / "b" / "c"));  // existing is fine
  EXPECT_EQ(file_status(deep)->mode, 0700u);
  // The private mode applies to every folder made on the way, not just to the last one.
  EXPECT_EQ(file_status(deep / "b" / "c")->mode, 0700u);
  ASSERT_TRUE(replace_file_atomically(deep / "b" / ".t", deep / "b" / "f", "x"));

  auto entries = list_directory(deep / "b").value();
  // The two entries are the folder "c" and the file "f"; ".t" was renamed to "f".
  ASSERT_EQ(entries.size(), 2u);

  ASSERT_TRUE(remove_path(deep));
  EXPECT_FALSE(path_exists(deep));
  // Removing a path that does not exist counts as success, so a removal can be repeated.
  EXPECT_TRUE(remove_path(dir / "never-there"));
}

TEST(Folders, APrivateFolderIsTightenedEvenWhenItExisted) {
  TempFolder dir;
  ASSERT_EQ(::mkdir((dir / "ssl").c_str(), 0755), 0);
  // The mode given to mkdir is narrowed by the umask. The chmod sets exactly 0755, so the folder
  // really starts out too open whatever the umask is.
  ASSERT_EQ(::chmod((dir / "ssl").c_str(), 0755), 0);
  ASSERT_TRUE(make_private_directory(dir / "ssl"));
  EXPECT_EQ(file_status(dir / "ssl")->mode, 0700u);
  ASSERT_TRUE(make_private_directory(dir / "new" / "ssl"));
  EXPECT_EQ(file_status(dir / "new" / "ssl")->mode, 0700u);

  ASSERT_TRUE(replace_file_atomically(dir / ".t", dir / "file", "x"));
  // An existing file is refused, not accepted as the folder.
  EXPECT_EQ(make_private_directory(dir / "file").error().code, ENOTDIR);
}

TEST(Folders, FileInTheWayIsAnError) {
  TempFolder dir;
  ASSERT_TRUE(replace_file_atomically(dir / ".t", dir / "file", "x"));
  auto r = make_directories(dir / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOTDIR);
}

TEST(RenamePath, MovesAndReportsFailure) {
  TempFolder dir;
  ASSERT_TRUE(replace_file_atomically(dir / ".t", dir / "from", "x"));
  ASSERT_TRUE(rename_path(dir / "from", dir / "to"));
  EXPECT_EQ(slurp(dir / "to"), "x");
  // The first move took "from" away, so the second has no source. The error leaves "to" as it is.
  EXPECT_EQ(rename_path(dir / "from", dir / "to").error().code, ENOENT);
}

// A move that has happened is reported as done even when the folder flush after it fails.
TEST(Moves, AFailingFolderFlushAfterTheMoveIsAWarning) {
  using Move = Result<void, OsError> (*)(const fs::path&, const fs::path&);
  // Both functions share one signature, so the same checks run on each, and both must report a
  // late flush failure in the same words.
  const std::pair<const char*, Move> moves[] = {{"rename_path", rename_path}, {"move_path_no_replace", move_path_no_replace}};
  for (const auto& [what, move] : moves) {
    TempFolder dir;
    ASSERT_TRUE(replace_file_atomically(dir / ".t", dir / "from", "x"));
    log::Capture capture;
    // The setup write flushes the folder too. Installed any earlier, the single failure would hit
    // that write and the move would run without one.
    ScopedFault fault(fail_nth(Op::fsync_dir, 1, EIO));
    ASSERT_TRUE(move(dir / "from", dir / "to")) << what;
    EXPECT_EQ(slurp(dir / "to"), "x") << what;
    EXPECT_FALSE(fs::exists(dir / "from")) << what;
    EXPECT_EQ(warnings(capture), std::vector<std::string>{"Folder flush after moving " + (dir / "from").string() +
                                                          " to " + (dir / "to").string() +
                                                          " failed: Input/output error (os error 5); durability not "
                                                          "confirmed"})
        << what;
  }
}

TEST(Moves, NoReplaceMoveNeverReplacesAndItsLinkRoadUndoesItself) {
  TempFolder dir;
  ASSERT_TRUE(replace_file_atomically(dir / ".t1", dir / "from", "mine"));
  ASSERT_TRUE(replace_file_atomically(dir / ".t2", dir / "taken", "theirs"));
  // No fault is active here: the rename itself refuses the taken name.
  EXPECT_EQ(move_path_no_replace(dir / "from", dir / "taken").error().code, EEXIST);
  EXPECT_EQ(slurp(dir / "taken"), "theirs");
  {
    ScopedFault fault(fail_nth(Op::rename, 1, ENOSYS));
    EXPECT_EQ(move_path_no_replace(dir / "from", dir / "taken").error().code, EEXIST) << "the link never replaces";
  }
  {
    // The link is made, but the old name cannot be dropped: the new one goes again.
    int renames = 0;
    ScopedFault fault([&](Op op, const fs::path& path) {
      // As in the publish test, the first call is the rename and the second the link. The link
      // succeeds, and then dropping "from" is refused.
      if (op == Op::rename) return ++renames == 1 ? EINVAL : 0;
      return op == Op::remove && path == dir / "from" ? EBUSY : 0;
    });
    EXPECT_EQ(move_path_no_replace(dir / "from", dir / "to").error().code, EBUSY);
  }
  // The undo is complete: the new name is gone and the old one still holds its content, so the
  // caller can try again.
  EXPECT_FALSE(fs::exists(dir / "to"));
  EXPECT_EQ(slurp(dir / "from"), "mine");
  {
    // The same detour without a second failure: link made, old name dropped, and the outcome
    // equals that of a plain rename.
    ScopedFault fault(fail_nth(Op::rename, 1, EINVAL));
    ASSERT_TRUE(move_path_no_replace(dir / "from", dir / "to"));
  }
  EXPECT_FALSE(fs::exists(dir / "from"));
  EXPECT_EQ(slurp(dir / "to"), "mine");
}

}  // namespace
}  // namespace kivo::platform
