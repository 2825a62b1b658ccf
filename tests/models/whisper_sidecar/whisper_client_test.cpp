// The /listen client against a stand-in service on 7783 (the flag already set, so nothing is
// started): what it sends, how it reads each kind of answer, and a service that is gone.
#include "models/whisper_sidecar/whisper_fixture.hpp"

namespace kivo::models {
namespace {

using namespace kivo::testing;

std::string shown(const Result<ListenResponse>& result) {
  if (!result) return "error: " + result.error();
  return "text=" + result->text + " language=" + result->language + " duration=" + std::to_string(result->duration_seconds);
}

class WhisperClient : public WhisperFixture {
 protected:
  void SetUp() override {
    WhisperFixture::SetUp();
    if (IsSkipped()) return;
    WHISPER_READY.store(true);
  }
};

TEST_F(WhisperClient, TheRequestCarriesTheRecordingAsItIs) {
  FakeInferenceService service(7783);
  service.set_health({200, std::string(kWhisperReadyHealth)});
  service.on("/listen?lang=%20de%2Bx%26y&fast=true", [](const SeenRequest&) {
    return CannedReply{200, R"({"duration_seconds":1.5,"language":"de","text":"hallo"})"};
  });
  const std::string audio("RIFF\0\x01\x02 bytes", 13);
  EXPECT_EQ(shown(whisper_transcribe(audio, " de+x&y", true)), "text=hallo language=de duration=1.500000");
  const auto seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].authorization, std::optional<std::string>(bearer()));
  EXPECT_EQ(seen[0].content_type, std::nullopt);
  EXPECT_EQ(seen[0].body, audio);
  EXPECT_EQ(whisper_listen_url("auto", false), "http://127.0.0.1:7783/listen?lang=auto&fast=false");
}

TEST_F(WhisperClient, EachKindOfAnswer) {
  struct Case {
    CannedReply reply;
    std::string shown;
  };
  const Case cases[] = {
      {{200, R"({"text":"hello"})"}, "text=hello language=en duration=0.000000"},
      {{200, R"({"text":5,"language":null,"duration_seconds":"2"})"}, "text= language=en duration=0.000000"},
      {{200, R"({"text":"a","language":"fr","duration_seconds":2})"}, "text=a language=fr duration=2.000000"},
      {{200, R"({"duration_seconds":0.1})"}, "text= language=en duration=0.100000"},
      {{200, R"(["text"])"}, "text= language=en duration=0.000000"},
      {{400, R"({"error":"Probe: Invalid data found when processing input"})"},
       "error: Probe: Invalid data found when processing input"},
      {{200, R"({"error":42,"text":"still read"})"}, "text=still read language=en duration=0.000000"},
      {{401, ""}, "error: Whisper response parse: EOF while parsing a value at line 1 column 0"},
      {{413, "Failed to buffer the request body: length limit exceeded"},
       "error: Whisper response parse: expected value at line 1 column 1"},
  };
  FakeInferenceService service(7783);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    service.on("/listen?lang=auto&fast=false", [reply = c.reply](const SeenRequest&) { return reply; });
    EXPECT_EQ(shown(whisper_transcribe("audio", "auto", false)), c.shown);
  }
  EXPECT_TRUE(WHISPER_READY.load());
}

// Seen ready once is no reason to send the token and the recording again: a service that is
// gone is started again at the next request (here a stand-in program that ends at once).
TEST_F(WhisperClient, AServiceThatIsGoneIsStartedAgainAtTheNextRequest) {
  add_model();
  write_program(exe_dir_ / "kivo_whisper", "#!/bin/sh\necho started >> '" + (temp_ / "starts").string() + "'\nexit 1\n");
  auto result = whisper_transcribe("audio", "en", false);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().starts_with("Whisper request failed")) << result.error();
  EXPECT_FALSE(WHISPER_READY.load());
  EXPECT_EQ(slurp(temp_ / "starts"), "started\n");
}

TEST_F(WhisperClient, WithTheFlagClearTheStartErrorIsTheAnswer) {
  WHISPER_READY.store(false);
  EXPECT_EQ(shown(whisper_transcribe("audio", "en", false)), "error: No ggml Whisper model found in MODELS_DIR");
}

}  // namespace
}  // namespace kivo::models
