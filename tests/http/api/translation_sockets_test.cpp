// The call and live translation sockets as devices meet them over HTTPS with field sessions
// minted in the test: the routes' credential check before the upgrade, the configuration
// frames and their defaults, the reply sequences, segment numbering and the end of a session,
// the session registry, the bounds on buffered audio; recording stand-ins for the two services
// on 7781 and 7783 and the tiny speech model behind them.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/live_translation/live_test_env.hpp"
#include "commands/live_translation/stream_pipeline.hpp"
#include "http/api/live_translate_sockets.hpp"
#include "inference_bridge_env.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using kivo::testing::kSpokenWavBytes;
using kivo::testing::SpeechServices;
using kivo::testing::TinySpeech;

Frame text(std::string data) { return {Frame::text, std::move(data)}; }

// The text frames as they are, a binary frame as "binary <size>", the end as "end".
std::vector<std::string> shown(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const Frame& f : frames) {
    if (f.kind == Frame::text) out.push_back(f.data);
    if (f.kind == Frame::binary) out.push_back("binary " + std::to_string(f.data.size()));
    if (f.kind == Frame::end) out.push_back("end");
    if (f.kind == Frame::close) out.push_back("close");
  }
  return out;
}

// Data frames until the end or until nothing has come for `quiet`.
std::vector<std::string> frames_until_quiet(Device& device, std::chrono::milliseconds quiet = 6000ms) {
  std::vector<Frame> got;
  while (auto frame = device.inbox().next_data(quiet)) {
    got.push_back(std::move(*frame));
    if (got.back().kind == Frame::end) break;
  }
  return shown(got);
}

// Data frames through the one shown as `last` (an answer's closing frame), or until the end or
// until nothing has come for `quiet`. What would come after `last` is seen by the next read of
// the same device, so the test need not wait out a quiet time after every answer.
std::vector<std::string> frames_through(Device& device, std::string_view last, std::chrono::milliseconds quiet = 6000ms) {
  std::vector<Frame> got;
  while (auto frame = device.inbox().next_data(quiet)) {
    got.push_back(std::move(*frame));
    if (got.back().kind == Frame::end) break;
    if (shown({got.back()}).front() == last) break;
  }
  return shown(got);
}

class TranslationSockets : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    if (IsSkipped()) return;
    services_.emplace();
    speech_.emplace();
  }
  void TearDown() override {
    speech_.reset();
    services_.reset();
    BridgeTest::TearDown();
  }

  std::unique_ptr<Device> open(std::string_view path, std::string_view query) {
    return std::make_unique<Device>(tls_port(), std::string(path) + std::string(query), Device::Options{.tls = true});
  }
  std::unique_ptr<Device> open(std::string_view path) {
    auto device = open(path, "?session=" + session());
    EXPECT_TRUE(device->connected()) << path;
    return device;
  }
  std::unique_ptr<Device> open_output(const std::string& id) {
    auto output = open("/translate-live/output");
    output->send(R"({"session_id":")" + id + R"("})");
    EXPECT_EQ(output->inbox().next_data(), text(R"({"status":"connected","type":"status"})"));
    return output;
  }
  std::unique_ptr<Device> open_input(const std::string& config) {
    auto input = open("/translate-live/input");
    input->send(config);
    EXPECT_EQ(input->inbox().next_data(), text(R"({"status":"ready","type":"status"})"));
    return input;
  }

  std::optional<SpeechServices> services_;
  std::optional<TinySpeech> speech_;
  // The stand-in services listen in this process, in the test's own network: the clients look
  // up who holds their ports in the real process table, where this namespace's sockets are the
  // only ones. Nothing is ended by name: the kill hook stays.
  platform::ScopedProcRoot real_proc_{"/proc"};
};

const std::string kHeard = R"({"source_lang":"es","text":"hola","type":"transcript"})";

