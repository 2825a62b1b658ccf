// Loading the model folder, and the translator slot: its texts, the codes checked before the
// engine runs, and failures inside the lock that are answered without stopping the next request.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bin/kivo_nllb/nllb_engine.hpp"
#include "model_bin_writer.hpp"
#include "platform/fault.hpp"
#include "support/test_support.hpp"
#include "tiny_models.hpp"

namespace kivo::nllb {
namespace {

namespace fs = std::filesystem;
using kivo::testing::TempFolder;

// A copy of a tiny model folder under `models_dir`; returns the model folder.
fs::path copy_tiny(const fs::path& models_dir, const std::string& variant = "tiny") {
  // The loader looks for a subfolder of exactly this name, so the copy takes it whatever variant
  // it comes from. Tests damage the copy; the shared tiny model stays as it was.
  const fs::path folder = models_dir / std::string(kModelFolderName);
  // The recursive copy creates the model folder itself but not the directories above it, so the
  // parent has to exist first.
  fs::create_directories(models_dir);
  fs::copy(testing::model_folder_of(variant), folder, fs::copy_options::recursive);
  return folder;
}

// Loads straight from the shared model folder, without a copy, so it suits tests that leave the
// files alone. A failed load ends the whole test process: there is no Translator to return, and an
// ASSERT macro cannot be used in a function that returns a value.
Translator load_tiny(const std::string& variant = "tiny") {
  auto translator = nllb_load_models_in(testing::models_dir_of(variant));
  if (!translator) {
    ADD_FAILURE() << translator.error();
    std::abort();
  }
  return std::move(*translator);
}

// Each row damages a fresh copy of the tiny model in one way and gives the error text that must
// come back. A row needs no cleanup, because the next one starts from its own temporary folder.
TEST(NllbLoad, NamesWhatIsMissingOrBroken) {
  struct Case {
    const char* name;
    // Gets the models directory before it exists. The first row leaves it that way, so a missing
    // parent is reported just like a missing model folder.
    std::function<void(const fs::path& models_dir)> lay_out;
    // A function rather than a string, since most paths in the texts lie in a temporary folder
    // whose name is known only while the test runs.
    std::function<std::string(const fs::path& folder)> error;
    bool whole = true;  // false: the error begins with this (the rest is a library's text)
    // For a failure that cannot be laid out on disk: the files are whole, and the first open for
    // reading fails with EIO.
    std::optional<platform::FaultHook> fault = std::nullopt;
  };
  const Case cases[] = {
      {"no model folder", [](const fs::path&) {}, [](const fs::path& f) { return "NLLB model not found at " + f.string(); }},
      {"no tokenizer model", [](const fs::path& m) { fs::remove(copy_tiny(m) / "sentencepiece.bpe.model"); },
       [](const fs::path& f) { return "SentencePiece model not found at " + (f / "sentencepiece.bpe.model").string(); }},
      {"unreadable tokenizer model",
       [](const fs::path& m) { kivo::testing::put(copy_tiny(m) / "sentencepiece.bpe.model", "not a model"); },
       [](const fs::path&) { return std::string("SPM load: "); }, false},
      {"no model.bin", [](const fs::path& m) { fs::remove(copy_tiny(m) / "model.bin"); },
       [](const fs::path& f) { return "Translator: cannot open " + (f / "model.bin").string() + ": No such file or directory (os error 2)"; }},
      {"model.bin cut in half",
       [](const fs::path& m) {
         const fs::path bin = copy_tiny(m) / "model.bin";
         // The first half stays in place, so the file still opens and the error has to come from
         // noticing that its data runs short.
         fs::resize_file(bin, fs::file_size(bin) / 2);
       },
       [](const fs::path&) { return std::string("Translator: model.bin is truncated: the data of "); }, false},
      {"no config.json", [](const fs::path& m) { fs::remove(copy_tiny(m) / "config.json"); },
       [](const fs::path& f) {
         return "Translator: cannot read " + (f / "config.json").string() + ": No such file or directory (os error 2)";
       }},
      {"config.json unreadable", [](const fs::path& m) { (void)copy_tiny(m); },
       [](const fs::path& f) { return "Translator: cannot read " + (f / "config.json").string() + ": Input/output error (os error 5)"; },
       true, platform::fail_nth(platform::Op::open_read, 1, EIO)},
      {"config.json not an object", [](const fs::path& m) { kivo::testing::put(copy_tiny(m) / "config.json", "[]"); },
       [](const fs::path&) { return std::string("Translator: config.json is not a JSON object"); }},
      {"a flag of the wrong type",
       [](const fs::path& m) { kivo::testing::put(copy_tiny(m) / "config.json", R"({"add_source_eos": "no"})"); },
       [](const fs::path&) { return std::string("Translator: config.json: add_source_eos is not true or false"); }},
      {"no vocabulary", [](const fs::path& m) { fs::remove(copy_tiny(m) / "shared_vocabulary.json"); },
       [](const fs::path& f) { return "Translator: no shared_vocabulary.json or shared_vocabulary.txt in " + f.string(); }},
      {"vocabulary without the end token",
       [](const fs::path& m) { kivo::testing::put(copy_tiny(m) / "shared_vocabulary.json", R"(["<s>", "<unk>"])"); },
       [](const fs::path&) { return std::string("Translator: the token </s> is not in the vocabulary"); }},
      {"vocabulary entry not a string",
       [](const fs::path& m) { kivo::testing::put(copy_tiny(m) / "shared_vocabulary.json", R"(["<s>", 5])"); },
       [](const fs::path&) { return std::string("Translator: shared_vocabulary.json: entry 1 is not a string"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const fs::path models = dir / "models";
    c.lay_out(models);
    std::optional<platform::ScopedFault> fault;
    // Armed only after the folder is laid out, so that the copying cannot use up the fault meant
    // for the loader. It lives until the end of this pass through the loop and does not reach the
    // next case.
    if (c.fault) fault.emplace(*c.fault);
    ::testing::internal::CaptureStderr();
    auto loaded = nllb_load_models_in(models);
    (void)::testing::internal::GetCapturedStderr();
    // An ASSERT here leaves the whole test, so a row that loads by mistake also keeps the rows
    // after it from running.
    ASSERT_FALSE(loaded.has_value());
    const std::string expected = c.error(models / std::string(kModelFolderName));
    if (c.whole) {
      EXPECT_EQ(loaded.error(), expected);
    } else {
      // Cutting from position 0 is valid even when the error is shorter than the prefix; the
      // comparison then simply fails, and the full error is printed.
      EXPECT_EQ(loaded.error().substr(0, expected.size()), expected) << loaded.error();
    }
  }
}

TEST(NllbLoad, ReadsTheSystemModelsFolderAndSaysSo) {
  TempFolder dir;
  const fs::path folder = copy_tiny(dir / "models");
  // nllb_load_models takes no path, so the variable has to be set before the call and stay set
  // while it runs.
  kivo::testing::ScopedEnv env({{"KIVO_MODELS_DIR", (dir / "models").string()}});
  ::testing::internal::CaptureStderr();
  auto loaded = nllb_load_models();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // The whole captured text is compared, so one more line on stderr, or the two in another order,
  // fails the test.
  EXPECT_EQ(log, "[kivo-nllb] Loading model: " + folder.string() + "\n[kivo-nllb] Model loaded OK\n");
}

// One token a line, every line ending in CR LF: the CR is not part of the token.
TEST(NllbLoad, ReadsAVocabularyWrittenAsText) {
  TempFolder dir;
  const fs::path folder = copy_tiny(dir / "models");
  std::string lines;
  const TranslationModel& json_model = testing::tiny_model("tiny");
  // A token's id is its line number counted from zero, so the lines must be written in id order
  // for the two vocabularies to agree.
  for (std::size_t id = 0; id < json_model.vocabulary().size(); ++id) lines += json_model.vocabulary().token(id) + "\r\n";
  // With the JSON list gone, the text file is the only vocabulary left in the folder.
  fs::remove(folder / "shared_vocabulary.json");
  kivo::testing::put(folder / "shared_vocabulary.txt", lines);
  auto text_model = TranslationModel::open(folder);
  ASSERT_TRUE(text_model.has_value()) << text_model.error();
  // Equal sizes also show that the CR LF after the last token does not add an empty entry.
  ASSERT_EQ(text_model->vocabulary().size(), json_model.vocabulary().size());
  // A CR left on the line would make this token differ from the plain end token.
  EXPECT_EQ(text_model->vocabulary().token(2), "</s>");
  EXPECT_EQ(text_model->vocabulary().id("spa_Latn"), json_model.vocabulary().id("spa_Latn"));
}

TEST(NllbTranslatorSlot, AnswersNotLoadedUntilFilledAndIsFilledOnce) {
  TranslatorState state;
  // The upper-case EN would be refused by a filled slot. Getting the not-loaded answer here shows
  // that the slot is checked before the codes.
  auto empty = state.translate("Hello", "EN", "es");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Translator not loaded");
  EXPECT_TRUE(state.fill(load_tiny()));
  // The second model is a different variant, so the translation below would show it if the refused
  // fill had replaced the first one.
  EXPECT_FALSE(state.fill(load_tiny("ending")));
  auto answer = state.translate("Hello", "en", "es");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->translated, testing::reference_case("beam_hello").translated);  // still the first model
}

TEST(NllbTranslatorSlot, RefusesCodesBeforeTheEngineRunsAndRunsItForEqualCodes) {
  TranslatorState state;
  ASSERT_TRUE(state.fill(load_tiny()));
  int engine_runs = 0;
  // The hook only counts and returns, so translation carries on after it. It holds a reference to
  // engine_runs, which must therefore be declared first and outlive it.
  ScopedTranslateFault count([&] { ++engine_runs; });
  struct Case {
    const char* source;
    const char* target;
    const char* error;  // nullptr: translated
    int runs;
  };
  // Codes must match exactly, case and region included. The row xx to yy has two bad codes and
  // names xx, so the source is checked before the target. The last row shows that equal codes are
  // no shortcut: the engine still runs once.
  const Case cases[] = {
      {"en", "EN", "Unsupported language code: EN", 0},
      {"en", "en-US", "Unsupported language code: en-US", 0},
      {"EN", "es", "Unsupported language code: EN", 0},
      {"xx", "yy", "Unsupported language code: xx", 0},
      {"en", "", "Unsupported language code: ", 0},
      {"fr", "fr", nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " to " + c.target);
    // One hook serves all rows, so the count has to start from zero for each.
    engine_runs = 0;
    auto answer = state.translate("Bonjour", c.source, c.target);
    EXPECT_EQ(engine_runs, c.runs);
    if (c.error != nullptr) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), c.error);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      // Only the French row reaches this branch, which is why the codes are written out here.
      EXPECT_EQ(answer->source_lang, "fr");
      EXPECT_EQ(answer->target_lang, "fr");
    }
  }
}

// Each failure is answered, and the same slot translates the next request as before.
TEST(NllbTranslatorSlot, AFailureInsideTheLockIsAnsweredAndTheNextRequestIsServed) {
  // One slot serves all the cases, so damage left by one failure would show in the translation
  // that follows it.
  TranslatorState state;
  ASSERT_TRUE(state.fill(load_tiny()));
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* error;
  };
  // The first two texts come from the exception's what(). An int has none, so the third needs a
  // catch for anything else and a fixed text.
  const Case cases[] = {
      {"an error of the library", [] { throw std::runtime_error("tokenizer exploded"); }, "Translation: tokenizer exploded"},
      {"out of memory", [] { throw std::bad_alloc(); }, "Translation: std::bad_alloc"},
      {"something that is not an exception class", [] { throw 7; }, "Translation: unknown failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block ends the hook's life before the next request, which has to run without a
      // fault.
      ScopedTranslateFault fault(c.fault);
      auto failed = state.translate("Hello", "en", "es");
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error(), c.error);
    }
    auto next = state.translate("Hello", "en", "es");
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(next->translated, testing::reference_case("beam_hello").translated);
  }
}

