// The staged release's check, its promotion over an install with the persistent folders
// carried across, and the undo at every rename that can fail (through the fault seam).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "installer/staged_release.hpp"
#include "platform/fault.hpp"
#include "support/setup_support.hpp"

namespace kivo::installer {
namespace {

namespace fs = std::filesystem;
using kivo::testing::mode_of;
using kivo::testing::put;
using kivo::testing::slurp;
using kivo::testing::unstamped;
using platform::Op;

// Every file and folder below `folder` with its mode and, for a file, its bytes: two equal
// snapshots mean a byte-identical tree.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Keys are relative to the folder, so a tree gives an equal map before and after a move to
  // another name.
  std::map<std::string, std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // The mode is written as a decimal number: patients/store.db with mode 0600 and the bytes
    // records becomes file 384 records.
    const std::string mode = std::to_string(mode_of(entry.path()));
    out[fs::relative(entry.path(), folder).string()] =
        entry.is_directory() ? "dir " + mode : "file " + mode + " " + slurp(entry.path());
  }
  return out;
}

// Each artifact holds the tag and its own path, such as old kivo-triage, so a later read tells
// which release a file came from. The empty folder and mode 0744 on kivo-triage make a promotion
// that loses either one show up in the snapshots.
void put_release(const fs::path& staging, const std::string& tag) {
  for (std::string_view artifact : kRequiredReleaseArtifacts) put(staging / artifact, tag + " " + std::string(artifact));
  fs::create_directories(staging / "runtime/espeak");
  put(staging / "runtime/libonnx.so", tag);
  fs::permissions(staging / "kivo-triage", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

TEST(ValidateStagedRelease, TheFirstMissingPieceInTableOrder) {
  kivo::testing::TempFolder folder;
  const fs::path s = folder / "staging";
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"complete", [] {}, ""},
      {"runtime holds one empty folder", [&] { fs::remove(s / "runtime/libonnx.so"); }, ""},
      {"an artifact reached by a link", [&] {
         // The check follows the link to the real file, which now lies outside the staging folder.
         fs::rename(s / "kivo_whisper", folder / "whisper");
         fs::create_symlink(folder / "whisper", s / "kivo_whisper");
       }, ""},
      {"empty kivo_nllb", [&] { put(s / "kivo_nllb", ""); },
       "required release artifact is empty or not a file: " + (s / "kivo_nllb").string()},
      {"kivo-triage missing too", [&] {
         // kivo-triage stands before kivo_nllb in the table, so its absence is reported and not
         // the empty file.
         put(s / "kivo_nllb", "");
         fs::remove(s / "kivo-triage");
       }, "required release artifact is missing (" + (s / "kivo-triage").string() +
              "): No such file or directory (os error 2)"},
      {"a folder for the icon", [&] {
         // A folder cannot be made where a file stands, so the icon goes first.
         fs::remove(s / "resources/icon.ico");
         fs::create_directories(s / "resources/icon.ico");
       }, "required release artifact is empty or not a file: " + (s / "resources/icon.ico").string()},
      {"no runtime list", [&] { fs::remove(s / "dependencies/runtime.list"); },
       "required release artifact is missing (" + (s / "dependencies/runtime.list").string() +
           "): No such file or directory (os error 2)"},
      {"empty runtime", [&] { fs::remove_all(s / "runtime"); fs::create_directories(s / "runtime"); },
       "required runtime directory is missing or empty"},
      {"no runtime", [&] { fs::remove_all(s / "runtime"); }, "required runtime directory is missing or empty"},
      {"runtime is a file", [&] { fs::remove_all(s / "runtime"); put(s / "runtime", "x"); },
       "required runtime directory is missing or empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(s);
    put_release(s, "new");
    c.spoil();
    auto valid = validate_staged_release(s);
    EXPECT_EQ(valid ? "" : valid.error().text, c.error);
  }
}

TEST(ValidateStagedRelease, AFolderThatCannotBeListedGivesItsError) {
  kivo::testing::TempFolder folder;
  put_release(folder.path(), "new");
  // The release is complete, so what stops the check is the first folder listing. The system's
  // error must come through as it is, not as the message for an empty runtime folder.
  platform::ScopedFault fault(platform::fail_nth(Op::list_dir, 1, EIO));
  auto valid = validate_staged_release(folder.path());
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().text, "Input/output error (os error 5)");
  EXPECT_EQ(valid.error().code, EIO);
}