TEST_F(TranslationSockets, EveryRouteWantsAFieldSessionBeforeTheUpgrade) {
  struct Case {
    const char* query;
    std::string body;
  };
  const Case cases[] = {
      {"", R"({"error":"Field session credential is required"})"},
      {"?other=1", R"({"error":"Field session credential is required"})"},
      {"?session=nonsense", ""},  // the verifier's own text, checked below for being JSON
  };
  for (const char* path : {"/call-translate/ws", "/translate-live/input", "/translate-live/output"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + c.query);
      auto device = open(path, c.query);
      EXPECT_FALSE(device->connected());
      EXPECT_EQ(device->response().result_int(), 401u);
      if (!c.body.empty()) {
        EXPECT_EQ(device->response().body(), c.body);
      } else {
        EXPECT_TRUE(device->response().body().starts_with(R"({"error":")")) << device->response().body();
      }
    }
    // A join credential is not a field session; `join` is read when `session` is absent.
    auto joined = open(path, "?join=" + join_credential());
    EXPECT_EQ(joined->response().result_int(), 401u);
    EXPECT_EQ(joined->response().body(), R"({"error":"Expected a field session credential"})");
    auto by_join = open(path, "?join=" + session());
    EXPECT_TRUE(by_join->connected()) << path;
  }
}

