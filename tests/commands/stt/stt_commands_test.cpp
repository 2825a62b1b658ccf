// The speech-to-text commands against a stand-in service on 7783 (the flag set): the language
// that goes out, the base64 the command takes, the transcript line, and the health flag.
#include "commands/stt/stt_commands.hpp"
#include "json/json_write.hpp"
#include "models/whisper_sidecar/whisper_fixture.hpp"

namespace kivo::commands {
namespace {

using namespace kivo::testing;

class SttCommands : public WhisperFixture {
 protected:
  void SetUp() override {
    WhisperFixture::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before the service is started.
    if (IsSkipped()) return;
    models::WHISPER_READY.store(true);
    service_.emplace(7783);
    service_->set_health({200, std::string(kWhisperReadyHealth)});
  }
  // Every /listen request answers `reply`.
  void answer(std::string reply) {
    // The service matches the encoded target exactly. A tab passed on unchanged would go out as
    // %09; it gets a reply too, so such a mistake shows as a wrong target in the list and not as a
    // failed request.
    for (const char* lang : {"auto", "%20de", "de", "%09", "%20%20"}) {
      service_->on("/listen?lang=" + std::string(lang) + "&fast=false", [reply](const SeenRequest&) {
        return CannedReply{200, reply};
      });
    }
  }
  std::vector<std::string> listen_targets() const {
    std::vector<std::string> targets;
    for (const auto& request : service_->seen()) {
      // Health requests are left out, so the lists compared in the tests hold transcription
      // requests alone.
      if (request.target != "/health") targets.push_back(request.target);
    }
    return targets;
  }
  std::vector<std::string> stt_lines() const { return lines_of(capture_, "app_lib::commands::stt"); }

  std::optional<FakeInferenceService> service_;
};

TEST_F(SttCommands, ABlankOrAbsentLanguageIsAutoAndAnyOtherGoesOnAsItIs) {
  answer(R"({"duration_seconds":1.0,"language":"de","text":""})");
  // The first four count as blank and become auto. " de" is not blank and is not trimmed either,
  // so its space goes out as %20.
  const std::optional<std::string> languages[] = {std::nullopt, "", "   ", "\t", " de", "de"};
  for (const auto& language : languages) EXPECT_TRUE(transcribe_audio("audio", language));
  EXPECT_EQ(listen_targets(), (std::vector<std::string>{
                                  "/listen?lang=auto&fast=false", "/listen?lang=auto&fast=false",
                                  "/listen?lang=auto&fast=false", "/listen?lang=auto&fast=false",
                                  "/listen?lang=%20de&fast=false", "/listen?lang=de&fast=false"}));
  EXPECT_TRUE(stt_lines().empty());  // empty transcripts are not logged
}

TEST_F(SttCommands, TheBase64IsStrict) {
  answer(R"({"duration_seconds":2.5,"language":"en","text":"ok"})");
  // In turn: a data URL prefix, missing padding, a space inside, a trailing newline and too much
  // padding. All of them fail in decoding, before a request is made, as the empty target list
  // below confirms.
  for (const char* bad : {"data:audio/wav;base64,UklGRg==", "UklGRg", "UklG Rg==", "UklGRg==\n", "UklGRg===="}) {
    SCOPED_TRACE(bad);
    auto result = stt_listen(bad, std::nullopt);
    EXPECT_EQ(result ? std::string("no error") : result.error(), "STT Payload Decode Error: Invalid base64 text");
  }
  EXPECT_TRUE(listen_targets().empty());
  auto result = stt_listen("UklGRg==", std::optional<std::string>("de"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(records::write_transcription_result(*result).value(), R"({"text":"ok","language":"en","duration_seconds":2.5})");
  // "UklGRg==" is the base64 of the four bytes RIFF, so the service receives decoded audio and not
  // the text.
  EXPECT_EQ(service_->seen().back().body, "RIFF");
}

TEST_F(SttCommands, ATranscriptIsLoggedWithItsFirstEightyCharacters) {
  std::string transcript;
  // Forty rounds give 80 characters in 120 bytes. A limit counted in bytes would stop after 26
  // rounds and one é, so the expected line proves that characters are counted. The 120 z's that
  // follow must not appear in it.
  for (int i = 0; i < 40; ++i) transcript += "\u00e9b";  // two characters, three bytes
  transcript += std::string(120, 'z');
  answer(R"({"duration_seconds":2.46,"language":"fr","text":")" + transcript + R"("})");
  auto result = transcribe_audio("audio", std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, transcript);
  std::string first;
  for (int i = 0; i < 40; ++i) first += "\u00e9b";
  // The duration is rounded to one decimal for the log, 2.46 to 2.5, while the result keeps the
  // whole transcript.
  EXPECT_EQ(stt_lines(), (std::vector<std::string>{"INFO [STT] Transcribed 2.5s \u2192 '" + first + "' (lang=fr)"}));
}

TEST_F(SttCommands, TheHealthFlagIsReadNotProbed) {
  EXPECT_EQ(json::write_compact(stt_health()), R"({"ready":true})");
  models::WHISPER_READY.store(false);
  EXPECT_EQ(json::write_compact(stt_health()), R"({"ready":false})");
  EXPECT_TRUE(service_->seen().empty());
}

}  // namespace
}  // namespace kivo::commands
