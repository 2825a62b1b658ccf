// Files made with a named mode, and the log file that is used only when it is this account's
// own regular file: what a name planted in a shared folder can and cannot do.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fault.hpp"
#include "platform/mode_files.hpp"
#include "platform/setup/owned_file.hpp"
#include "platform/self_process.hpp"
#include "support/test_support.hpp"

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;
using kivo::testing::mode_of;
using kivo::testing::put;
using kivo::testing::slurp;
using kivo::testing::TempFolder;

TEST(OwnedFile, APlantedNameIsNeverWrittenThrough) {
  TempFolder dir;
  const fs::path log = dir / "KIVO_Fieldkit_install.log";
  const fs::path victim = dir / "victim";
  struct Case {
    std::string name;
    std::function<void()> plant;
    int error;
  };
  // The code tells the refusals apart: ELOOP for a symbolic link whether or not its target exists,
  // EPERM for a regular file with a second name, EINVAL for a pipe and EISDIR for a folder. No
  // open flag tells a hard link from an ordinary file, so that case rests on a look at the opened
  // file itself.
  const std::vector<Case> cases = {
      {"a link to another file", [&] { fs::create_symlink(victim, log); }, ELOOP},
      {"a dangling link", [&] { fs::create_symlink(dir / "nowhere", log); }, ELOOP},
      {"a second name of another file", [&] { fs::create_hard_link(victim, log); }, EPERM},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }, EINVAL},
      {"a folder", [&] { fs::create_directory(log); }, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before planting, because a hard link can't be made to a file that doesn't exist.
    put(victim, "keep me");
    c.plant();
    // Both starts count: truncating through a planted name would empty the victim before a single
    // write.
    for (auto start : {OwnedFile::Start::truncate, OwnedFile::Start::append}) {
      EXPECT_EQ(OwnedFile::open(log, start, 0600).error().code, c.error);
    }
    EXPECT_EQ(slurp(victim), "keep me");
    // Creating through the dangling link would have made this file.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    // Removes the planted name and not what a link points to. Left in place, it would make the
    // next plant fail.
    fs::remove(log);
  }
}

TEST(OwnedFile, AnotherAccountsFileIsLeftAsItIs) {
  TempFolder dir;
  const fs::path log = dir / "log";
  put(log, "theirs");
  // The file really belongs to this account. The override shifts the id that the owner is compared
  // with, so the test needs no root and no second account.
  ScopedEffectiveUser other(effective_user_id() + 1);
  EXPECT_EQ(OwnedFile::open(log, OwnedFile::Start::truncate, 0600).error().code, EPERM);
  EXPECT_EQ(slurp(log), "theirs");
}

TEST(OwnedFile, TruncatesOrAppendsItsOwnFile) {
  TempFolder dir;
  const fs::path log = dir / "log";
  // A plain create under 077 would cut 0644 down to 0600, so the mode has to be set apart from the
  // create.
  const mode_t old_mask = ::umask(077);
  {
    // Append also makes the file when it is missing.
    auto made = OwnedFile::open(log, OwnedFile::Start::append, 0644);
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(made->write("one\n"));
  }
  ::umask(old_mask);
  EXPECT_EQ(mode_of(log), 0644u);
  {
    auto appended = OwnedFile::open(log, OwnedFile::Start::append, 0600);
    ASSERT_TRUE(appended);
    ASSERT_TRUE(appended->write("two\n"));
    // Reads from the start of the file, although the write before it ended at the end.
    EXPECT_EQ(appended->read_all().value(), "one\ntwo\n");
  }
  EXPECT_EQ(mode_of(log), 0644u);  // an existing file keeps its mode
  {
    auto emptied = OwnedFile::open(log, OwnedFile::Start::truncate, 0600);
    ASSERT_TRUE(emptied);
    // The emptying happens at open, not at the first write.
    EXPECT_EQ(emptied->read_all().value(), "");
    ASSERT_TRUE(emptied->write("three\n"));
    ASSERT_TRUE(emptied->write("four\n"));
    EXPECT_EQ(emptied->read_all().value(), "three\nfour\n");
  }
  EXPECT_EQ(slurp(log), "three\nfour\n");
}

TEST(OwnedFile, FaultsOfTheSeam) {
  TempFolder dir;
  {
    // The first create inside this scope fails with the given code, and the fault ends with the
    // scope.
    ScopedFault fault(fail_nth(Op::create, 1, EACCES));
    EXPECT_EQ(OwnedFile::open(dir / "log", OwnedFile::Start::truncate, 0600).error().code, EACCES);
  }
  EXPECT_FALSE(fs::exists(dir / "log"));
  auto file = OwnedFile::open(dir / "log", OwnedFile::Start::truncate, 0600);
  ASSERT_TRUE(file);
  {
    ScopedFault fault(fail_nth(Op::write, 1, ENOSPC));
    // A failed write is reported and leaves the handle usable: the next one succeeds, and the file
    // ends up with "kept" alone.
    EXPECT_EQ(file->write("lost\n").error().code, ENOSPC);
    EXPECT_TRUE(file->write("kept\n"));
  }
  ScopedFault fault(fail_nth(Op::read, 1, EIO));
  EXPECT_EQ(file->read_all().error().code, EIO);
  EXPECT_EQ(slurp(dir / "log"), "kept\n");
}

