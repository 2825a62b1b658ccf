// The speech-output routes behind the field session, on the tiny stand-in model with a
// recording stand-in for espeak-ng: the body defaults, the statuses of the error texts, the
// sorted answer, and other requests served while a synthesis holds the synthesis queue.
#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/tts/tts_commands.hpp"
#include "commands/tts/tts_test_audio.hpp"
#include "http/api/api_router.hpp"
#include "http/api/api_test_env.hpp"
#include "json/json_parse.hpp"
#include "models/tts/kokoro.hpp"
#include "models/tts/tts_test_env.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using kivo::testing::FakeEspeak;
using kivo::testing::ScopedEnv;

// "ɹˈɛdi": 7 ids, 16800 samples, 700 ms.
constexpr const char* kReadyIpa = "ipa \u0279\u02C8\u025Bdi";

// Each test gets its own data folder, model state and running server, and reaches the routes over
// real HTTP requests. Members are built in the order declared and torn down in reverse, and that
// order matters: `env_` uses the path of `temp_`, and `served_` comes last so that the router is
// built with the environment and models in place and goes away before them.
class TtsRoutes : public ::testing::Test {
 protected:
  Answer post_json(std::string_view path, std::string body) {
    return fetch({"-X", "POST", "-H", bearer(session_for("patient", "dev-7", "PAT-1")), "-H",
                  "Content-Type: application/json", "--data-binary", std::move(body), served_.url(path)});
  }
  Answer get(std::string_view path) { return fetch({"-H", bearer(session_for("responder")), served_.url(path)}); }

  // The first 16-bit sample of an answer's clip, and its sample count.
  static std::pair<std::int16_t, std::size_t> first_sample(const Answer& answer) {
    // A missing key or an answer that is no JSON is not handled here, so call this only after the
    // status has been checked. A clip without samples gives -1 and a count of 0, which matches no
    // expected row.
    const json::Value body = json::parse(answer.body).value();
    const auto wav = kivo::testing::decode_wav_data_url(*body.as_object()->find("audio_base64")->as_string());
    return {wav.samples.empty() ? std::int16_t{-1} : wav.samples[0], wav.samples.size()};
  }

  TempFolder temp_;
  ScopedEnv env_{kivo::testing::EnvChanges{{"KIVO_DATA_DIR", (temp_ / "data").string()},
                                           {"KIVO_ORT_LIBRARY", std::string(KIVO_ORT_RUNTIME_LIBRARY)}}};
  kivo::testing::TinyModelsDir models_;
  models::tts::ScopedKokoroState fresh_;
  ServedHandler served_{build_router()};
};