// A name without a dot, like staging, gets .failed added at its end.
TEST(FailedReleaseFolder, ReplacesTheTextAfterTheLastDot) {
  EXPECT_EQ(failed_release_folder("/opt/.kivo.installing-42"), fs::path("/opt/.kivo.failed"));
  EXPECT_EQ(failed_release_folder("/opt/a.b.c"), fs::path("/opt/a.b.failed"));
  EXPECT_EQ(failed_release_folder("/opt/staging"), fs::path("/opt/staging.failed"));
}

// Members are initialized in the order declared, and the order matters: the root first, then its
// environment, then the log, which has to open under the test root because lines() reads it there.
struct Promotion : ::testing::Test {
  kivo::testing::TestSetupRoot root;
  kivo::testing::ScopedEnv env{root.env()};
  InstallLog log = open_install_log();
  fs::path opt = root / "opt";
  fs::path install = opt / "kivo";
  fs::path staging = opt / ".kivo.installing-42";
  fs::path rollback = opt / ".kivo.rollback-42";
  fs::path failed = opt / ".kivo.failed";

  void SetUp() override { put_release(staging, "new"); }
  void put_old_install(bool with_models = true) {
    put_release(install, "old");
    if (with_models) put(install / "models/llm/weights.bin", "weights");
    put(install / "patients/store.db", "records");
    fs::permissions(install / "patients/store.db", fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string lines() const { return unstamped(slurp(root.log_path())); }
  // The folders of the opt folder, by name.
  std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(opt)) names.push_back(entry.path().filename().string());
    // A directory iterator gives no fixed order; sorted, names with a leading dot come before
    // kivo, as in the expected lists.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Promotion, AFirstInstallIsOneMove) {
  const auto release = snapshot(staging);
  ASSERT_TRUE(promote_staged_release(staging, install, rollback, log));
  EXPECT_EQ(snapshot(install), release);
  EXPECT_EQ(siblings(), std::vector<std::string>{"kivo"});
  EXPECT_EQ(lines(), "[INFO] Staged release promoted atomically; persistent data preserved.\n");
}

TEST_F(Promotion, AnUpgradeCarriesThePersistentFoldersItFinds) {
  for (bool with_models : {true, false}) {
    SCOPED_TRACE(with_models);
    // The round before has used up staging and left the new release in install, so both are made
    // again.
    fs::remove_all(install);
    put_release(staging, "new");
    put_old_install(with_models);
    // Opened again, the log starts empty; otherwise the second round would also find the first
    // round's lines.
    log = open_install_log();
    // The new release plus the old entries under models and patients, with their bytes and modes;
    // an old program in place of a new one would show as a difference.
    auto expected = snapshot(staging);
    for (const auto& [path, entry] : snapshot(install)) {
      if (path.starts_with("models") || path.starts_with("patients")) expected[path] = entry;
    }
    auto promoted = promote_staged_release(staging, install, rollback, log);
    ASSERT_TRUE(promoted) << promoted.error().text;
    EXPECT_EQ(snapshot(install), expected);
    EXPECT_EQ(siblings(), std::vector<std::string>{"kivo"});
    EXPECT_EQ(lines(), "[INFO] Moved previous install to rollback directory " + rollback.string() +
                           "\n[INFO] Staged release promoted atomically; persistent data preserved.\n");
  }
}

TEST_F(Promotion, ARefusedCarryPutsTheOldInstallBack) {
  put_old_install();
  // The staged release brings its own patients folder, so the old one is refused, not merged into
  // it. models has moved by then, so the equal snapshot also proves that it went back.
  put(staging / "patients/foreign", "x");
  const auto old = snapshot(install);
  auto promoted = promote_staged_release(staging, install, rollback, log);
  ASSERT_FALSE(promoted);
  EXPECT_EQ(promoted.error().text, "could not preserve patients; rollback succeeded: File exists (os error 17)");
  EXPECT_EQ(promoted.error().code, EEXIST);
  EXPECT_EQ(snapshot(install), old);
  EXPECT_EQ(siblings(), std::vector<std::string>{"kivo"});
}

// Renames of an upgrade: 1 install->rollback, 2 staging->install, 3 models, 4 patients; in an
// undo after 4: 5 models back, 6 install->failed, 7 rollback->install.
TEST_F(Promotion, EachFailingRenameLeavesTheOldInstallOrSaysWhereThingsAre) {
  struct Case {
    std::vector<int> failing;  // renames that fail with EIO
    std::string error;
    bool old_in_place;                  // the install folder is the old one, byte-identical
    std::vector<std::string> siblings;  // what the opt folder holds afterwards
  };
  const std::string io = "Input/output error (os error 5)";
  // In the first two cases the staged release ends up in its own folder as before. After 3 or 4 it
  // had become the install and the undo removes it, unless models could not be moved out of it (4
  // and 5), when it is kept in the failed folder. If 6 fails the new release stays at kivo, and if
  // 7 fails no install folder is left; in both the old release is in the rollback folder.
  const std::vector<Case> cases = {
      {{1}, io, true, {".kivo.installing-42", "kivo"}},
      {{2}, "could not promote staged release: " + io, true, {".kivo.installing-42", "kivo"}},
      {{3}, "could not preserve models; rollback succeeded: " + io, true, {"kivo"}},
      {{4}, "could not preserve patients; rollback succeeded: " + io, true, {"kivo"}},
      {{4, 5}, "could not preserve patients; rollback succeeded: " + io + "; new release kept in " + failed.string(),
       false, {".kivo.failed", "kivo"}},
      {{4, 6}, "could not preserve patients; rollback failed: " + io, false, {".kivo.rollback-42", "kivo"}},
      {{4, 7}, "could not preserve patients; rollback failed: " + io, false, {".kivo.rollback-42"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.failing));
    fs::remove_all(opt);
    put_release(staging, "new");
    put_old_install();
    const auto old = snapshot(install);
    int renames = 0;
    // The fault ends when the lambda returns, so the snapshots and listings below run without it.
    auto promoted = [&] {
      platform::ScopedFault fault([&](Op op, const fs::path&) {
        if (op != Op::rename) return 0;
        ++renames;
        return std::find(c.failing.begin(), c.failing.end(), renames) != c.failing.end() ? EIO : 0;
      });
      return promote_staged_release(staging, install, rollback, log);
    }();
    ASSERT_FALSE(promoted);
    EXPECT_EQ(promoted.error().text, c.error);
    EXPECT_EQ(promoted.error().code, EIO);
    EXPECT_EQ(siblings(), c.siblings);
    // After 4 and 5 the old release is back but lacks its models folder, so it is not compared as
    // a whole.
    if (c.old_in_place) {
      EXPECT_EQ(snapshot(install), old);
    }
  }
}

TEST_F(Promotion, AModelsFolderThatCouldNotGoBackStaysWithTheNewRelease) {
  put_old_install();
  int renames = 0;
  auto promoted = [&] {
    // The counter moves only on renames, because && stops at the first false part. Renames 4 and 5
    // fail: patients does not go over and models does not come back.
    platform::ScopedFault fault([&](Op op, const fs::path&) { return op == Op::rename && ++renames >= 4 && renames <= 5 ? EIO : 0; });
    return promote_staged_release(staging, install, rollback, log);
  }();
  ASSERT_FALSE(promoted);
  // The weights are still inside the new release, so removing the failed folder would lose them;
  // patients never left the old one.
  EXPECT_EQ(slurp(failed / "models/llm/weights.bin"), "weights");
  EXPECT_EQ(slurp(install / "patients/store.db"), "records");
  EXPECT_EQ(slurp(install / "kivo-triage"), "old kivo-triage");
  EXPECT_FALSE(fs::exists(install / "models"));
}

TEST_F(Promotion, ACleanupFailureIsReportedWithTheNewReleaseLive) {
  put_old_install();
  auto promoted = [&] {
    // The first removal comes after the renames are done and hits the old release. The result is
    // an error although the new release is live, so a caller cannot take an error to mean that the
    // old install is back.
    platform::ScopedFault fault(platform::fail_nth(Op::remove, 1, EIO));
    return promote_staged_release(staging, install, rollback, log);
  }();
  ASSERT_FALSE(promoted);
  EXPECT_EQ(promoted.error().text, "release promoted but old application cleanup failed: Input/output error (os error 5)");
  EXPECT_EQ(slurp(install / "kivo-triage"), "new kivo-triage");
  EXPECT_EQ(slurp(install / "patients/store.db"), "records");
}

}  // namespace
}  // namespace kivo::installer
