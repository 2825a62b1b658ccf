// Live and call speech translation on recording stand-ins for the two services and the tiny
// speech model: the steps through English and the calls they make, the desktop events of one
// clip, the live-session store, the segment worker's posts, the call chunk's replies, the
// channel, and the texts of every failure.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/live_translation/live_channel.hpp"
#include "commands/live_translation/live_commands.hpp"
#include "commands/live_translation/stream_pipeline.hpp"
#include "commands/live_translation/live_test_env.hpp"
#include "json/json_write.hpp"
#include "platform/log.hpp"
#include "records/speech_requests.hpp"
#include "text/base64.hpp"

namespace kivo::commands::live {
namespace {

using kivo::testing::kSpokenWavBytes;
using kivo::testing::SpeechServices;
using kivo::testing::TinySpeech;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::vector<std::uint8_t> audio(std::size_t n) { return std::vector<std::uint8_t>(n, 'a'); }

// Folds both outcomes into one string, so a table of cases can hold replies and failures in the
// same column.
std::string shown(const Result<json::Value>& result) {
  return result ? json::write_compact(*result) : "error: " + result.error();
}

// Keeps the emitted events in memory as "name payload" strings. The mutex guards the list because
// an event may be emitted on a different thread from the one that reads it.
class RecordingApp : public runtime::AppHandle {
 public:
  void emit_json_text(std::string_view event, std::string_view json_text) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + std::string(json_text));
  }
  runtime::TaskPool& tasks() override { return pool_; }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so a caller can go on comparing it while more events
    // arrive.
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  // Declared last and therefore destroyed first, while the mutex and the event list still exist.
  runtime::TaskPool pool_{1};
};

// Payloads are compared as text, so the key order and spacing in the expected JSON must match the
// written form exactly.
std::string event(std::string_view payload) { return "translate-stream-event " + std::string(payload); }

// The messages queued in a channel whose senders are all gone, written for comparison.
std::vector<std::string> drained(LiveReceiver& receiver) {
  // Takes messages without waiting, so everything expected must have been posted before the call.
  std::vector<std::string> out;
  for (;;) {
    auto polled = receiver.poll();
    auto* message = std::get_if<LiveOutputMessage>(&polled);
    // An empty channel and a closed one both end the loop here. A test that cares about the
    // difference has to poll once more.
    if (message == nullptr) break;
    if (auto* t = std::get_if<LiveTranscript>(message)) {
      out.push_back("transcript " + std::to_string(t->segment_id) + " " + t->source_lang + " " + t->text);
    } else if (auto* r = std::get_if<LiveSegmentResult>(message)) {
      // std::to_string writes a float with six decimals, so a speed of 1.5 appears as "1.500000"
      // in the expected text.
      out.push_back("translation " + std::to_string(r->segment_id) + " " + r->transcript + " / " + r->source_lang + " / " +
                    r->english + " / " + r->translation + " / " + r->target_lang + " / " + std::to_string(r->speed));
    } else if (auto* e = std::get_if<LiveError>(message)) {
      out.push_back("error " + std::to_string(e->segment_id) + " " + e->message);
    } else {
      out.push_back("done");
    }
  }
  return out;
}

// The services listen on fixed ports, so the fixture must be in its own network before they are
// built. Members that need no network are built with the fixture, the rest in SetUp.
class LiveTranslation : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once with both optionals empty. TearDown still runs after a skip, so
    // it must not reach into them.
    if (!kivo::testing::enter_private_network()) GTEST_SKIP() << "no network namespace of the test's own";
    services_.emplace();
    speech_.emplace();
    // The store is global to the process, and sessions left by an earlier test would change the
    // counts that translate_live_health reports.
    std::lock_guard lock(LIVE_SESSIONS.mutex);
    LIVE_SESSIONS.sessions.clear();
  }
  void TearDown() override {
    // Checked after every test of the fixture, so a synthesis that fails or returns early without
    // releasing the flag is caught even where the test itself doesn't look.
    EXPECT_FALSE(tts::TTS_BUSY.load()) << "the busy flag outlived its synthesis";
    std::lock_guard lock(LIVE_SESSIONS.mutex);
    LIVE_SESSIONS.sessions.clear();
  }

  kivo::testing::TempFolder temp_;
  // Must come after temp_, whose path it reads while being built. It is also destroyed first, so
  // the variable no longer names the folder when that is removed.
  kivo::testing::ScopedEnv env_{{{"KIVO_DATA_DIR", (temp_.path() / "data").string()}}};
  // Optional so that construction can wait for the network check in SetUp.
  std::optional<SpeechServices> services_;
  // Optional also because one test drops it midway to run without a model.
  std::optional<TinySpeech> speech_;
};