TEST(ModeFiles, FoldersAndFilesGetExactlyTheirMode) {
  TempFolder dir;
  // Under this mask plain creates would give 0700 and 0600 instead of the 0755 and 0644 asked for.
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(make_directories_with_mode(dir / "a/b/c", 0755));
  ASSERT_TRUE(write_file_with_mode(dir / "a/b/c/f", "first", 0644));
  ::umask(old_mask);
  for (const char* folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / folder), 0755u) << folder;
  EXPECT_EQ(mode_of(dir / "a/b/c/f"), 0644u);
  // Existing folders and files keep their modes; the file is truncated.
  fs::permissions(dir / "a/b", fs::perms(0700));
  fs::permissions(dir / "a/b/c/f", fs::perms(0600));
  // The new folder goes below a/b, which is now 0700. Asking for 0755 applies to folders the call
  // makes, not to the ones it passes through.
  ASSERT_TRUE(make_directories_with_mode(dir / "a/b/c/d", 0755));
  ASSERT_TRUE(write_file_with_mode(dir / "a/b/c/f", "2", 0644));
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b/c/f"), 0600u);
  EXPECT_EQ(slurp(dir / "a/b/c/f"), "2");
  // f is a regular file, so nothing can be made beneath it.
  EXPECT_EQ(make_directories_with_mode(dir / "a/b/c/f/g", 0755).error().code, ENOTDIR);
  // Fails for x/y alone. Its parent x is made first and stays: a failure part of the way down is
  // not rolled back.
  ScopedFault fault([&](Op op, const fs::path& path) { return op == Op::mkdir && path == dir / "x/y" ? EROFS : 0; });
  EXPECT_EQ(make_directories_with_mode(dir / "x/y", 0755).error().code, EROFS);
  EXPECT_TRUE(fs::exists(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "x/y"));
}

TEST(ModeFiles, AFailedReplaceLeavesTheTargetAndNoTemporaryFile) {
  TempFolder dir;
  put(dir / "target", "old");
  struct Case {
    Op op;
    WriteStep step;
  };
  // A replacement creates the temporary file, writes it, flushes it and renames it over the
  // target. Each pair fails one of these and names the step that must be reported. Up to the
  // rename the target keeps its old content, and the temporary file is cleared away after each
  // failure.
  for (const Case& c : std::vector<Case>{{Op::create, WriteStep::create},
                                         {Op::write, WriteStep::write},
                                         {Op::fsync, WriteStep::flush},
                                         {Op::rename, WriteStep::replace}}) {
    SCOPED_TRACE(static_cast<int>(c.op));
    ScopedFault fault(fail_nth(c.op, 1, EIO));
    auto replaced = replace_file_with_mode(dir / ".target.tmp", dir / "target", "new", 0644);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().step, c.step);
    EXPECT_EQ(replaced.error().error.code, EIO);
    EXPECT_EQ(slurp(dir / "target"), "old");
    EXPECT_FALSE(fs::exists(dir / ".target.tmp"));
  }
  // A temporary name that is taken is never written through.
  put(dir / ".target.tmp", "someone's");
  // The call fails at its create step and, unlike in the loop above, leaves the file at the
  // temporary name alone, since it did not make it.
  EXPECT_EQ(replace_file_with_mode(dir / ".target.tmp", dir / "target", "new", 0644).error().step, WriteStep::create);
  EXPECT_EQ(slurp(dir / ".target.tmp"), "someone's");
  fs::remove(dir / ".target.tmp");
  ASSERT_TRUE(replace_file_with_mode(dir / ".target.tmp", dir / "target", "new", 0644));
  EXPECT_EQ(slurp(dir / "target"), "new");
  EXPECT_EQ(mode_of(dir / "target"), 0644u);
}

TEST(ModeFiles, ReadWholeFileReadsOnlyRegularFiles) {
  TempFolder dir;
  put(dir / "f", std::string(100000, 'x'));
  EXPECT_EQ(read_whole_file(dir / "f").value().size(), 100000u);
  // A plain open of a pipe for reading waits until a writer comes. None does here, so such a
  // reader would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_whole_file(dir / "pipe").error().code, EINVAL);
  EXPECT_EQ(read_whole_file(dir.path()).error().code, EISDIR);
  EXPECT_EQ(read_whole_file(dir / "none").error().code, ENOENT);
}

}  // namespace
}  // namespace kivo::platform
