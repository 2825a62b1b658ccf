// Which model file is taken, what loading says, and the process's one model slot.
#include "bin/kivo_whisper/whisper_model.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bin/kivo_whisper/whisper_lines.hpp"
#include "whisper_test_support.hpp"

namespace kivo::whisper {
namespace {

using testing::TempFolder;

// Every case builds its own temporary folder, so a file from one case can't satisfy the next.
// Together the cases fix the preference: base, then base.en, then small, then tiny. The second and
// third cases create the preferred file last, so the order of creation can't explain the result.
TEST(FindModelFile, TheFirstCandidateThatExistsWins) {
  struct Case {
    const char* what;
    std::vector<std::string> present;
    std::string taken;  // empty: none
  };
  const Case cases[] = {
      {"small and tiny", {"ggml-small.bin", "ggml-tiny.bin"}, "ggml-small.bin"},
      {"base beats every other", {"ggml-tiny.bin", "ggml-small.bin", "ggml-base.en.bin", "ggml-base.bin"}, "ggml-base.bin"},
      {"base.en before small", {"ggml-small.bin", "ggml-base.en.bin"}, "ggml-base.en.bin"},
      {"tiny alone", {"ggml-tiny.bin"}, "ggml-tiny.bin"},
      {"other names are not looked for", {"ggml-medium.bin", "ggml-large-v3.bin", "base.bin", "GGML-BASE.BIN"}, ""},
      {"a folder under a candidate name is an entry too", {"ggml-base.bin/"}, "ggml-base.bin"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder models;
    for (const std::string& name : c.present) {
      // A trailing slash in the table marks a folder: "ggml-base.bin/" loses its last character
      // and becomes a directory called "ggml-base.bin".
      if (name.ends_with('/')) {
        std::filesystem::create_directories(models / name.substr(0, name.size() - 1));
      } else {
        kivo::testing::put(models / name, "x");
      }
    }
    auto found = find_model_file(models.path());
    // ASSERT ends the test at the first mismatch, so error() is read only when there is an error
    // and the path only when there is one.
    if (c.taken.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), "No ggml-*.bin found in KIVO_MODELS_DIR");
    } else {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, models / c.taken);
    }
  }
}

// The search follows links: a dangling link under the preferred name counts as absent and tiny is
// taken. Unlike the folder case above, nothing can be reached through this name.
TEST(FindModelFile, ALinkToNothingIsNoEntry) {
  TempFolder models;
  std::filesystem::create_symlink(models / "gone.bin", models / "ggml-base.bin");
  kivo::testing::put(models / "ggml-tiny.bin", "x");
  auto found = find_model_file(models.path());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, models / "ggml-tiny.bin");
}

// A folder that doesn't exist gives the same text as an empty one, so a caller can't tell the two
// apart.
TEST(FindModelFile, AMissingFolderHasNoModel) {
  auto found = find_model_file("/nonexistent/kivo/models");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "No ggml-*.bin found in KIVO_MODELS_DIR");
}

// A wrong magic, no bytes, plain text and no file at all end in one identical message, which names
// neither path nor cause; the trace supplies the path when a case fails.
TEST(LoadModelFile, FilesTheLibraryCannotUse) {
  TempFolder folder;
  kivo::testing::put(folder / "empty.bin", "");
  kivo::testing::put(folder / "text.bin", "not a model at all\n");
  const std::filesystem::path cases[] = {testing::kBadMagicModel, folder / "empty.bin", folder / "text.bin",
                                         folder / "absent.bin"};
  for (const auto& path : cases) {
    SCOPED_TRACE(path.string());
    auto context = load_model_file(path);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error(), "Whisper load failed: Failed to create a new whisper context.");
  }
}

TEST(LoadModelFile, APathThatIsNotUtf8IsNeverOpened) {
  // The same model under a name that is not UTF-8 reaches the library as the empty text.
  TempFolder folder;
  // The byte 0xff never occurs in UTF-8, yet a Linux file name may hold it. The dot after it also
  // ends the hex escape; a hex digit there would be read as part of it.
  const std::filesystem::path odd = folder / std::string("model-\xff.bin");
  std::filesystem::copy_file(testing::kTinyModel, odd);
  auto context = load_model_file(odd);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(), "Whisper load failed: Failed to create a new whisper context.");
}

TEST(WhisperLoadModel, FillsTheSlotOnceAndSaysSo) {
  testing::ServiceFolders folders(testing::kTinyModel, "ggml-tiny.bin");
  kivo::testing::ScopedEnv env(folders.env());
  ScopedModelSlot slot;
  ScopedLineCapture lines;
  // The slot belongs to the process, not to a test. If it were already full here, the first load
  // would return the earlier model and the expected lines would be missing.
  EXPECT_FALSE(whisper_model_loaded());
  auto first = whisper_load_model();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(whisper_model_loaded());
  // Later calls take the slot: the folder is not looked at again.
  std::filesystem::remove(folders.models / "ggml-tiny.bin");
  auto second = whisper_load_model();
  ASSERT_TRUE(second) << second.error();
  // Equal pointers show that both calls share one loaded context rather than two equal copies.
  EXPECT_EQ(second->get(), first->get());
  // Two calls, but one pair of lines: taking the model from the slot is silent.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                               "[kivo-whisper] Loading model: " + (folders.models / "ggml-tiny.bin").string(),
                               "[kivo-whisper] Model loaded OK",
                           }));
}

TEST(WhisperLoadModel, AFailureLeavesTheSlotEmptyForTheNextCall) {
  testing::ServiceFolders folders(testing::kBadMagicModel, "ggml-base.bin");
  kivo::testing::ScopedEnv env(folders.env());
  ScopedModelSlot slot;
  ScopedLineCapture lines;
  auto bad = whisper_load_model();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Whisper load failed: Failed to create a new whisper context.");
  EXPECT_FALSE(whisper_model_loaded());
  // The good model goes under the same name as the refused one, so overwriting must be asked for;
  // without it copy_file fails because the target exists.
  std::filesystem::copy_file(testing::kTinyModel, folders.models / "ggml-base.bin",
                             std::filesystem::copy_options::overwrite_existing);
  auto good = whisper_load_model();
  ASSERT_TRUE(good) << good.error();
  const std::string loading = "[kivo-whisper] Loading model: " + (folders.models / "ggml-base.bin").string();
  // The loading line is written before each attempt, hence twice, and the OK line only after
  // success. The failure itself is reported through the returned error, not as a line.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{loading, loading, "[kivo-whisper] Model loaded OK"}));
}

}  // namespace
}  // namespace kivo::whisper