// A leg is left out when its side is already English. From es to fr, "hola" becomes "hola|en" and
// then "hola|en|fr", while en to en makes no call and returns the text unchanged.
TEST_F(LiveTranslation, EveryTranslationGoesThroughEnglish) {
  struct Case {
    const char* source;
    const char* target;
    std::vector<std::string> calls;
    const char* english;
    const char* translation;
  };
  const Case cases[] = {
      {"es", "fr", {"es>en:hola", "en>fr:hola|en"}, "hola|en",
       "hola|en|fr"},
      {"en", "en", {}, "hola", "hola"},
      {"en", "fr", {"en>fr:hola"}, "hola", "hola|fr"},
      {"es", "en", {"es>en:hola"}, "hola|en", "hola|en"},
      // the same language both sides is still translated there and back
      {"fr", "fr", {"fr>en:hola", "en>fr:hola|en"}, "hola|en",
       "hola|en|fr"},
  };
  // The service's log grows over the whole test. This marks where the current case begins, so only
  // its own calls are compared.
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + ">" + c.target);
    auto result = translate_for_stream("hola", c.source, c.target);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->english, c.english);
    EXPECT_EQ(result->translation, c.translation);
    const auto calls = services_->translations();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.calls);
    before = calls.size();
  }
}

// The error carries the languages of the leg that failed, not the pair the caller asked for.
TEST_F(LiveTranslation, ATranslationFailureNamesItsLeg) {
  services_->fail_translations_into("fr");
  auto second = translate_for_stream("hola", "es", "fr");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Translation en\u2192fr failed: Translator not loaded");
  // "fr" still fails as well. The error now names es→en because that leg runs first and its
  // failure ends the translation.
  services_->fail_translations_into("en");
  auto first = translate_for_stream("hola", "es", "fr");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Translation es\u2192en failed: Translator not loaded");
  // The client's own refusal passes through the same way, before any request.
  auto unknown = translate_for_stream("hola", "xx", "en");
  ASSERT_FALSE(unknown);
  // Translations into "en" are still set to fail here, so a request that had reached the service
  // would have answered "Translator not loaded". The different text shows that the code was
  // refused earlier.
  EXPECT_EQ(unknown.error(), "Translation xx\u2192en failed: Unsupported source language code: xx");
}

// The result has two layers: the outer one tells success from failure, the inner one whether there
// was any speech. Hearing nothing is a success with an empty inner value.
TEST_F(LiveTranslation, TranscribeForStreamHearsNothingInEmptyAudioOrBlankText) {
  // The last argument is the segment id, which comes back unchanged in the transcript.
  auto empty = transcribe_for_stream("", "auto", 3);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_TRUE(services_->listens().empty()) << "empty audio must not reach the service";

  auto blank = transcribe_for_stream("silence", "auto", 3);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);

  services_->hear(" hola ", "es");
  auto detected = transcribe_for_stream("speech", "auto", 3);
  ASSERT_TRUE(detected && *detected);
  EXPECT_EQ(**detected, (StreamTranscript{" hola ", "es", 3}));  // untrimmed, the detected language
  auto asked = transcribe_for_stream("speech", "de", 4);
  ASSERT_TRUE(asked && *asked);
  EXPECT_EQ(**asked, (StreamTranscript{" hola ", "de", 4}));  // the asked language, not the reported
  // The number after each query is the body size: 7 for "silence" and 6 for "speech". The empty
  // call left no entry, and "auto" is passed on to the service as it stands.
  EXPECT_EQ(services_->listens(), (std::vector<std::string>{"/listen?lang=auto&fast=true 7",
                                                            "/listen?lang=auto&fast=true 6",
                                                            "/listen?lang=de&fast=true 6"}));

  auto broken = transcribe_for_stream("broken", "auto", 1);
  ASSERT_FALSE(broken);
  // The service's own error text is handed on without a prefix, unlike a translation failure,
  // which names its leg.
  EXPECT_EQ(broken.error(), "Probe: Invalid data found when processing input");
}

