// The synthesis commands on the tiny stand-in model, with a recording stand-in for espeak-ng
// whose IPA fixes the number of ids (and so the samples: 2400 per id): the order of the checks,
// the voice each request is spoken with, the audio and its duration, the silence between
// segments, the queue and its busy flag on every way out, and the status answers.
#include <atomic>
#include <cmath>
#include <limits>
#include <chrono>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/tts/tts_commands.hpp"
#include "commands/tts/tts_test_audio.hpp"
#include "json/json_write.hpp"
#include "models/tts/kokoro.hpp"
#include "models/tts/tts_test_env.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"

namespace kivo::commands::tts {
namespace {

namespace fs = std::filesystem;
using kivo::testing::decode_wav_data_url;
using kivo::testing::FakeEspeak;
using kivo::testing::ScopedEnv;
using kivo::testing::TinyModelsDir;
using records::MultiSynthRequest;
using records::SynthesizeRequest;
using records::SynthSegment;

// "ɹˈɛdi": 5 symbols, 7 ids, 16800 samples, 700 ms.
constexpr const char* kReadyIpa = "ipa \u0279\u02C8\u025Bdi";
// 8 symbols, 10 ids, 24000 samples, one second.
constexpr const char* kSecondIpa = "ipa abcdefgh";

// Written as compact text, a status answer is compared whole, so an extra or missing key fails the
// test too.
std::string reply(const json::Value& value) { return json::write_compact(value); }

class TtsCommands : public ::testing::Test {
 protected:
  // Runs after the test body, whose locals are gone by then, and before the members are destroyed.
  // Every test here therefore also checks that the busy flag was cleared, including those that end
  // in an error.
  void TearDown() override { EXPECT_FALSE(TTS_BUSY.load()) << "the busy flag outlived its synthesis"; }
  ScopedEnv env_{kivo::testing::ort_library_env()};
  TinyModelsDir models_;
  models::tts::ScopedKokoroState fresh_;
};

// Pins the order speed, text, language by breaking several rules at once: an empty text with speed
// 3.0 and "xx" reports the speed, and the same text and language at speed 1.0 report the text.
TEST_F(TtsCommands, ChecksComeFirstAndTouchNothing) {
  FakeEspeak fake(kReadyIpa);
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    SynthesizeRequest request;
    std::string error;
  };
  // 0.49 and 2.01 lie just outside the range, and NaN must be refused although it compares false
  // with both bounds. A text of tab, newline and U+3000 counts as blank. Language codes match
  // exactly: another case, a region suffix or a leading space is unsupported, and the message
  // repeats the code as given.
  const Case cases[] = {
      {{"Ready", "auto", 0.49f, "en"}, "TTS speed must be between 0.5 and 2.0"},
      {{"Ready", "auto", 2.01f, "en"}, "TTS speed must be between 0.5 and 2.0"},
      {{"Ready", "auto", inf, "en"}, "TTS speed must be between 0.5 and 2.0"},
      {{"Ready", "auto", -inf, "en"}, "TTS speed must be between 0.5 and 2.0"},
      {{"Ready", "auto", std::nanf(""), "en"}, "TTS speed must be between 0.5 and 2.0"},
      {{"", "auto", 3.0f, "xx"}, "TTS speed must be between 0.5 and 2.0"},
      {{"  ", "auto", 1.0f, "en"}, "TTS text is required"},
      {{"\t\n\u3000", "auto", 1.0f, "en"}, "TTS text is required"},
      {{"", "auto", 1.0f, "xx"}, "TTS text is required"},
      {{"Ready", "auto", 1.0f, "EN"}, "Unsupported TTS language code: EN"},
      {{"Ready", "auto", 1.0f, ""}, "Unsupported TTS language code: "},
      {{"Ready", "auto", 1.0f, "en-US"}, "Unsupported TTS language code: en-US"},
      {{"Ready", "auto", 1.0f, " en"}, "Unsupported TTS language code:  en"},
  };
  for (const Case& c : cases) {
    auto result = tts_synthesize(c.request);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  const SynthSegment ok{"hola", "es"};
  struct MultiCase {
    MultiSynthRequest request;
    std::string error;
  };
  // The speed is checked before the number of segments, so no segments at speed 0.0 reports the
  // speed. Segments are then checked in order: the unsupported "xx" in the third is reported, not
  // the empty text in the fourth.
  const MultiCase multi[] = {
      {{{}, 0.0f}, "TTS speed must be between 0.5 and 2.0"},
      {{{}, 1.0f}, "TTS multi-synthesis requires between 1 and 42 segments"},
      {{std::vector<SynthSegment>(43, ok), 1.0f}, "TTS multi-synthesis requires between 1 and 42 segments"},
      {{{ok, ok, {"hallo", "xx"}, {"", "de"}}, 1.0f}, "Unsupported TTS language code: xx"},
      {{{ok, {" ", "de"}}, 1.0f}, "TTS text is required"},
  };
  for (const MultiCase& c : multi) {
    auto result = tts_synthesize_multi(c.request);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  // The valid segments ahead of a bad one were not spoken either: the whole request is checked
  // before espeak-ng is run or the model is loaded.
  EXPECT_TRUE(fake.runs().empty());
  EXPECT_FALSE(models::tts::kokoro_loaded());
}

// Follows one request through to its WAV: 7 ids of 2400 samples make 16800 samples, which at 24000
// a second last 0.7 s, or 700 ms.
TEST_F(TtsCommands, OneUtteranceWithItsLogLines) {
  FakeEspeak fake(kReadyIpa);
  log::Capture capture;
  auto result = tts_synthesize({"Ready", "auto", 1.0f, "en"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->sample_rate, 24000u);
  EXPECT_EQ(result->duration_ms, 700u);
  const auto wav = decode_wav_data_url(result->audio_base64);
  // 44 header bytes and 2 bytes a sample make 33644 bytes. Base64 turns each started group of 3
  // into 4 characters, so 11215 groups give the 44860 in the last log line, which leaves out the
  // data URL's prefix.
  EXPECT_EQ(wav.size, 44u + 2 * 16800);
  EXPECT_EQ(wav.header, kivo::testing::wav_header_of(16800));
  ASSERT_EQ(fake.runs().size(), 1u);
  // The language "en" reaches espeak-ng as en-us. The text goes through a file whose name holds
  // digits and a 36-character id, so the pattern fixes the shape of the name and not its value.
  EXPECT_TRUE(std::regex_match(fake.runs()[0], std::regex("-v en-us --ipa -q -f .*/kivo_espeak_[0-9]+_[-0-9a-f]{36}\\.txt\\|600\\|Ready")))
      << fake.runs()[0];
  // The capture may also hold lines logged under other targets. Keeping this one target lets the
  // full list, its wording and its order be compared exactly.
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    if (line.target == "app_lib::commands::tts") lines.push_back(line.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[TTS] Starting synthesis: text='Ready', voice='auto', lang='en', speed=1",
                       "[TTS] Model loaded OK",
                       "[TTS] Voice resolved: af_heart",
                       "[TTS] Preprocessed text (lang en\u2192en): 'Ready'",
                       "[TTS] Synthesis plan: one utterance, tokens=7",
                       "[TTS] Audio extracted: 16800 samples (0.7s at 24kHz)",
                       "[TTS] WAV encoded: 44860 bytes base64",
                   }));
  EXPECT_EQ(reply(tts_health()), R"({"ready":true})");
}

// Checks the voice twice, by the log line that names it and by the first sample, which shows that
// the style of that voice really reached the model.
TEST_F(TtsCommands, TheVoiceEachRequestIsSpokenWith) {
  FakeEspeak fake(kReadyIpa);
  // The stand-in model's first sample is the mean of the style row times the speed: the constant
  // v/16 of the v-th default voice, or af_heart's row 7 (its floats k / 2^20, mean 0.00183).
  struct Case {
    std::string voice;
    std::string lang;
    float speed;
    std::string resolved;
    std::int16_t first_sample;
  };
  // "auto" and an empty voice both take the default of the language. The samples are the level
  // times 32767 with the fraction dropped: em_alex gives 0.0625 * 32767 = 2047.9, so 2047, and
  // speed 2.0 doubles the level to 4095. The speeds 0.5 and 2.0 also show that both ends of the
  // range are allowed.
  const Case cases[] = {
      {"auto", "es", 1.0f, "em_alex", 2047},     // 0.0625
      {"", "es", 1.0f, "em_alex", 2047},
      {"af_heart", "es", 1.0f, "af_heart", 59},  // a named voice is used as it is
      {"jm_kumo", "en", 2.0f, "jm_kumo", 12287},
      {"auto", "de", 1.0f, "bm_george", 16383},
      {"auto", "xh", 1.0f, "am_adam", 18431},
      {"auto", "en", 0.5f, "af_heart", 29},
      {"auto", "es", 0.5f, "em_alex", 1023},
      {"auto", "es", 2.0f, "em_alex", 4095},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voice + " " + c.lang);
    // A new capture for each case keeps the line of an earlier case from satisfying the check,
    // since several cases resolve to em_alex or af_heart.
    log::Capture capture;
    auto result = tts_synthesize({"Ready", c.voice, c.speed, c.lang});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(capture.contains(log::Level::info, "[TTS] Voice resolved: " + c.resolved));
    const auto wav = decode_wav_data_url(result->audio_base64);
    ASSERT_EQ(wav.samples.size(), 16800u);
    EXPECT_EQ(wav.samples[0], c.first_sample);
  }
  // A name that is not among the voices is an error and does not fall back to the default. The
  // pattern asks for exactly five quoted names in the message without fixing which ones they are.
  auto unknown = tts_synthesize({"Ready", "nobody", 1.0f, "en"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(std::regex_match(unknown.error(), std::regex("TTS voice style failed: Voice 'nobody' not found\\. Available: "
                                                           "\\[(\"[a-z_]+\", ){4}\"[a-z_]+\"\\]")))
      << unknown.error();
}

// Blanks are ignored when deciding whether there is a text at all, but the text handed to
// espeak-ng keeps them at both ends.
TEST_F(TtsCommands, TheTextIsSpokenUntrimmed) {
  FakeEspeak fake(kReadyIpa);
  ASSERT_TRUE(tts_synthesize({"  Ready  ", "auto", 1.0f, "en"}));
  ASSERT_EQ(fake.runs().size(), 1u);
  EXPECT_TRUE(fake.runs()[0].ends_with("|600|  Ready  ")) << fake.runs()[0];
}

// Each segment here is 24000 samples of speech and 7200 of silence, 31200 samples or 1300 ms in
// all. The silence also follows the last segment, so even a single segment lasts longer than its
// speech.
TEST_F(TtsCommands, SegmentsEachFollowedBySilence) {
  FakeEspeak fake(kSecondIpa);
  log::Capture capture;
  auto one = tts_synthesize_multi({{{"hola", "es"}}, 1.0f});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->duration_ms, 1300u);
  auto wav = decode_wav_data_url(one->audio_base64);
  ASSERT_EQ(wav.samples.size(), 31200u);
  EXPECT_EQ(wav.samples[0], 2047);  // em_alex, the default voice of "es"
  // The last spoken sample is not zero, so together with the next check it places the start of the
  // silence exactly at 24000.
  EXPECT_NE(wav.samples[23999], 0);
  // Collecting the rest into a set proves in one comparison that the silence is not empty and
  // holds nothing but zeros.
  EXPECT_EQ(std::set<std::int16_t>(wav.samples.begin() + 24000, wav.samples.end()), std::set<std::int16_t>{0});

  // The second segment starts at 31200, after the first one's silence, and its own silence runs
  // from 31200 + 24000 = 55200 to the end at 62400. Each segment is spoken with the default voice
  // of its own language.
  auto two = tts_synthesize_multi({{{"hola", "es"}, {"hallo", "de"}}, 1.0f});
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->duration_ms, 2600u);
  wav = decode_wav_data_url(two->audio_base64);
  ASSERT_EQ(wav.samples.size(), 62400u);
  EXPECT_EQ(std::set<std::int16_t>(wav.samples.begin() + 24000, wav.samples.begin() + 31200), std::set<std::int16_t>{0});
  EXPECT_EQ(wav.samples[31200], 16383);  // bm_george, the default voice of "de"
  EXPECT_EQ(std::set<std::int16_t>(wav.samples.begin() + 55200, wav.samples.end()), std::set<std::int16_t>{0});

