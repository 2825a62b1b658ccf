// End to end with the real speech-to-text service (kivo_whisper, built beside kivo-triage) and
// the random-weight tiny model, recordings made with sox and ffmpeg: the first transcription
// starts it, a killed service is not started again, a kivo_whisper already on the port is
// reused and outlives the stop, a model that fails to load ends the start with its stderr, and
// POST /stt/listen reaches the service through the router.
#include <signal.h>

#include <regex>

#include "commands/stt/stt_commands.hpp"
#include "http/api/api_router.hpp"
#include "http/api/api_test_env.hpp"
#include "json/json_write.hpp"
#include "models/whisper_sidecar/whisper_fixture.hpp"
#include "records/model_replies.hpp"
#include "text/base64.hpp"

namespace kivo::models {
namespace {

using namespace kivo::testing;

const fs::path kServiceDir = KIVO_SERVICE_DIR;
const fs::path kTinyModel = KIVO_WHISPER_TINY_MODEL;
const fs::path kBadMagicModel = KIVO_WHISPER_BAD_MAGIC_MODEL;

std::string shown(const Result<ListenResponse>& result) {
  if (!result) return "error: " + result.error();
  return records::write_transcription_result(*result).value();
}

// The PID of the last "Subprocess spawned" line, 0 when there is none.
std::uint32_t spawned_pid(const log::Capture& capture) {
  std::uint32_t pid = 0;
  static const std::regex line(R"(\[whisper\] Subprocess spawned \(PID: ([0-9]+)\))");
  for (const auto& captured : capture.lines()) {
    std::smatch match;
    if (std::regex_match(captured.message, match, line)) pid = static_cast<std::uint32_t>(std::stoul(match[1]));
  }
  return pid;
}

class WhisperEndToEnd : public WhisperFixture {
 protected:
  void SetUp() override {
    WhisperFixture::SetUp();
    if (IsSkipped()) return;
    fs::copy_file(kTinyModel, models_ / "ggml-tiny.bin");
  }
  void TearDown() override {
    if (external_ > 0) {
      ::kill(external_, SIGKILL);
      ::waitpid(external_, nullptr, 0);
    }
    WhisperFixture::TearDown();
  }
  // Two seconds of 16 kHz silence, as sox writes it.
  std::string silence_wav() {
    const fs::path wav = temp_ / "silence.wav";
    const auto made = run_program("/usr/bin/sox", {"-n", "-r", "16000", "-b", "16", "-c", "1", wav.string(), "trim", "0", "2"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return slurp(wav);
  }
  std::size_t spawns() const {
    std::size_t n = 0;
    for (const auto& line : lines_of(capture_, kWhisperLog)) n += line.starts_with("INFO [whisper] Spawning subprocess: ");
    return n;
  }

  ScopedSidecarExeDir service_dir_{kServiceDir};
  pid_t external_ = -1;
};

TEST_F(WhisperEndToEnd, TheFirstTranscriptionStartsTheServiceAndAKilledOneIsStartedAgain) {
  EXPECT_EQ(json::write_compact(commands::stt_health()), R"({"ready":false})");
  const std::string wav = silence_wav();
  EXPECT_EQ(shown(commands::transcribe_audio(wav, std::nullopt)), R"({"text":"","language":"auto","duration_seconds":2.0})");
  EXPECT_EQ(json::write_compact(commands::stt_health()), R"({"ready":true})");
  EXPECT_EQ(lines_of(capture_, kWhisperLog),
            (std::vector<std::string>{"INFO [whisper] Spawning subprocess: " + (kServiceDir / "kivo_whisper").string(),
                                      "INFO [whisper] Subprocess spawned (PID: N)"}));
  EXPECT_EQ(mode_of(whisper_stdout_log()), 0600u);
  EXPECT_EQ(mode_of(whisper_stderr_log()), 0600u);

  // The same recording through the command's base64 door, with a language.
  EXPECT_EQ(shown(commands::stt_listen(text::base64_encode(wav), std::string("en"))),
            R"({"text":"","language":"en","duration_seconds":2.0})");

  const std::uint32_t pid = spawned_pid(capture_);
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(wait_until([] { return !whisper_health_ok(); }, 10s));
  // Nobody holds the port any more: the ready flag is cleared and the service started again.
  EXPECT_EQ(shown(commands::transcribe_audio(wav, std::nullopt)), R"({"text":"","language":"auto","duration_seconds":2.0})");
  EXPECT_EQ(json::write_compact(commands::stt_health()), R"({"ready":true})");
  EXPECT_EQ(spawns(), 2u);
  stop_whisper();
  EXPECT_EQ(json::write_compact(commands::stt_health()), R"({"ready":false})");
}

TEST_F(WhisperEndToEnd, ARunningServiceIsReusedAndOutlivesTheStop) {
  put(temp_ / "stdin", "");
  external_ = spawn_program(kServiceDir / "kivo_whisper", {},
                            {{"KIVO_WHISPER_PORT", "7783"}, {"KIVO_MODELS_DIR", models_.string()}, {"KIVO_DATA_DIR", data_.string()}},
                            temp_ / "stdin", temp_ / "out", temp_ / "err");
  ASSERT_GT(external_, 0);
  ASSERT_TRUE(wait_until([] { return whisper_health_ok(); }, 60s)) << slurp(temp_ / "err");
  EXPECT_EQ(shown(whisper_transcribe(silence_wav(), "de", true)), R"({"text":"","language":"de","duration_seconds":2.0})");
  EXPECT_EQ(lines_of(capture_, kWhisperLog),
            (std::vector<std::string>{"INFO [whisper] External subprocess already running on port 7783"}));
  stop_whisper();
  EXPECT_FALSE(WHISPER_READY.load());
  EXPECT_TRUE(whisper_health_ok());
}

TEST_F(WhisperEndToEnd, AModelThatFailsToLoadEndsTheStartWithItsStderr) {
  fs::remove(models_ / "ggml-tiny.bin");
  fs::copy_file(kBadMagicModel, models_ / "ggml-base.bin");
  auto result = ensure_whisper();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("kivo_whisper exited before becoming ready (exit code: 1). Whisper stderr: "))
      << result.error();
  EXPECT_TRUE(result.error().ends_with("[kivo-whisper] FATAL: Whisper load failed: Failed to create a new whisper context."))
      << result.error();
  EXPECT_FALSE(WHISPER_READY.load());
}

TEST_F(WhisperEndToEnd, TheListenRouteReachesTheService) {
  http::api::testing::ServedHandler served(http::api::build_router());
  const std::string wav = silence_wav();
  const auto answer = http::api::testing::fetch(
      {"-X", "POST", "-H", http::api::testing::bearer(http::api::testing::session_for("medic")), "-F",
       "audio=@" + (temp_ / "silence.wav").string(), "--form-string", "language= en", served.url("/stt/listen")});
  EXPECT_EQ(answer.status, 200);
  // The language goes on untrimmed; a silent recording is answered with it as given.
  EXPECT_EQ(answer.body, R"({"duration_seconds":2.0,"language":" en","text":""})");
}

}  // namespace
}  // namespace kivo::models