TEST_F(TtsRoutes, SynthesizeBodiesAndTheirDefaults) {
  FakeEspeak fake(kReadyIpa);
  // The clip has 16800 samples at any accepted speed, so its length cannot show which speed was
  // used. The first sample does: for one voice it grows with the speed, 2047 at 1.0 against 4095
  // at 2.0, and 29 at 0.5 against 59 at 1.0 for af_heart.
  struct Case {
    std::string body;
    int status;
    std::string error;          // the whole answer of a refusal
    std::int16_t first_sample;  // of a clip: the voice and the speed it was spoken with
  };
  // Both ends of the speed range, 0.5 and 2.0, are accepted. A missing language becomes the empty
  // code and is refused, unlike in the multi route. The array body lacks both text and language
  // yet gets the text error, so the text is checked first.
  const Case cases[] = {
      {R"({"text":"Ready","voice":"auto","lang":"es"})", 200, "", 2047},                  // em_alex at 1.0
      {R"({"text":"Ready","voice":"auto","lang":"es","speed":"1.5"})", 200, "", 2047},    // not a number: 1.0
      {R"({"text":"Ready","voice":"auto","lang":"es","speed":2})", 200, "", 4095},        // an integer: 2.0
      {R"({"text":"Ready","lang":"es","speed":0.5})", 200, "", 29},                      // no voice: af_heart
      {R"({"text":"Ready","voice":7,"lang":"es"})", 200, "", 59},                         // not a string: af_heart
      {R"({"text":"Ready","voice":"auto","lang":"es","speed":2.5})", 400,
       R"({"error":"TTS speed must be between 0.5 and 2.0"})", 0},
      {R"({"text":"Ready","voice":"auto","lang":"es","speed":1e300})", 400,
       R"({"error":"TTS speed must be between 0.5 and 2.0"})", 0},
      {R"({"text":"Ready"})", 400, R"({"error":"Unsupported TTS language code: "})", 0},
      {R"(["Ready","auto",1.0,"en"])", 400, R"({"error":"TTS text is required"})", 0},
      {R"({"text":"  ","lang":"en"})", 400, R"({"error":"TTS text is required"})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer answer = post_json("/tts/synthesize", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // A refusal is compared whole and holds no clip, so the decoding below must be skipped for it.
    if (c.status != 200) {
      EXPECT_EQ(answer.body, c.error);
      continue;
    }
    // Sorted keys; the clip itself is read back below.
    EXPECT_TRUE(answer.body.starts_with(R"({"audio_base64":"data:audio/wav;base64,)")) << answer.body.substr(0, 120);
    EXPECT_TRUE(answer.body.ends_with(R"(","duration_ms":700,"sample_rate":24000})")) << answer.body.substr(answer.body.size() - 80);
    // 16800 samples at 24000 per second are the 700 ms stated in the answer, so the header fields
    // and the decoded audio are checked against each other.
    EXPECT_EQ(first_sample(answer), std::make_pair(c.first_sample, std::size_t{16800}));
  }

  // A voice that does not exist is 404, where bad speed, text or language is 400. Only the start
  // of the text is compared, because the list of available voices follows it.
  const Answer unknown = post_json("/tts/synthesize", R"({"text":"Ready","voice":"nobody","lang":"en"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.body.starts_with(R"({"error":"TTS voice style failed: Voice 'nobody' not found. Available: [)"))
      << unknown.body;
}

TEST_F(TtsRoutes, SynthesizeMultiBodies) {
  FakeEspeak fake(kReadyIpa);
  // Builds a JSON array of n equal segments, with a comma before each but the first;
  // `segments(43)` is one more than the route takes.
  auto segments = [](int n) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) list += std::string(i ? "," : "") + R"({"text":"Ready","lang":"de"})";
    return list + "]";
  };
  struct Case {
    std::string body;
    int status;
    std::string answer;  // whole for a refusal, the duration for a clip
  };
  // A wrong number of segments answers 500, while a fault in speed, text or language answers 400.
  // One bad segment refuses the whole request, as the second one with "xx" shows. The 300 ms pause
  // follows the last segment too: a single one lasts 700 + 300 = 1000 ms.
  const Case cases[] = {
      {R"({"segments":[]})", 500, R"({"error":"TTS multi-synthesis requires between 1 and 42 segments"})"},
      {"{}", 500, R"({"error":"TTS multi-synthesis requires between 1 and 42 segments"})"},
      {R"({"segments":)" + segments(43) + "}", 500, R"({"error":"TTS multi-synthesis requires between 1 and 42 segments"})"},
      {R"({"segments":)" + segments(42) + "}", 200, "42000"},                       // 42 × (700 + 300) ms
      {R"({"segments":[{"text":"Ready"}],"speed":3})", 400, R"({"error":"TTS speed must be between 0.5 and 2.0"})"},
      {R"({"segments":[{"text":"Ready"},{"text":"Ready","lang":"xx"}]})", 400,
       R"({"error":"Unsupported TTS language code: xx"})"},
      {R"({"segments":[5]})", 400, R"({"error":"TTS text is required"})"},          // not an object: both defaults
      {R"({"segments":[{"text":"Ready","lang":5}]})", 200, "1000"},                 // no lang: English
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const Answer answer = post_json("/tts/synthesize-multi", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 200);
    if (c.status != 200) {
      EXPECT_EQ(answer.body, c.answer);
    } else {
      EXPECT_NE(answer.body.find(R"(","duration_ms":)" + c.answer + R"(,"sample_rate":24000})"), std::string::npos)
          << answer.body.substr(answer.body.size() - 60);
    }
  }
  // The segment without a language was spoken with the English voice of espeak-ng.
  ASSERT_FALSE(fake.runs().empty());
  // `back()` is the run of the table's last successful case, so the segment with `"lang":5` has to
  // stay the last one that is spoken.
  EXPECT_TRUE(fake.runs().back().starts_with("-v en-us ")) << fake.runs().back();
}

// Asking for the status does not load the model: `model_loaded` is still false after the health
// request. Only a synthesis changes it, as the next test shows.
TEST_F(TtsRoutes, StatusRoutes) {
  EXPECT_EQ(get("/tts/health").body, R"({"ready":false})");
  EXPECT_EQ(get("/tts/queue-status").body, R"({"busy":false,"model_loaded":false})");
  const Answer voices = get("/tts/voices");
  EXPECT_EQ(voices.status, 200);
  const json::Value body = json::parse(voices.body).value();
  std::set<std::string> langs;
  for (const json::Value& row : *body.as_object()->find("voices")->as_array()) {
    langs.insert(*row.as_object()->find("lang")->as_string());
  }
  // 42 distinct languages in 42 rows together mean that no language is listed twice.
  EXPECT_EQ(langs.size(), 42u);
  EXPECT_EQ(body.as_object()->find("voices")->as_array()->size(), 42u);
  EXPECT_TRUE(std::regex_search(voices.body, std::regex(R"(\{"lang":"xh","voice":"am_adam"\})")));
}

TEST_F(TtsRoutes, OtherRequestsAreServedWhileASynthesisRuns) {
  {
    FakeEspeak quick(kReadyIpa);
    ASSERT_EQ(post_json("/tts/synthesize", R"({"text":"Ready","voice":"auto","lang":"en"})").status, 200);
  }
  TempFolder gate;
  FakeEspeak waiting("wait " + (gate / "go").string());
  std::atomic<int> answered{0};
  // Each thread writes only its own element, and the test reads them after both joins, so the
  // vector needs no lock.
  std::vector<int> statuses(2, 0);
  std::thread first([&] {
    statuses[0] = post_json("/tts/synthesize", R"({"text":"Ready","voice":"auto","lang":"en"})").status;
    ++answered;
  });
  // The second request may start only once the first holds the queue; otherwise either could be
  // the one waiting in espeak-ng. The flag can be read directly because the server runs in this
  // process.
  ASSERT_TRUE(kivo::testing::wait_until([] { return commands::tts::TTS_BUSY.load(); }, std::chrono::seconds(20)));
  std::thread second([&] {
    statuses[1] = post_json("/tts/synthesize-multi", R"({"segments":[{"text":"Ready","lang":"en"}]})").status;
    ++answered;
  });
  // While the first synthesis waits inside espeak-ng and the second waits for the queue:
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/tts/queue-status").body, R"({"busy":true,"model_loaded":true})");
  EXPECT_EQ(get("/tts/health").body, R"({"ready":true})");
  EXPECT_EQ(get("/api/translate/status").status, 200);
  EXPECT_EQ(get("/tts/voices").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  // Gives the second request time to reach espeak-ng if nothing held it back. One recorded run and
  // no answers then show that it is still queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(waiting.runs().size(), 1u) << "syntheses never overlap";
  // The file stays in place, so it releases the first synthesis and also lets the second pass when
  // its turn comes.
  kivo::testing::put(gate / "go", "");
  first.join();
  second.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  // The busy flag is cleared once both are done, while the model stays loaded.
  EXPECT_EQ(get("/tts/queue-status").body, R"({"busy":false,"model_loaded":true})");
}

}  // namespace
}  // namespace kivo::http::api
