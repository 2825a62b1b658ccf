// Extraction into a staging folder and promotion with rollback, on small real archives and
// folders; failing renames come from the platform's fault seam (root renames anything).
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/distribution/pack_archive.hpp"
#include "pack_test_env.hpp"
#include "platform/fault.hpp"

namespace kivo::distribution {
namespace {

namespace fs = std::filesystem;
using testing::make_archive;
using kivo::testing::put;
using kivo::testing::slurp;
using kivo::testing::TempFolder;

// Every path under `root` with its kind and content: "d name", "f name=content".
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      out.push_back("l " + rel);
    } else if (e.is_directory()) {
      out.push_back("d " + rel);
    } else {
      out.push_back("f " + rel + "=" + slurp(e.path()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ExtractPackArchive, WritesFilesAndFoldersOnlyInsideTheStagingFolder) {
  struct Case {
    std::string name;
    std::string spec;
    std::vector<std::string> staged;
  };
  const std::vector<Case> cases = {
      {"files and folders",
       R"([{"name":"d","type":"dir"},{"name":"d/a.bin","data":"A"},{"name":"top.bin","data":"T"}])",
       {"d d", "f d/a.bin=A", "f top.bin=T"}},
      {"a file whose folder has no entry of its own", R"([{"name":"x/y/z.bin","data":"Z"}])",
       {"d x", "d x/y", "f x/y/z.bin=Z"}},
      {"dot components ignored", R"([{"name":"./a/./b.bin","data":"B"}])", {"d a", "f a/b.bin=B"}},
      {"absolute path stripped", R"([{"name":"/abs/c.bin","data":"C"}])", {"d abs", "f abs/c.bin=C"}},
      {"drive component dropped", R"([{"name":"C:/win/w.bin","data":"W"}])", {"d win", "f win/w.bin=W"}},
      {"entries with .. skipped, the rest kept",
       R"([{"name":"../escape.bin","data":"E"},{"name":"a/../../up.bin","data":"U"},{"name":"ok.bin","data":"K"}])",
       {"f ok.bin=K"}},
      {"links skipped",
       R"([{"name":"ln","type":"symlink","target":"/etc"},{"name":"ln/passwd","data":"P"},
           {"name":"real.bin","data":"R"},{"name":"hard.bin","type":"hardlink","target":"real.bin"}])",
       {"d ln", "f ln/passwd=P", "f real.bin=R"}},
      {"a duplicate entry overwrites", R"([{"name":"dup.bin","data":"first, longer"},{"name":"dup.bin","data":"2nd"}])",
       {"f dup.bin=2nd"}},
      {"an empty archive", "[]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    make_archive(dir / "pack.tar.gz", c.spec);
    fs::create_directories(dir / "staging");
    auto extracted = extract_pack_archive(dir / "pack.tar.gz", dir / "staging");
    ASSERT_TRUE(extracted) << extracted.error();
    EXPECT_EQ(tree(dir / "staging"), c.staged);
    // Nothing beside the staging folder but the archive.
    std::vector<std::string> around;
    for (const auto& e : fs::directory_iterator(dir.path())) around.push_back(e.path().filename().string());
    std::sort(around.begin(), around.end());
    EXPECT_EQ(around, (std::vector<std::string>{"pack.tar.gz", "staging"}));
  }
}

TEST(ExtractPackArchive, Failures) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& archive)> prepare;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no archive", [](const fs::path&) {}, "No such file or directory (os error 2)"},
      {"neither gzip nor tar", [](const fs::path& a) { put(a, "this is not an archive at all\n"); },
       "Model archive extraction failed: Unrecognized archive format"},
      {"a plain tar", [](const fs::path& a) {
         TempFolder dir;
         put(dir / "f", "F");
         auto run = kivo::testing::run_program("/bin/tar", {"-cf", a.string(), "-C", dir.path().string(), "f"});
         ASSERT_EQ(run.exit_code, 0);
       },
       "Model archive extraction failed: not gzip-compressed data"},
      {"gzip of something that is not tar", [](const fs::path& a) {
         TempFolder dir;
         put(dir / "text", std::string(2000, 'q'));
         auto run = kivo::testing::run_program("/bin/gzip", {"-k", (dir / "text").string()});
         ASSERT_EQ(run.exit_code, 0);
         fs::copy_file(dir / "text.gz", a);
       },
       "Model archive extraction failed: Unrecognized archive format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    fs::create_directories(dir / "staging");
    c.prepare(dir / "pack.tar.gz");
    auto extracted = extract_pack_archive(dir / "pack.tar.gz", dir / "staging");
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error(), c.text);
    EXPECT_TRUE(fs::exists(dir / "staging"));  // the caller's to delete
  }
}

