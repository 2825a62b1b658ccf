#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "platform/fault.hpp"
#include "support/test_support.hpp"

namespace kivo::platform {
namespace {

using kivo::testing::TempFolder;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

size_t entry_count(const fs::path& folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(AtomicReplace, WritesNewFileWithPrivateMode) {
  TempFolder dir;
  auto target = dir / "store.json";
  ASSERT_TRUE(replace_file_atomically(dir / ".store.json.t.tmp", target, "hello"));
  EXPECT_EQ(slurp(target), "hello");
  EXPECT_EQ(file_status(target)->mode, 0600u);
  EXPECT_EQ(entry_count(dir.path()), 1u);  // the temporary file became the target
}

TEST(AtomicReplace, ReplacesExistingContentWhole) {
  TempFolder dir;
  auto target = dir / "store.json";
  ASSERT_TRUE(replace_file_atomically(dir / ".a.tmp", target, std::string(10000, 'x')));
  ASSERT_TRUE(replace_file_atomically(dir / ".b.tmp", target, "short"));
  EXPECT_EQ(slurp(target), "short");
}

// Each step failing must leave the old file as it was and no temporary file behind.
TEST(AtomicReplace, EveryFailingStepKeepsOldFileAndRemovesTemp) {
  struct Case {
    Op op;
    WriteStep step;
  } cases[] = {
      {Op::create, WriteStep::create},
      {Op::write, WriteStep::write},
      {Op::fsync, WriteStep::flush},
      {Op::rename, WriteStep::replace},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    auto target = dir / "store.json";
    ASSERT_TRUE(replace_file_atomically(dir / ".first.tmp", target, "old"));
    ScopedFault fault(fail_nth(c.op, 1, EIO));
    auto r = replace_file_atomically(dir / ".second.tmp", target, "new");
    ASSERT_FALSE(r) << static_cast<int>(c.op);
    EXPECT_EQ(r.error().step, c.step);
    EXPECT_EQ(r.error().error.code, EIO);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(entry_count(dir.path()), 1u) << "temporary file left behind";
  }
}

TEST(AtomicReplace, MissingFolderFailsAtCreate) {
  TempFolder dir;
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
  EXPECT_EQ(entry_count(dir.path()), 1u);
  EXPECT_EQ(file_status(target)->mode, 0600u);
}

TEST(ReadFile, ReadsBytesAndReportsMissing) {
  TempFolder dir;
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
  EXPECT_EQ(file_status(deep / "b" / "c")->mode, 0700u);
  ASSERT_TRUE(replace_file_atomically(deep / "b" / ".t", deep / "b" / "f", "x"));

  auto entries = list_directory(deep / "b").value();
  ASSERT_EQ(entries.size(), 2u);

  ASSERT_TRUE(remove_path(deep));
  EXPECT_FALSE(path_exists(deep));
  EXPECT_TRUE(remove_path(dir / "never-there"));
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
  EXPECT_EQ(rename_path(dir / "from", dir / "to").error().code, ENOENT);
}

}  // namespace
}  // namespace kivo::platform