TEST_F(TranslationSockets, CallConfigurationAndItsDefaults) {
  struct Case {
    std::string first;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"{}", {R"({"mode":"subtitles","status":"ready","type":"status"})"}},
      {R"({"mode":7})", {R"({"mode":"subtitles","status":"ready","type":"status"})"}},
      {R"({"mode":""})", {R"({"mode":"","status":"ready","type":"status"})"}},
      {R"({"mode":"full","x":1})", {R"({"mode":"full","status":"ready","type":"status"})"}},
      {"[1,2]", {R"({"mode":"subtitles","status":"ready","type":"status"})"}},
      {"null", {R"({"mode":"subtitles","status":"ready","type":"status"})"}},
      {R"({"type":"end_session"})", {R"({"mode":"subtitles","status":"ready","type":"status"})"}},
      {"not json", {"end"}},
      {R"({"mode":"full"} trailing)", {"end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    auto device = open("/call-translate/ws");
    device->send(c.first);
    EXPECT_EQ(frames_through(*device, c.frames.back(), 700ms), c.frames);
    // A session that is ready stays open: it answers its end, and nothing else comes first.
    if (c.frames.back() != "end") {
      device->send(R"({"type":"end_session"})");
      EXPECT_EQ(frames_until_quiet(*device), (std::vector<std::string>{R"({"type":"session_ended"})", "end"}));
    }
  }
  // A binary first frame is no configuration either.
  auto binary = open("/call-translate/ws");
  binary->send("{}", true);
  EXPECT_EQ(frames_until_quiet(*binary, 700ms), std::vector<std::string>{"end"});
}

TEST_F(TranslationSockets, CallChunksAreAnsweredInOrder) {
  auto device = open("/call-translate/ws");
  device->send(R"({"mode":"subtitles","speed":"fast"})");
  EXPECT_EQ(device->inbox().next_data(), text(R"({"mode":"subtitles","status":"ready","type":"status"})"));
  // Nothing buffered, and 499 bytes in two frames: no reply, no transcription.
  device->send(R"({"type":"end_chunk"})");
  device->send(std::string(300, 'a'), true);
  device->send("", true);
  device->send(std::string(199, 'a'), true);
  device->send(R"({"type":"end_chunk"})");
  device->send(R"({"type":"END_CHUNK"})");
  EXPECT_EQ(frames_until_quiet(*device, 700ms), std::vector<std::string>{});
  EXPECT_TRUE(services_->listens().empty());
  // 500 bytes, twice back to back: the whole answer of the first comes before the second's.
  for (int i = 0; i < 2; ++i) {
    device->send(std::string(250, 'a'), true);
    device->send(std::string(250, 'b'), true);
    device->send(R"({"type":"end_chunk"})");
  }
  device->send("silence" + std::string(593, ' '), true);
  device->send(R"({"type":"end_chunk","x":1})");
  EXPECT_EQ(frames_through(*device, R"({"empty":true,"type":"chunk_done"})"),
            (std::vector<std::string>{kHeard, R"({"type":"chunk_done"})", kHeard, R"({"type":"chunk_done"})",
                                      R"({"empty":true,"type":"chunk_done"})"}));
  EXPECT_EQ(services_->listens(), (std::vector<std::string>{"/listen?lang=auto&fast=true 500",
                                                            "/listen?lang=auto&fast=true 500",
                                                            "/listen?lang=auto&fast=true 600"}));
  // end_session with audio buffered: the audio is dropped, the session ends.
  device->send(std::string(600, 'd'), true);
  device->send(R"({"type":"end_session"})");
  EXPECT_EQ(frames_until_quiet(*device), (std::vector<std::string>{R"({"type":"session_ended"})", "end"}));
  EXPECT_EQ(services_->listens().size(), 3u);
}

TEST_F(TranslationSockets, AFullCallChunkIsSpokenAndAFailedOneLeavesTheSessionOpen) {
  auto device = open("/call-translate/ws");
  device->send(R"({"mode":"full","target_lang":"de","speed":2})");
  EXPECT_EQ(device->inbox().next_data(), text(R"({"mode":"full","status":"ready","type":"status"})"));
  device->send(std::string(500, 'a'), true);
  device->send(R"({"type":"end_chunk"})");
  EXPECT_EQ(frames_through(*device, R"({"type":"chunk_done"})"),
            (std::vector<std::string>{kHeard, R"({"target_lang":"de","text":"hola|en|de","type":"translation"})",
                                      "binary " + std::to_string(kSpokenWavBytes), R"({"type":"chunk_done"})"}));
  services_->fail_translations_into("de");
  device->send(std::string(500, 'a'), true);
  device->send(R"({"type":"end_chunk"})");
  const std::string failed = R"({"error":"Translation en→de failed: Translator not loaded","type":"error"})";
  EXPECT_EQ(frames_through(*device, failed), std::vector<std::string>{failed});
  // The session is still open: it answers its end, and nothing of the failed chunk comes first.
  device->send(R"({"type":"end_session"})");
  EXPECT_EQ(frames_until_quiet(*device), (std::vector<std::string>{R"({"type":"session_ended"})", "end"}));
  // The speech speed of the configuration reaches the synthesis: an integer 2 is 2.0.
  std::vector<float> speeds;
  commands::live::ScopedStreamSynthesis recorded([&](std::string_view, std::string_view, float speed) -> Result<std::string> {
    speeds.push_back(speed);
    return std::string();
  });
  services_->hear("hola", "es");
  auto other = open("/call-translate/ws");
  other->send(R"({"mode":"full","target_lang":"fr","speed":2})");
  EXPECT_EQ(other->inbox().next_data(), text(R"({"mode":"full","status":"ready","type":"status"})"));
  other->send(std::string(500, 'a'), true);
  other->send(R"({"type":"end_chunk"})");
  // No bytes of speech: no audio frame.
  EXPECT_EQ(frames_through(*other, R"({"type":"chunk_done"})"),
            (std::vector<std::string>{kHeard, R"({"target_lang":"fr","text":"hola|en|fr","type":"translation"})",
                                      R"({"type":"chunk_done"})"}));
  EXPECT_EQ(speeds, std::vector<float>{2.0f});
  // Nothing more of that chunk: the next frames are the session's end.
  other->send(R"({"type":"end_session"})");
  EXPECT_EQ(frames_until_quiet(*other), (std::vector<std::string>{R"({"type":"session_ended"})", "end"}));
}

TEST_F(TranslationSockets, CallAudioOverTheBoundEndsTheSession) {
  auto device = open("/call-translate/ws");
  device->send("{}");
  EXPECT_EQ(device->inbox().next_data(), text(R"({"mode":"subtitles","status":"ready","type":"status"})"));
  const std::string block(16 * 1024 * 1024, 'a');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(device->send(block, true));
  EXPECT_EQ(frames_until_quiet(*device, 700ms), std::vector<std::string>{}) << "64 MiB is still taken";
  device->send("a", true);
  EXPECT_EQ(frames_until_quiet(*device, 5s),
            (std::vector<std::string>{R"({"error":"Call translation chunk over 64 MiB","type":"error"})", "end"}));
  EXPECT_TRUE(services_->listens().empty());
}

TEST_F(TranslationSockets, ALiveSessionFromConfigurationToDone) {
  auto output = open_output("u1");
  EXPECT_TRUE(live_translation_session_registered("u1"));
  auto input = open_input(R"({"session_id":"u1","target_lang":"fr"})");
  // A mark with nothing before it does not count; empty frames are no audio.
  input->send(R"({"type":"segment"})");
  input->send("", true);
  input->send(R"({"type":"segment"})");
  input->send("speech", true);
  input->send(R"({"type":"segment"})");
  const std::vector<std::string> first = {
      R"({"segment_id":1,"source_lang":"es","text":"hola","type":"transcript"})",
      R"({"english":"hola|en","segment_id":1,"target_lang":"fr","text":"hola|en|fr","type":"translation"})",
      R"({"segment_id":1,"status":"synthesizing","type":"status"})",
      "binary " + std::to_string(kSpokenWavBytes),
      R"({"segment_id":1,"type":"segment_done"})"};
  EXPECT_EQ(frames_through(*output, first.back()), first);
  // Audio, then "end" with no mark: the last segment, then done.
  input->send("speech", true);
  input->send(R"({"type":"end"})");
  std::vector<std::string> rest = frames_until_quiet(*output);
  EXPECT_EQ(rest, (std::vector<std::string>{R"({"segment_id":2,"source_lang":"es","text":"hola","type":"transcript"})",
                                            R"({"english":"hola|en","segment_id":2,"target_lang":"fr","text":"hola|en|fr","type":"translation"})",
                                            R"({"segment_id":2,"status":"synthesizing","type":"status"})",
                                            "binary " + std::to_string(kSpokenWavBytes),
                                            R"({"segment_id":2,"type":"segment_done"})", R"({"type":"done"})", "end"}));
  EXPECT_EQ(frames_until_quiet(*input, 700ms), std::vector<std::string>{"end"});
  EXPECT_FALSE(live_translation_session_registered("u1"));
}

TEST_F(TranslationSockets, LiveInputRefusals) {
  struct Case {
    const char* what;
    std::string first;
    bool binary;
    std::vector<std::string> frames;
  };
  const std::string required = R"({"error":"Live translation config required","type":"error"})";
  const Case cases[] = {
      {"a binary first frame", R"({"session_id":"u1"})", true, {required, "end"}},
      {"not JSON", "session u1", false, {required, "end"}},
      {"no session id", R"({"target_lang":"fr"})", false, {"end"}},
      {"an empty session id", R"({"session_id":""})", false, {"end"}},
      {"a session id that is no string", R"({"session_id":7})", false, {"end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto input = open("/translate-live/input");
    input->send(c.first, c.binary);
    EXPECT_EQ(frames_until_quiet(*input, 700ms), c.frames);
  }
  // An id nobody registered: about half a second of looking, then the drop without a frame.
  auto input = open("/translate-live/input");
  const auto start = std::chrono::steady_clock::now();
  input->send(R"({"session_id":"nobody"})");
  EXPECT_EQ(frames_until_quiet(*input, 3s), std::vector<std::string>{"end"});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 450ms);
  // dropped by the server, not ended by the 3 s of quiet the reader waits for
  EXPECT_LT(waited, 3s);
}

TEST_F(TranslationSockets, AnOutputRegisteredShortlyAfterTheInputIsJoined) {
  auto input = open("/translate-live/input");
  input->send(R"({"session_id":"late","source_lang":5,"speed":2})");
  std::this_thread::sleep_for(200ms);
  auto output = open_output("late");
  EXPECT_EQ(input->inbox().next_data(), text(R"({"status":"ready","type":"status"})"));
  std::vector<std::string> seen;
  commands::live::ScopedStreamSynthesis recorded([&](std::string_view text, std::string_view lang, float speed) -> Result<std::string> {
    seen.push_back(std::string(text) + " " + std::string(lang) + " " + std::to_string(speed));
    return std::string("WAV");
  });
  input->send("speech", true);
  input->send(R"({"type":"end"})");
  EXPECT_EQ(frames_until_quiet(*output),
            (std::vector<std::string>{R"({"segment_id":1,"source_lang":"es","text":"hola","type":"transcript"})",
                                      R"({"english":"hola|en","segment_id":1,"target_lang":"en","text":"hola|en","type":"translation"})",
                                      R"({"segment_id":1,"status":"synthesizing","type":"status"})", "binary 3",
                                      R"({"segment_id":1,"type":"segment_done"})", R"({"type":"done"})", "end"}));
  EXPECT_EQ(seen, std::vector<std::string>{"hola|en en 2.000000"});
  EXPECT_EQ(services_->listens(), std::vector<std::string>{"/listen?lang=auto&fast=true 6"}) << "a number is no language";
}

TEST_F(TranslationSockets, LiveOutputFramesForFailuresAndSilence) {
  auto output = open_output("u2");
  auto input = open_input(R"({"session_id":"u2","source_lang":"es","target_lang":"de"})");
  commands::live::ScopedStreamSynthesis failing(
      [](std::string_view, std::string_view, float) -> Result<std::string> { return fail("TTS voice style failed: none"); });
  input->send("speech", true);
  input->send(R"({"type":"segment"})");
  EXPECT_EQ(frames_through(*output, R"({"segment_id":1,"type":"segment_done"})"),
            (std::vector<std::string>{R"({"segment_id":1,"source_lang":"es","text":"hola","type":"transcript"})",
                                      R"({"english":"hola|en","segment_id":1,"target_lang":"de","text":"hola|en|de","type":"translation"})",
                                      R"({"segment_id":1,"status":"synthesizing","type":"status"})",
                                      R"({"error":"TTS voice style failed: none","segment_id":1,"type":"error"})",
                                      R"({"segment_id":1,"type":"segment_done"})"}));
  // Nothing heard: no frame carries the id. A failed translation: one error frame, no
  // segment_done.
  services_->fail_translations_into("de");
  input->send("silence", true);
  input->send(R"({"type":"segment"})");
  input->send("speech", true);
  input->send(R"({"type":"segment"})");
  const std::string failed = R"({"error":"Translation en→de failed: Translator not loaded","segment_id":3,"type":"error"})";
  EXPECT_EQ(frames_through(*output, failed),
            (std::vector<std::string>{R"({"segment_id":3,"source_lang":"es","text":"hola","type":"transcript"})", failed}));
  // A disconnection ends the input side: done follows (a segment_done of the failed segment
  // would come before it), pending audio is dropped.
  input->send("speech", true);
  input.reset();
  EXPECT_EQ(frames_until_quiet(*output), (std::vector<std::string>{R"({"type":"done"})", "end"}));
  EXPECT_EQ(services_->listens().size(), 3u);
}

TEST_F(TranslationSockets, ANewerOutputKeepsItsRegistrationWhenTheOlderEnds) {
  auto first = open_output("u1");
  auto second = open_output("u1");
  // The first socket's channel lost its registered sender: with no input holding one, it ends.
  EXPECT_EQ(frames_until_quiet(*first), std::vector<std::string>{"end"});
  first.reset();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(live_translation_session_registered("u1"));
  auto input = open_input(R"({"session_id":"u1","source_lang":"en","target_lang":"en"})");
  input->send(R"({"type":"end"})");
  EXPECT_EQ(frames_until_quiet(*second), (std::vector<std::string>{R"({"type":"done"})", "end"}));
  EXPECT_FALSE(live_translation_session_registered("u1"));
}

TEST_F(TranslationSockets, LiveOutputRefusals) {
  struct Case {
    const char* what;
    std::string first;
    bool binary;
  };
  const Case cases[] = {
      {"binary", R"({"session_id":"u3"})", true},
      {"not JSON", "u3", false},
      {"no session id", R"({"target":"u3"})", false},
      {"an empty session id", R"({"session_id":""})", false},
      {"not an object", R"(["u3"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto output = open("/translate-live/output");
    output->send(c.first, c.binary);
    EXPECT_EQ(frames_until_quiet(*output, 700ms), std::vector<std::string>{"end"});
    EXPECT_FALSE(live_translation_session_registered("u3"));
  }
}

TEST_F(TranslationSockets, ASegmentOverTheBoundEndsTheInputSide) {
  auto output = open_output("big");
  auto input = open_input(R"({"session_id":"big"})");
  const std::string block(16 * 1024 * 1024, 'a');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(input->send(block, true));
  input->send("a", true);
  EXPECT_EQ(frames_until_quiet(*input, 5s),
            (std::vector<std::string>{R"({"error":"Live translation segment over 64 MiB","type":"error"})", "end"}));
  EXPECT_EQ(frames_until_quiet(*output), (std::vector<std::string>{R"({"type":"done"})", "end"}));
  EXPECT_TRUE(services_->listens().empty());
}

TEST_F(TranslationSockets, NoFirstFrameForTenSecondsLong) {
  auto call = open("/call-translate/ws");
  auto input = open("/translate-live/input");
  auto output = open("/translate-live/output");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(frames_until_quiet(*call, 15s), std::vector<std::string>{"end"});
  EXPECT_EQ(frames_until_quiet(*input, 15s),
            (std::vector<std::string>{R"({"error":"Live translation config required","type":"error"})", "end"}));
  EXPECT_EQ(frames_until_quiet(*output, 15s), std::vector<std::string>{"end"});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 9500ms);
  EXPECT_LT(waited, 14s);
}

TEST_F(TranslationSockets, AnOutputWithoutEventsForTwoMinutesEndsLong) {
  auto output = open_output("idle");
  auto input = open_input(R"({"session_id":"idle"})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(frames_until_quiet(*output, 130s), std::vector<std::string>{"end"});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 119s);
  EXPECT_LT(waited, 128s);
  EXPECT_FALSE(live_translation_session_registered("idle"));
}

}  // namespace
}  // namespace kivo::http::api