TEST_F(LiveTranslation, SynthesizeStreamAudioGivesTheWavBytesAndReleasesTheQueue) {
  auto wav = synthesize_stream_audio("Ready", "en", 3.5f);  // no range check on this path
  ASSERT_TRUE(wav) << wav.error();
  ASSERT_EQ(wav->size(), kSpokenWavBytes);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  // Offset 8 skips the "RIFF" tag and the four-byte size after it, so the check doesn't depend on
  // the size field.
  EXPECT_EQ(wav->substr(8, 8), "WAVEfmt ");
  // Checked between the two calls, so a flag left set by the first is reported here and not blamed
  // on the second.
  EXPECT_FALSE(tts::TTS_BUSY.load());
  // A language without a voice of its own is still spoken (in the fallback voice).
  auto other = synthesize_stream_audio("Ready", "xx", 1.0f);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->size(), kSpokenWavBytes);
}

TEST_F(LiveTranslation, SynthesisFailuresKeepTheirTexts) {
  {
    // Lives only to the end of this block, so the missing-model case below is not affected by the
    // failing espeak.
    kivo::testing::FakeEspeak failing("fail 1 no voice");
    auto wav = synthesize_stream_audio("Ready", "en", 1.0f);
    ASSERT_FALSE(wav);
    // Only the prefix is fixed. What follows it comes from the failed run and is printed if the
    // check fails.
    EXPECT_TRUE(wav.error().starts_with("TTS phonemization failed: ")) << wav.error();
  }
  {
    // The tiny model has to go before the models folder is pointed at an empty one. The newly
    // scoped Kokoro state then keeps a model loaded earlier from answering in place of the missing
    // file.
    speech_.reset();
    kivo::testing::TempFolder empty;
    kivo::testing::ScopedEnv no_models({{"KIVO_MODELS_DIR", empty.path().string()}});
    models::tts::ScopedKokoroState fresh;
    auto wav = synthesize_stream_audio("Ready", "en", 1.0f);
    ASSERT_FALSE(wav);
    EXPECT_EQ(wav.error(), "Kokoro ONNX model not found");
  }
  // Covers both failures above: one while making phonemes, the other while looking for the model.
  EXPECT_FALSE(tts::TTS_BUSY.load());
}

TEST_F(LiveTranslation, StreamLiveSendsEveryStageInOrder) {
  RecordingApp app;
  // The request holds the audio, the target language, the source language and the speed, in that
  // order. The target comes before the source.
  auto result = translate_stream_live(app, {bytes("speech"), "fr", "auto", 1.0f});
  EXPECT_EQ(shown(result), R"({"status":"complete"})");
  // The list is compared whole, so an additional event would fail the test too. The final event
  // gives the number of chunks but carries no audio.
  EXPECT_EQ(app.events(), (std::vector<std::string>{
                              event(R"({"status":"transcribing","type":"status"})"),
                              event(R"({"source_lang":"es","text":"hola","type":"transcript"})"),
                              event(R"({"status":"translating","type":"status"})"),
                              event(R"({"english":"hola|en","target_lang":"fr","text":"hola|en|fr","type":"translation"})"),
                              event(R"({"status":"synthesizing","type":"status"})"),
                              event(R"({"chunks":1,"type":"done"})"),
                          }));
  EXPECT_EQ(services_->listens(), std::vector<std::string>{"/listen?lang=auto&fast=true 6"});
}