// A vocabulary that reaches past the embedding table: the piece that lands there is an error of
// that request, found before the table is read, and other texts still translate.
TEST(NllbTranslatorSlot, AnIdOutsideTheModelIsAnErrorOfThatRequestOnly) {
  TempFolder dir;
  const fs::path folder = copy_tiny(dir / "models");
  const TranslationModel& tiny = testing::tiny_model("tiny");
  // The first piece of the reference text Hello, so translating Hello is sure to meet the moved
  // id.
  const std::string moved = testing::reference_case("beam_hello").source_pieces.front();
  std::vector<std::string> tokens;
  for (std::size_t id = 0; id < tiny.vocabulary().size(); ++id) tokens.push_back(tiny.vocabulary().token(id));
  for (std::string& t : tokens) {
    // Renamed in place rather than removed: removing it would shift the id of each later token and
    // break other texts too.
    if (t == moved) t = "<moved>";
  }
  // The appended token's id is the old vocabulary size, 144. The embedding rows are numbered 0 to
  // 143, so it lands one past the last.
  tokens.push_back(moved);
  kivo::testing::put(folder / "shared_vocabulary.json", testing::json_array(tokens));

  ::testing::internal::CaptureStderr();
  auto translator = nllb_load_models_in(dir / "models");
  (void)::testing::internal::GetCapturedStderr();
  // The longer vocabulary does not stop the model from loading; the mismatch comes out only when a
  // text uses the id.
  ASSERT_TRUE(translator.has_value()) << translator.error();
  TranslatorState state;
  ASSERT_TRUE(state.fill(std::move(*translator)));
  auto failed = state.translate("Hello", "en", "es");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Translation: token id 144 is outside the encoder's embedding table of 144 rows");
  auto next = state.translate("water", "en", "es");
  EXPECT_TRUE(next.has_value()) << next.error();
}

TEST(NllbTranslatorSlot, TheProcessWideSlotServesNllbTranslateText) {
  // This has to run before the fill below, and nothing earlier in the same process may have filled
  // the shared slot, because a slot cannot be emptied or filled again.
  auto before = nllb_translate_text("Hello", "en", "es");
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), "Translator not loaded");
  ASSERT_TRUE(translator_state().fill(load_tiny()));
  auto answer = nllb_translate_text("Hello", "en", "es");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->translated, testing::reference_case("beam_hello").translated);
  // Empty text is a success with an empty translation, not an error.
  auto empty = nllb_translate_text("", "en", "la");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->translated, "");
}

}  // namespace
}  // namespace kivo::nllb