TEST(ExtractPackArchive, TruncatedArchiveAndWriteFailureAreExtractionFailures) {
  TempFolder dir;
  make_archive(dir / "pack.tar.gz", R"([{"name":"big.bin","random":200000}])");
  const std::string whole = slurp(dir / "pack.tar.gz");
  put(dir / "cut.tar.gz", whole.substr(0, whole.size() / 2));
  fs::create_directories(dir / "s1");
  auto cut = extract_pack_archive(dir / "cut.tar.gz", dir / "s1");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Model archive extraction failed: truncated gzip input");

  fs::create_directories(dir / "s2");
  platform::ScopedFault fault(platform::fail_nth(platform::Op::write, 1, ENOSPC));
  auto full = extract_pack_archive(dir / "pack.tar.gz", dir / "s2");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Model archive extraction failed: No space left on device (os error 28)");
}

// A models directory with staged entries of a pack, for promotion.
struct Promotion {
  TempFolder dir;
  fs::path models = dir / "models";
  fs::path staging = dir / "models" / ".model-staging-ai-test";
  Promotion() { fs::create_directories(staging); }
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(models)) {
      if (e.path().filename().string().starts_with(".model-backup-")) out.push_back(e.path().string());
    }
    return out;
  }
};

PackSpec spec_of(std::vector<std::string> entries) { return PackSpec{std::string(64, '0'), {}, std::move(entries), 0}; }

const std::string kModel = "medgemma-1.5-4b-it.Q4_K_M.gguf";
const std::string kProjector = "medgemma-1.5-4b-it.mmproj-f16.gguf";

// Fails each rename whose target is `target`, for the first `times` such renames.
platform::FaultHook fail_rename_to(const fs::path& target, int times, int error) {
  auto count = std::make_shared<int>(0);
  return [=](platform::Op op, const fs::path& path) {
    if (op != platform::Op::rename || path != target) return 0;
    return (*count)++ < times ? error : 0;
  };
}

TEST(PromoteStagedPack, FirstInstallMovesEveryEntryAndLeavesNoBackup) {
  Promotion p;
  put(p.staging / "kokoro-v1.0.onnx", "K");
  put(p.staging / "voices-v1.0.bin", "V");
  ASSERT_TRUE(promote_staged_pack(p.models, p.staging, spec_of({"kokoro-v1.0.onnx", "voices-v1.0.bin"})));
  EXPECT_EQ(tree(p.models), (std::vector<std::string>{"d .model-staging-ai-test", "f kokoro-v1.0.onnx=K",
                                                       "f voices-v1.0.bin=V"}));
}

TEST(PromoteStagedPack, ReinstallReplacesAWholeFolder) {
  Promotion p;
  put(p.models / "nllb-200-distilled-600M-ct2" / "model.bin", "old");
  put(p.models / "nllb-200-distilled-600M-ct2" / "stale.json", "old only");
  put(p.staging / "nllb-200-distilled-600M-ct2" / "model.bin", "new");
  ASSERT_TRUE(promote_staged_pack(p.models, p.staging, spec_of({"nllb-200-distilled-600M-ct2"})));
  EXPECT_EQ(tree(p.models), (std::vector<std::string>{"d .model-staging-ai-test", "d nllb-200-distilled-600M-ct2",
                                                       "f nllb-200-distilled-600M-ct2/model.bin=new"}));
}

TEST(PromoteStagedPack, SecondEntryFailingPutsTheOldFilesBack) {
  for (bool had_old : {true, false}) {
    SCOPED_TRACE(had_old ? "reinstall" : "first install");
    Promotion p;
    if (had_old) {
      put(p.models / kModel, "old model");
      put(p.models / kProjector, "old projector");
    }
    put(p.staging / kModel, "new model");
    put(p.staging / kProjector, "new projector");
    platform::ScopedFault fault(fail_rename_to(p.models / kProjector, 1, EBUSY));
    auto promoted = promote_staged_pack(p.models, p.staging, spec_of({kModel, kProjector}));
    ASSERT_FALSE(promoted);
    EXPECT_EQ(promoted.error(),
              "Could not promote validated model medgemma-1.5-4b-it.mmproj-f16.gguf: Device or resource busy (os error 16)");
    std::vector<std::string> expected{"d .model-staging-ai-test",
                                      "f .model-staging-ai-test/medgemma-1.5-4b-it.mmproj-f16.gguf=new projector"};
    if (had_old) {
      expected.push_back("f medgemma-1.5-4b-it.Q4_K_M.gguf=old model");
      expected.push_back("f medgemma-1.5-4b-it.mmproj-f16.gguf=old projector");
    }
    EXPECT_EQ(tree(p.models), expected);
  }
}