// A stage is announced before its work starts, so a failure leaves the events up to and including
// that stage. A failing second translation therefore leaves three: transcribing, the transcript
// and translating.
TEST_F(LiveTranslation, StreamLiveStopsAtTheFirstFailure) {
  struct Case {
    const char* what;
    std::string audio;
    bool fail_french;
    std::string error;
    std::size_t events;  // how many of the stages went out
  };
  const Case cases[] = {
      {"no audio", "", false, "No audio received", 0},
      {"the service refuses", "broken", false, "Probe: Invalid data found when processing input", 1},
      {"only white space heard", "silence", false, "No speech detected", 1},
      {"the second translation fails", "speech", true, "Translation en\u2192fr failed: Translator not loaded", 3},
  };
  // Holds no error event: these failures reach the caller only through the returned result.
  const std::vector<std::string> stages = {
      event(R"({"status":"transcribing","type":"status"})"),
      event(R"({"source_lang":"es","text":"hola","type":"transcript"})"),
      event(R"({"status":"translating","type":"status"})"),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays in force for the rest of the test, so the case that sets it has to come last.
    if (c.fail_french) services_->fail_translations_into("fr");
    RecordingApp app;
    EXPECT_EQ(shown(translate_stream_live(app, {bytes(c.audio), "fr", "auto", 1.0f})), "error: " + c.error);
    EXPECT_EQ(app.events(), std::vector<std::string>(stages.begin(), stages.begin() + static_cast<std::ptrdiff_t>(c.events)));
    // The same request through the one-shot command must fail with the same text, which keeps the
    // two paths in step.
    auto oneshot = translate_stream_oneshot({bytes(c.audio), "fr", "auto", 1.0f});
    ASSERT_FALSE(oneshot);
    EXPECT_EQ(oneshot.error(), c.error);
  }
}

// A failed synthesis is reported twice: as an error event in the place of "done", and as the
// command's own failure. The event adds "Kokoro TTS Error: " to the text, the returned error does
// not.
TEST_F(LiveTranslation, StreamLiveReportsAFailedSynthesisAndFailsWithTheCause) {
  kivo::testing::FakeEspeak failing("fail 1 no voice");
  services_->hear("hola", "en");  // the reported language is the one translated from
  // Must exist before the command runs, or the log line checked below would be missed.
  log::Capture capture;
  RecordingApp app;
  auto result = translate_stream_live(app, {bytes("speech"), "en", "auto", 1.0f});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("TTS phonemization failed: ")) << result.error();
  const auto events = app.events();
  // Statuses stand at 0, 2 and 4, the transcript at 1, the translation at 3 and the error at 5.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[3], event(R"({"english":"hola","target_lang":"en","text":"hola","type":"translation"})"));
  // Built with the JSON writer because the end of the message isn't fixed and may hold characters
  // that need escaping.
  json::Object error;
  error.set("message", json::Value("Kokoro TTS Error: " + result.error()));
  error.set("type", json::Value("error"));
  EXPECT_EQ(events[5], event(json::write_compact(json::Value(std::move(error)))));
  bool logged = false;
  // Other lines may be logged during the run, so one exact match anywhere is enough.
  for (const auto& line : capture.lines()) logged |= line.message == "TTS pipeline failed: " + result.error();
  EXPECT_TRUE(logged);
  EXPECT_TRUE(services_->translations().empty()) << "en to en needs no translation";
}

TEST_F(LiveTranslation, OneshotAnswersTheSevenKeysWithTheSpokenTranslation) {
  auto result = translate_stream_oneshot({bytes("speech"), "fr", "auto", 1.0f});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->transcript, "hola");
  EXPECT_EQ(result->source_lang, "es");
  EXPECT_EQ(result->english, "hola|en");
  EXPECT_EQ(result->translation, "hola|en|fr");
  EXPECT_EQ(result->target_lang, "fr");
  EXPECT_EQ(result->audio_chunks, 1u);
  // Decoded and measured, which shows that the text holds one complete WAV of the expected length.
  auto wav = text::base64_decode(result->audio_base64);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->size(), kSpokenWavBytes);
  // This writer puts the transcript first and does not sort its keys, unlike the event payloads.
  // The start and the end are compared separately because the long audio text lies between them.
  const std::string written = records::translate_stream_response_to_json(*result);
  EXPECT_TRUE(written.starts_with(
      R"({"transcript":"hola","source_lang":"es","translation":"hola|en|fr","target_lang":"fr","english":"hola|en","audio_base64":")"))
      << written.substr(0, 200);
  EXPECT_TRUE(written.ends_with(R"(","audio_chunks":1})"));
}