  auto most = tts_synthesize_multi({std::vector<SynthSegment>(42, {"hello", "en"}), 2.0f});
  ASSERT_TRUE(most) << most.error();
  EXPECT_EQ(most->duration_ms, 42u * 1300);
  // espeak-ng runs once per segment, also for equal texts: 1 + 2 + 42 = 45 runs over the three
  // requests.
  EXPECT_EQ(fake.runs().size(), 45u);

  // The log lines that a single synthesis writes under this target have no counterpart for several
  // segments, not even when there is just one.
  for (const auto& line : capture.lines()) EXPECT_NE(line.target, "app_lib::commands::tts") << line.message;
}

// Fails in two places of the phonemization: espeak-ng itself reports an error, or it succeeds with
// symbols that yield no tokens, which leaves the IPA in the message empty.
TEST_F(TtsCommands, AFailedSynthesisGivesTheQueueBack) {
  struct Case {
    std::string espeak;
    std::string error;
  };
  const Case cases[] = {
      {"fail 2 bad input", "TTS phonemization failed: espeak-ng error: bad input\n"},
      {"ipa \u01C0\u01C3", "TTS phonemization failed: No phoneme tokens produced. IPA was: ''"},
  };
  for (const Case& c : cases) {
    FakeEspeak fake(c.espeak);
    auto result = tts_synthesize({"Ready", "auto", 1.0f, "en"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // Read between the two requests, because the next one takes and clears the flag itself and
    // would hide one left set. That next request also shows that the queue can be entered again.
    EXPECT_FALSE(TTS_BUSY.load());
    auto multi = tts_synthesize_multi({{{"Ready", "en"}}, 1.0f});
    ASSERT_FALSE(multi);
    EXPECT_EQ(multi.error(), c.error);
  }
  // After four failed requests a working espeak-ng is enough for the next synthesis to succeed,
  // with nothing to reset in between.
  FakeEspeak fake(kReadyIpa);
  EXPECT_TRUE(tts_synthesize({"Ready", "auto", 1.0f, "en"}));
  EXPECT_TRUE(models::tts::kokoro_loaded());
}

// An exception takes another way out of the queue than a returned error. It must become an error
// result with its text behind a fixed prefix, and still clear the flag and release the queue.
TEST_F(TtsCommands, AFailureThrownInsideTheQueueIsAnErrorAndTheQueueStaysUsable) {
  FakeEspeak fake(kReadyIpa);
  {
    // The fault lasts until the end of this block, so the synthesis after it can start espeak-ng
    // again. Only the spawn throws; the handler returns 0 for the other operations.
    platform::ScopedFault fault([](platform::Op op, const fs::path&) -> int {
      if (op == platform::Op::spawn) throw std::runtime_error("spawn broke down");
      return 0;
    });
    auto result = tts_synthesize({"Ready", "auto", 1.0f, "en"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "TTS synthesis failed: spawn broke down");
    EXPECT_FALSE(TTS_BUSY.load());
    auto multi = tts_synthesize_multi({{{"Ready", "en"}}, 1.0f});
    ASSERT_FALSE(multi);
    EXPECT_EQ(multi.error(), "TTS synthesis failed: spawn broke down");
  }
  // The text file for espeak-ng must be removed even when the exception cuts the run short.
  EXPECT_TRUE(kivo::testing::espeak_temp_files().empty());
  EXPECT_TRUE(tts_synthesize({"Ready", "auto", 1.0f, "en"}));
}

TEST_F(TtsCommands, WithoutTheModel) {
  FakeEspeak fake(kReadyIpa);
  // A folder with the voices but no model takes the place of the fixture's folder until the test
  // ends.
  TinyModelsDir only_voices(std::vector<TinyModelsDir::File>{{"voices-v1.0.bin", "voices-v1.0.bin"}});
  auto result = tts_synthesize({"Ready", "auto", 1.0f, "en"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Kokoro ONNX model not found");
  auto multi = tts_synthesize_multi({{{"Ready", "en"}}, 1.0f});
  ASSERT_FALSE(multi);
  EXPECT_EQ(multi.error(), "Kokoro ONNX model not found");
  EXPECT_EQ(reply(tts_health()), R"({"ready":false})");
  EXPECT_EQ(reply(tts_queue_status()), R"({"busy":false,"model_loaded":false})");
  // The missing model is noticed before the text is phonemized, so espeak-ng is never started for
  // either request.
  EXPECT_TRUE(fake.runs().empty());
}

TEST_F(TtsCommands, TheStatusAnswersWhileASynthesisRuns) {
  // The model is loaded by a first synthesis; the one that follows waits inside espeak-ng.
  {
    // Kept in its own block so that this espeak-ng is gone before the waiting one takes its place.
    FakeEspeak quick(kReadyIpa);
    ASSERT_TRUE(tts_synthesize({"Ready", "auto", 1.0f, "en"}));
  }
  kivo::testing::TempFolder gate;
  // This espeak-ng holds its run until the file "go" appears, which keeps the first synthesis
  // inside the queue for as long as the test needs.
  FakeEspeak waiting("wait " + (gate / "go").string());
  std::atomic<int> done{0};
  std::thread first([&] { EXPECT_TRUE(tts_synthesize({"Ready", "auto", 1.0f, "en"})); ++done; });
  ASSERT_TRUE(kivo::testing::wait_until([] { return TTS_BUSY.load(); }, std::chrono::seconds(20)));
  // Both status answers must come back while the queue is held. If they waited for it, the test
  // would stop here, since the file that frees the first synthesis is written further down.
  EXPECT_EQ(reply(tts_queue_status()), R"({"busy":true,"model_loaded":true})");
  EXPECT_EQ(reply(tts_health()), R"({"ready":true})");
  std::thread second([&] { EXPECT_TRUE(tts_synthesize_multi({{{"Ready", "en"}}, 1.0f})); ++done; });
  // Gives the second request time to reach the queue, so that the checks below mean it is waiting
  // there and not that it has yet to begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(waiting.runs().size(), 1u) << "the second synthesis waits for the queue, not in espeak-ng";
  // The file stays in place, so the second run of espeak-ng finds it at once when its turn comes.
  kivo::testing::put(gate / "go", "");
  first.join();
  second.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(reply(tts_queue_status()), R"({"busy":false,"model_loaded":true})");
}

TEST_F(TtsCommands, VoicesListEveryLanguageOnce) {
  const json::Value voices = tts_voices();
  const json::Array* rows = voices.as_object()->find("voices")->as_array();
  ASSERT_NE(rows, nullptr);
  std::set<std::pair<std::string, std::string>> seen;
  for (const json::Value& row : *rows) {
    EXPECT_EQ(row.as_object()->size(), 2u);
    seen.emplace(*row.as_object()->find("lang")->as_string(), *row.as_object()->find("voice")->as_string());
  }
  // The set drops repeated pairs, so equal sizes mean that no row occurs twice. With the
  // comparison below, each language has exactly one voice, while the order of the rows stays free.
  EXPECT_EQ(seen.size(), rows->size());
  const std::set<std::pair<std::string, std::string>> expected{
      {"en", "af_heart"},   {"es", "em_alex"},    {"tl", "em_alex"},    {"mg", "em_alex"},    {"id", "em_alex"},
      {"jw", "em_alex"},    {"fr", "ff_siwis"},   {"ja", "jm_kumo"},    {"zh", "zm_yunjian"}, {"ko", "zm_yunjian"},
      {"th", "zm_yunjian"}, {"vi", "zm_yunjian"}, {"km", "zm_yunjian"}, {"my", "zm_yunjian"}, {"hi", "hm_omega"},
      {"ar", "hm_omega"},   {"ur", "hm_omega"},   {"fa", "hm_omega"},   {"ps", "hm_omega"},   {"ku", "hm_omega"},
      {"he", "hm_omega"},   {"bn", "hm_omega"},   {"mr", "hm_omega"},   {"ta", "hm_omega"},   {"te", "hm_omega"},
      {"am", "hm_omega"},   {"so", "hm_omega"},   {"it", "im_nicola"},  {"la", "im_nicola"},  {"tr", "im_nicola"},
      {"pt", "pm_alex"},    {"de", "bm_george"},  {"nl", "bm_george"},  {"ru", "bm_george"},  {"uk", "bm_george"},
      {"pl", "bm_george"},  {"sw", "am_adam"},    {"ha", "am_adam"},    {"ig", "am_adam"},    {"yo", "am_adam"},
      {"zu", "am_adam"},    {"xh", "am_adam"},
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace kivo::commands::tts
