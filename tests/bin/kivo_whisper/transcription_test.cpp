// The rules around the model run: the language decision, the parameters the library is
// given, the transcript made of segments, and runs of the real runtime on random-weight
// models (which say arbitrary words, so only the service's own rules are checked).
#include "bin/kivo_whisper/transcription.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bin/kivo_whisper/audio_decode.hpp"
#include "bin/kivo_whisper/whisper_lines.hpp"
#include "bin/kivo_whisper/whisper_model.hpp"
#include "text/unicode_text.hpp"
#include "whisper_test_support.hpp"

namespace kivo::whisper {
namespace {

// The tail of the line written for a language that is not in the table. It begins with the closing
// quote, so a row puts just the trimmed value before it.
const std::string kUnsupported = "' is unsupported; using model auto-detection";

// The value is trimmed, compared with "auto" in any letter case, and then looked up in exact case.
// So " en " is found, while "EN" is not: it falls back to detection and one line is written.
TEST(DecideLanguage, TrimmedCodesAndNamesOfTheTableAreUsedAsTheyStand) {
  struct Case {
    const char* what;
    std::string lang;
    LanguageChoice choice;
    std::vector<std::string> lines;
  };
  // An empty choice stands for detection. Trimming covers Unicode white space too, such as U+00A0
  // and U+3000, and a name that is found stays a name: "english" is not turned into "en".
  const Case cases[] = {
      {"absent", "auto", {}, {}},
      {"empty", "", {}, {}},
      {"white space only", " \t\n", {}, {}},
      {"auto in capitals", "AUTO", {}, {}},
      {"auto mixed, padded", " Auto ", {}, {}},
      {"a code", "en", {false, "en"}, {}},
      {"a padded code", " en ", {false, "en"}, {}},
      {"a code padded by a no-break space", "\u00a0de\u3000", {false, "de"}, {}},
      {"an English name", "english", {false, "english"}, {}},
      {"another name", "swahili", {false, "swahili"}, {}},
      {"a code in capitals", "EN", {}, {"[kivo-whisper] Requested language 'EN" + kUnsupported}},
      {"a name in capitals", "English", {}, {"[kivo-whisper] Requested language 'English" + kUnsupported}},
      {"a regional form", " en-US ", {}, {"[kivo-whisper] Requested language 'en-US" + kUnsupported}},
      {"autodetect", "autodetect", {}, {"[kivo-whisper] Requested language 'autodetect" + kUnsupported}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedLineCapture lines;
    auto choice = decide_language(c.lang);
    ASSERT_TRUE(choice) << choice.error().text;
    EXPECT_EQ(*choice, c.choice);
    EXPECT_EQ(lines.lines(), c.lines);
  }
}

TEST(DecideLanguage, ANulCannotReachTheLibrary) {
  // Explicit lengths keep the NUL inside the strings. The library's lookup takes a C string, which
  // ends at the first NUL, so "en" with a NUL behind it would pass there for plain "en".
  const std::string cases[] = {std::string("\0", 1), std::string("en\0", 3), std::string(" \0de ", 5)};
  for (const std::string& lang : cases) {
    auto choice = decide_language(lang);
    ASSERT_FALSE(choice);
    EXPECT_EQ(choice.error(),
              (ListenFailure{ListenFailure::Kind::abnormal,
                             "the language value holds a NUL character, which the model's language table cannot be asked for"}));
  }
}

TEST(RunParameters, FastIsGreedyWithOneCandidateElseABeamOfFive) {
  // This is the formula of the library's own default, so the check further down holds on machines
  // with fewer than four cores as well.
  const int threads = std::min(4, static_cast<int>(std::thread::hardware_concurrency()));
  const LanguageChoice german{false, "de"};
  struct Case {
    bool fast;
    whisper_sampling_strategy strategy;
    int best_of;
    int beam_size;
    float patience;
  };
  // The fields of the strategy that is not chosen stay at -1.
  const Case cases[] = {
      {true, WHISPER_SAMPLING_GREEDY, 1, -1, -1.0f},
      {false, WHISPER_SAMPLING_BEAM_SEARCH, -1, 5, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fast ? "fast" : "not fast");
    const whisper_full_params p = run_parameters(c.fast, german);
    EXPECT_EQ(p.strategy, c.strategy);
    EXPECT_EQ(p.greedy.best_of, c.best_of);
    EXPECT_EQ(p.beam_search.beam_size, c.beam_size);
    EXPECT_EQ(p.beam_search.patience, c.patience);
    // Two character pointers are compared by address, not by text. The parameters point into the
    // choice's own string, so the choice must outlive every use of them.
    EXPECT_EQ(p.language, german.language.c_str());
    // With this flag set the library would return after detecting the language, without
    // transcribing.
    EXPECT_FALSE(p.detect_language);
    EXPECT_EQ(p.no_speech_thold, 0.65f);
    EXPECT_FALSE(p.print_special);
    EXPECT_FALSE(p.print_progress);
    EXPECT_FALSE(p.print_realtime);
    // The library's defaults stay.
    EXPECT_EQ(p.n_threads, threads);
    EXPECT_FALSE(p.translate);
    EXPECT_TRUE(p.suppress_blank);
    EXPECT_EQ(p.temperature, 0.0f);
    EXPECT_EQ(p.temperature_inc, 0.2f);
  }
  // A null language makes the library detect it. The choice is a temporary, but no pointer into it
  // is kept.
  EXPECT_EQ(run_parameters(true, LanguageChoice{}).language, nullptr);
}

TEST(AssembleTranscript, TrimmedSegmentsJoinedAndAnnotationsLeftOut) {
  struct Case {
    const char* what;
    std::vector<std::optional<std::string>> segments;
    std::string text;
  };
  // Each segment is trimmed and left out whole if it then begins with a bracket or parenthesis, so
  // "  [x] y" loses its y as well. The rest are joined by one space. An empty segment still counts
  // as a part: "one", "" and "two" give "one  two" with two spaces, while an unreadable one is not
  // joined at all.
  const Case cases[] = {
      {"none", {}, ""},
      {"two that begin with a space", {" Hello there.", " How are you?"}, "Hello there. How are you?"},
      {"padding inside a segment stays", {" a  b "}, "a  b"},
      {"only annotations", {" [BLANK_AUDIO]", "(wind blowing)", "[Music]"}, ""},
      {"an annotation between words", {" one", " [inaudible]", " two"}, "one two"},
      {"a bracket later in the text counts", {" one [two]", " (three) four"}, "one [two]"},
      {"an empty one leaves two spaces", {" one", "", " two"}, "one  two"},
      {"a blank one too", {" one", "   ", " two"}, "one  two"},
      {"an unreadable one is skipped", {" one", std::nullopt, " two"}, "one two"},
      {"white space of every kind", {"\u3000one\t", "\ntwo\u00a0"}, "one two"},
      {"annotation after trimming", {"  [x] y"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(assemble_transcript(c.segments), c.text);
  }
}

// The rate is 16,000 samples a second, so one sample is 0.0000625 s and 28,800,000 are the 1,800 s
// that the service takes at most. The cast shows the digits that the JSON answer prints for 1.1 s.
TEST(DurationOf, SamplesOverTheModelRateInSinglePrecision) {
  EXPECT_EQ(duration_of(8'000), 0.5f);
  EXPECT_EQ(static_cast<double>(duration_of(17'600)), 1.100000023841858);
  EXPECT_EQ(duration_of(1), 6.25e-05f);
  EXPECT_EQ(duration_of(28'800'000), 1800.0f);
}

// A model of the test's own for the whole case.
class ModelRun : public ::testing::Test {
 protected:
  // It returns void because a fatal gtest assertion can stand only in a function that does.
  void load(const std::filesystem::path& model) {
    auto loaded = load_model_file(model);
    ASSERT_TRUE(loaded) << loaded.error();
    context_ = std::move(*loaded);
  }
  // The noise goes through the service's own decoder, so the model gets samples in the form a
  // request would give. EXPECT is used because the function returns a value.
  static std::vector<float> noise(std::size_t samples) {
    auto decoded = decode_audio(testing::noise_wav(samples));
    EXPECT_TRUE(decoded);
    return decoded ? *decoded : std::vector<float>{};
  }

  ModelContext context_;
};

// The three values all mean detection, and the answer is then the code of the language found, not
// the value that was sent.
TEST_F(ModelRun, DetectionAnswersTheLibrarysCodeForWhatItFound) {
  load(testing::kGermanModel);
  const std::vector<float> samples = noise(32'000);
  const std::string detecting[] = {"auto", "", " AUTO "};
  for (const std::string& lang : detecting) {
    SCOPED_TRACE(lang);
    auto response = transcribe(*context_, samples, lang, true);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->language, "de");
    EXPECT_EQ(response->duration_seconds, 2.0f);
  }
}

TEST_F(ModelRun, ARequestedLanguageIsAnsweredAsItWasLookedUp) {
  load(testing::kGermanModel);
  const std::vector<float> samples = noise(24'000);
  struct Case {
    std::string lang;
    std::string language;
    std::size_t lines;
  };
  // The answer is the trimmed value as it was looked up, so "english" comes back as the name. The
  // one line counted for "English" is the notice that it is unsupported.
  const Case cases[] = {
      {" en ", "en", 0},
      {"english", "english", 0},
      {"fr", "fr", 0},
      // Not in the table: detected, which this model always makes German.
      {"English", "de", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    ScopedLineCapture lines;
    auto response = transcribe(*context_, samples, c.lang, true);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->language, c.language);
    EXPECT_EQ(response->duration_seconds, 1.5f);
    EXPECT_EQ(lines.lines().size(), c.lines);
  }
}

TEST_F(ModelRun, BothStrategiesRunToAnAnswer) {
  load(testing::kTinyModel);
  const std::vector<float> samples = noise(48'000);
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "beam search");
    auto response = transcribe(*context_, samples, "en", fast);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->language, "en");
    EXPECT_EQ(response->duration_seconds, 3.0f);
    // Whatever the words, the transcript is trimmed and holds no annotation.
    EXPECT_EQ(response->text, std::string(text::trim_white_space(response->text)));
    EXPECT_FALSE(response->text.starts_with('['));
    EXPECT_FALSE(response->text.starts_with('('));
  }
}

// The library needs at least 100 ms of audio and otherwise returns without a segment, which is a
// success with an empty text. 1,500 / 16,000 is 0.09375, a value that a float holds exactly.
TEST_F(ModelRun, UnderATenthOfASecondTheLibraryMakesNoSegment) {
  load(testing::kTinyModel);
  auto response = transcribe(*context_, noise(1'500), "en", false);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(*response, (ListenResponse{"", "en", 0.09375f}));
}

// The kind decides the status of the answer: a rejected failure becomes a 400 and an abnormal one
// a 500 with "Task failed: ".
TEST_F(ModelRun, LibraryFailuresNameTheirStep) {
  load(testing::kTinyModel);
  const std::vector<float> samples = noise(16'000);
  {
    ScopedTranscriptionSeam seam({.fail_state = true, .run = {}});
    auto response = transcribe(*context_, samples, "en", true);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), (ListenFailure{ListenFailure::Kind::rejected, "State: the decoding state could not be made"}));
  }
  {
    // The number is taken as the library's own result, and any code but 0 shows up in the message.
    ScopedTranscriptionSeam seam({.fail_state = false, .run = [](const whisper_full_params&) { return -6; }});
    auto response = transcribe(*context_, samples, "en", true);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), (ListenFailure{ListenFailure::Kind::rejected, "Eval: the run failed with code -6"}));
  }
  // A NUL is refused before the run, after the state: the state's failure comes first.
  {
    // Both faults are present, so the kind tells which was met first: rejected comes from the
    // state, abnormal would come from the NUL.
    ScopedTranscriptionSeam seam({.fail_state = true, .run = {}});
    auto response = transcribe(*context_, samples, std::string("e\0n", 3), true);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ListenFailure::Kind::rejected);
  }
  // The seam ended with its block, so the state is made this time and the same value fails on its
  // NUL.
  auto response = transcribe(*context_, samples, std::string("e\0n", 3), true);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ListenFailure::Kind::abnormal);
}

}  // namespace
}  // namespace kivo::whisper