// A session comes into being with its first stored segment, so audio in which nothing is heard
// must not raise the count.
TEST_F(LiveTranslation, LiveSegmentsAreStoredPerSessionUntilItEnds) {
  EXPECT_EQ(json::write_compact(translate_live_health()), R"({"active_sessions":0})");
  // Nothing heard: no entry.
  EXPECT_EQ(shown(translate_live_segment({"s1", bytes("silence"), 1, "fr", "auto", 1.0f})), R"({"empty":true})");
  EXPECT_EQ(json::write_compact(translate_live_health()), R"({"active_sessions":0})");

  auto first = translate_live_segment({"s1", bytes("speech"), 7, "fr", "auto", 1.0f});
  ASSERT_TRUE(first) << first.error();
  // Refers into `first`, which must stay alive and unchanged while the reply is read.
  const json::Object& reply = *first->as_object();
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply) keys.push_back(key);
  // The speed is kept in the store but is not part of the reply.
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_base64", "english", "segment_id", "source_lang", "target_lang",
                                            "transcript", "translation"}));
  EXPECT_EQ(json::write_compact(*reply.find("segment_id")), "7");
  EXPECT_EQ(text::base64_decode(*reply.find("audio_base64")->as_string())->size(), kSpokenWavBytes);
  // The same id again is stored again; another session is an entry of its own.
  ASSERT_TRUE(translate_live_segment({"s1", bytes("speech"), 7, "fr", "auto", 1.0f}));
  ASSERT_TRUE(translate_live_segment({"s2", bytes("speech"), 1, "en", "en", 1.0f}));
  {
    // The lock ends with this block, before the commands below use the same store again.
    std::lock_guard lock(LIVE_SESSIONS.mutex);
    ASSERT_EQ(LIVE_SESSIONS.sessions.size(), 2u);
    const auto& kept = LIVE_SESSIONS.sessions.at("s1");
    ASSERT_EQ(kept.size(), 2u);
    // The fields are transcript, source language, translation, target language, English text,
    // segment id and speed. The English text comes after the final translation, which is easy to
    // swap by mistake.
    EXPECT_EQ(kept[0], (LiveSegmentResult{"hola", "es", "hola|en|fr", "fr", "hola|en", 7, 1.0f}));
    EXPECT_EQ(kept[1], kept[0]);
  }
  EXPECT_EQ(json::write_compact(translate_live_health()), R"({"active_sessions":2})");
  // Ending an unknown session gives the same answer as ending a real one. Only the count, still 2,
  // shows that nothing was removed.
  EXPECT_EQ(json::write_compact(translate_live_end("x")), R"({"session_id":"x","status":"ended"})");
  EXPECT_EQ(json::write_compact(translate_live_health()), R"({"active_sessions":2})");
  // Removes the whole session with both of its segments, so the count drops from 2 to 1.
  EXPECT_EQ(json::write_compact(translate_live_end("s1")), R"({"session_id":"s1","status":"ended"})");
  EXPECT_EQ(json::write_compact(translate_live_health()), R"({"active_sessions":1})");
}

// A segment is stored only after both its translation and its speech have succeeded. Each half of
// the test stops one of these steps.
TEST_F(LiveTranslation, AFailedLiveSegmentStoresNothing) {
  services_->fail_translations_into("fr");
  EXPECT_EQ(shown(translate_live_segment({"s1", bytes("speech"), 1, "fr", "auto", 1.0f})),
            "error: Translation en\u2192fr failed: Translator not loaded");
  {
    kivo::testing::FakeEspeak failing("fail 1 no voice");
    // The target is now "en", which still translates, so the failure comes from the speech step
    // alone.
    auto spoken = translate_live_segment({"s1", bytes("speech"), 2, "en", "auto", 1.0f});
    ASSERT_FALSE(spoken);
    EXPECT_TRUE(spoken.error().starts_with("TTS phonemization failed: ")) << spoken.error();
  }
  EXPECT_EQ(json::write_compact(translate_live_health()), R"({"active_sessions":0})");
}