TEST(PromoteStagedPack, OldEntryThatCannotMoveAsideStopsBeforeAnythingChanges) {
  Promotion p;
  put(p.models / kModel, "old model");
  put(p.models / kProjector, "old projector");
  put(p.staging / kModel, "new model");
  put(p.staging / kProjector, "new projector");
  // The first rename of the promotion moves the old model aside.
  platform::ScopedFault fault(platform::fail_nth(platform::Op::rename, 1, EXDEV));
  auto promoted = promote_staged_pack(p.models, p.staging, spec_of({kModel, kProjector}));
  ASSERT_FALSE(promoted);
  EXPECT_EQ(promoted.error(),
            "Could not stage existing model medgemma-1.5-4b-it.Q4_K_M.gguf for rollback: Invalid cross-device link (os "
            "error 18)");
  EXPECT_EQ(slurp(p.models / kModel), "old model");
  EXPECT_EQ(slurp(p.models / kProjector), "old projector");
  EXPECT_TRUE(p.backups().empty());
}

TEST(PromoteStagedPack, RollbackFolderThatCannotBeMade) {
  Promotion p;
  put(p.staging / kModel, "new");
  platform::ScopedFault fault(platform::fail_nth(platform::Op::mkdir, 1, EACCES));
  auto promoted = promote_staged_pack(p.models, p.staging, spec_of({kModel}));
  ASSERT_FALSE(promoted);
  EXPECT_EQ(promoted.error(), "Could not create model rollback area: Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(p.staging / kModel));
}

TEST(PromoteStagedPack, FailedRestoreKeepsTheBackupAndNamesIt) {
  Promotion p;
  put(p.models / kModel, "old model");
  put(p.models / kProjector, "old projector");
  put(p.staging / kModel, "new model");
  put(p.staging / kProjector, "new projector");
  // The projector cannot move into place, and then the old model cannot move back: the
  // first rename to the model's path is the new model going in, the second its restore.
  auto to_projector = fail_rename_to(p.models / kProjector, 1, EBUSY);
  auto model_count = std::make_shared<int>(0);
  const fs::path model_path = p.models / kModel;
  platform::ScopedFault fault([=](platform::Op op, const fs::path& path) {
    if (op == platform::Op::rename && path == model_path && ++*model_count == 2) return EIO;
    return to_projector(op, path);
  });
  auto promoted = promote_staged_pack(p.models, p.staging, spec_of({kModel, kProjector}));
  ASSERT_FALSE(promoted);
  const auto backups = p.backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(promoted.error(),
            "Could not promote validated model medgemma-1.5-4b-it.mmproj-f16.gguf: Device or resource busy (os error "
            "16); previous model files kept in " +
                backups[0]);
  // The old model survives in the backup; the projector, restored, is back in place; the new
  // model, promoted first, is gone again.
  EXPECT_EQ(slurp(fs::path(backups[0]) / kModel), "old model");
  EXPECT_EQ(slurp(p.models / kProjector), "old projector");
  EXPECT_FALSE(fs::exists(p.models / kModel));
}

TEST(PromoteStagedPack, BackupThatCannotBeDeletedAfterSuccessIsReported) {
  Promotion p;
  put(p.models / kModel, "old");
  put(p.staging / kModel, "new");
  platform::ScopedFault fault([](platform::Op op, const fs::path& path) {
    return op == platform::Op::remove && path.filename().string().starts_with(".model-backup-") ? EBUSY : 0;
  });
  auto promoted = promote_staged_pack(p.models, p.staging, spec_of({kModel}));
  ASSERT_FALSE(promoted);
  EXPECT_EQ(promoted.error(), "Device or resource busy (os error 16)");
  EXPECT_EQ(slurp(p.models / kModel), "new");
}

}  // namespace
}  // namespace kivo::distribution