TEST_F(LiveTranslation, TheSegmentWorkerPostsWhatItHeardThenItsTranslation) {
  // Concerns only the last case. The other cases translate into "fr".
  services_->fail_translations_into("de");
  struct Case {
    const char* what;
    std::string audio;
    const char* target;
    std::vector<std::string> posted;
  };
  const Case cases[] = {
      {"heard and translated", "speech", "fr",
       {"transcript 4 es hola", "translation 4 hola / es / hola|en / hola|en|fr / fr / 1.500000"}},
      {"nothing heard", "silence", "fr", {}},
      {"no audio", "", "fr", {}},
      {"hearing fails", "broken", "fr", {"error 4 Probe: Invalid data found when processing input"}},
      {"translation fails", "speech", "de",
       {"transcript 4 es hola", "error 4 Translation en\u2192de failed: Translator not loaded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new channel for each case, so a leftover post can't be counted for the next one.
    auto [sender, receiver] = live_channel();
    // Called directly and not on a thread, so all posts are queued when it returns. It takes over
    // the only sender, which is why the channel can be closed afterwards.
    live_segment_worker(c.audio, "auto", c.target, 1.5f, 4, std::move(sender));
    EXPECT_EQ(drained(receiver), c.posted);
    EXPECT_TRUE(std::holds_alternative<LiveReceiver::Closed>(receiver.poll())) << "the worker kept its sender";
  }
  // With the receiver gone the worker still runs to its end; its posts are dropped.
  auto [sender, receiver] = live_channel();
  { LiveReceiver gone = std::move(receiver); }
  const std::size_t before = services_->translations().size();
  live_segment_worker("speech", "auto", "fr", 1.0f, 1, std::move(sender));
  // Two more translations, es to en and en to fr, show that the worker went on after its
  // transcript could not be delivered.
  EXPECT_EQ(services_->translations().size(), before + 2);
}

// A chunk is translated only when the mode is exactly "full" and its language differs from the
// target. The language compared is the asked one if given, otherwise the detected one.
TEST_F(LiveTranslation, CallChunkReplies) {
  services_->fail_translations_into("de");
  struct Case {
    const char* what;
    std::size_t bytes;
    const char* source;
    const char* target;
    const char* mode;
    std::string reply;  // "" for the full reply checked below
  };
  const std::string transcript = R"({"chunk_done":true,"source_lang":"es","text":"hola","type":"transcript"})";
  const Case cases[] = {
      {"499 bytes are not transcribed", 499, "auto", "fr", "full", R"({"chunk_done":true,"empty":true})"},
      {"subtitles", 500, "auto", "fr", "subtitles", transcript},
      {"FULL is not full", 500, "auto", "fr", "FULL", transcript},
      {"the detected language is the target", 500, "auto", "es", "full", transcript},
      {"the asked language is the target", 500, "fr", "fr", "full",
       R"({"chunk_done":true,"source_lang":"fr","text":"hola","type":"transcript"})"},
      {"a failed translation drops the transcript", 500, "auto", "de", "full",
       "error: Translation en\u2192de failed: Translator not loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the call, so the check below sees only what this chunk sent.
    const std::size_t listened = services_->listens().size();
    // The request takes the target before the source, the reverse of the order in Case.
    EXPECT_EQ(shown(call_translate_chunk({audio(c.bytes), c.target, c.source, c.mode, 1.0f})), c.reply);
    // The limit is 500 bytes: a chunk of 499 is answered without a request, one of 500 is sent.
    EXPECT_EQ(services_->listens().size(), listened + (c.bytes >= 500 ? 1 : 0));
  }
  // The refused second leg is listed too, because the service records a request before it is
  // answered.
  EXPECT_EQ(services_->translations(), (std::vector<std::string>{"es>en:hola", "en>de:hola|en"}))
      << "only the failing chunk is translated";

  // Nothing heard in a chunk long enough.
  const std::string quiet = "silence" + std::string(600, ' ');
  EXPECT_EQ(shown(call_translate_chunk({bytes(quiet), "fr", "auto", "full", 1.0f})), R"({"chunk_done":true,"empty":true})");
}

// Covers the one path that fills in the whole reply, then the same chunk with a voice that fails.
TEST_F(LiveTranslation, AFullCallChunkIsTranslatedAndSpoken) {
  auto result = call_translate_chunk({audio(500), "fr", "auto", "full", 1.0f});
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : *result->as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_base64", "chunk_done", "source_lang", "target_lang", "text",
                                            "translation", "type"}));
  const json::Object& reply = *result->as_object();
  EXPECT_EQ(*reply.find("translation")->as_string(), "hola|en|fr");
  EXPECT_EQ(*reply.find("target_lang")->as_string(), "fr");
  EXPECT_EQ(text::base64_decode(*reply.find("audio_base64")->as_string())->size(), kSpokenWavBytes);

  // Put in place only now, so the first call above could still speak.
  kivo::testing::FakeEspeak failing("fail 1 no voice");
  auto unspoken = call_translate_chunk({audio(500), "fr", "auto", "full", 1.0f});
  // The failed speech takes the transcript and the translation with it: the caller gets an error
  // and no partial reply.
  ASSERT_FALSE(unspoken);
  EXPECT_TRUE(unspoken.error().starts_with("TTS phonemization failed: ")) << unspoken.error();
}

TEST(LiveChannel, PostsArriveInOrderUntilTheLastSenderGoes) {
  auto [sender, receiver] = live_channel();
  std::atomic<int> woken{0};
  // Polling an empty channel that still has a sender gives Empty and leaves the callback behind
  // for the next post.
  EXPECT_TRUE(std::holds_alternative<LiveReceiver::Empty>(receiver.poll([&] { ++woken; })));
  // A copy feeds the same queue and keeps the channel open by itself, so posts through either
  // sender form one sequence.
  LiveSender copy = sender;
  ASSERT_TRUE(copy.send(LiveTranscript{"a", "es", 1}));
  EXPECT_EQ(woken.load(), 1);
  ASSERT_TRUE(sender.send(LiveError{"b", 2}));
  EXPECT_EQ(woken.load(), 1) << "a wake is called once";
  EXPECT_TRUE(copy.same_channel(sender));
  EXPECT_TRUE(copy.feeds(receiver));
  auto [other_sender, other_receiver] = live_channel();
  // The second channel is there to show that feeds() tells channels apart and is not true for just
  // any live pair.
  EXPECT_FALSE(other_sender.feeds(receiver));
  { LiveSender gone = std::move(sender); }
  // Both posts are still there after their sender has gone, in the order posted.
  auto first = receiver.poll();
  ASSERT_TRUE(std::holds_alternative<LiveOutputMessage>(first));
  EXPECT_EQ(std::get<LiveOutputMessage>(first), LiveOutputMessage(LiveTranscript{"a", "es", 1}));
  auto second = receiver.poll();
  ASSERT_TRUE(std::holds_alternative<LiveOutputMessage>(second));
  EXPECT_EQ(std::get<LiveOutputMessage>(second), LiveOutputMessage(LiveError{"b", 2}));
  // `sender` is gone but `copy` remains, so the drained channel is Empty and not yet Closed. A new
  // callback is left because the first has been used up.
  EXPECT_TRUE(std::holds_alternative<LiveReceiver::Empty>(receiver.poll([&] { ++woken; })));
  { LiveSender last = std::move(copy); }
  EXPECT_EQ(woken.load(), 2) << "the release of the last sender wakes the receiver";
  // Closed is reported once the queue is drained and no sender is left, so a reader can treat it
  // as the end.
  EXPECT_TRUE(std::holds_alternative<LiveReceiver::Closed>(receiver.poll()));
}

TEST(LiveChannel, APostAfterTheReceiverIsGoneFailsAndRaisesTheMark) {
  auto mark = std::make_shared<std::atomic<bool>>(false);
  // Declared outside the block so that this sender outlives the receiver.
  std::optional<LiveSender> marked;
  {
    auto [sender, receiver] = live_channel();
    // Gives a sender to the same channel that also sets the shared flag when a post fails. The
    // flag lets code that never sees the failed send learn of it.
    marked = sender.marking_failures(mark);
    ASSERT_TRUE(marked->send(LiveDone{}));
    // A delivered post leaves the flag as it was.
    EXPECT_FALSE(mark->load());
  }
  // The block has ended and taken the receiver with it, so this post has nowhere to go although
  // the sender is intact.
  auto sent = marked->send(LiveDone{});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Live translation channel closed");
  EXPECT_TRUE(mark->load());
}

}  // namespace
}  // namespace kivo::commands::live
