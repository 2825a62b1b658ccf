// The speech commands through the built `kivo-probe cmd`, each a process of its own, as a tester
// runs them: real espeak-ng, the tiny stand-in model, the build's ONNX Runtime.
#include <string>

#include <gtest/gtest.h>

#include "commands/tts/tts_test_audio.hpp"
#include "models/tts/tts_test_env.hpp"

namespace kivo::commands::tts {
namespace {

using kivo::testing::ProgramRun;

// Each call starts a new process on the same model folder, so no loaded model or busy state passes
// from one command to the next; only files could.
class ProbeTts : public ::testing::Test {
 protected:
  ProgramRun cmd(const std::string& name, const std::string& args) {
    // The settings for finding ONNX Runtime come first and the two folders are added to them, so
    // that the program uses the test's own data and models.
    kivo::testing::EnvChanges env = kivo::testing::ort_library_env();
    env["KIVO_DATA_DIR"] = (models_.folder() / "data").string();
    env["KIVO_MODELS_DIR"] = models_.models().string();
    return kivo::testing::run_program(KIVO_PROBE_PATH, {"cmd", name, args}, "", env);
  }
  kivo::testing::TinyModelsDir models_;
};

TEST_F(ProbeTts, ReadyIsSpokenAsAWavDataUrl) {
  const ProgramRun run = cmd("tts_synthesize", R"({"request":{"text":"Ready","voice":"auto","lang":"en","speed":1.0}})");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string head = R"({"audio_base64":")";
  const std::string tail = R"(","sample_rate":24000,"duration_ms":700})";
  // Drops trailing newlines. If the output holds nothing else, find_last_not_of gives npos, which
  // wraps to 0 when 1 is added, and the result is an empty string.
  const std::string out = run.out.substr(0, run.out.find_last_not_of('\n') + 1);
  // This has to stop the test on a mismatch: the length computed below is unsigned and would wrap
  // if the output were shorter than head and tail together.
  ASSERT_TRUE(out.starts_with(head) && out.ends_with(tail)) << out.substr(0, 200);
  const std::string url = out.substr(head.size(), out.size() - head.size() - tail.size());
  // "Ready" is ɹˈɛdi to espeak-ng 1.51: 7 ids, 16800 samples.
  const auto wav = kivo::testing::decode_wav_data_url(url);
  // A 44-byte header and two bytes for each sample: 44 + 33600 = 33644. At 24000 samples a second,
  // 16800 samples last 0.7 s, which is the duration_ms of 700 in the tail.
  EXPECT_EQ(wav.size, 44u + 2 * 16800);
  EXPECT_EQ(wav.header, kivo::testing::wav_header_of(16800));
}

TEST_F(ProbeTts, RepliesAndRefusals) {
  struct Case {
    std::string command;
    std::string args;
    int exit_code;
    std::string out;
  };
  // A refusal is a JSON string on standard output with exit code 1, so both are compared. The
  // inputs sit close to the valid ones: "EN" shows that case matters in the language code, and
  // 2.01 lies just above the upper speed limit.
  const Case cases[] = {
      {"tts_health", "{}", 0, R"({"ready":false})"},
      {"tts_queue_status", "{}", 0, R"({"busy":false,"model_loaded":false})"},
      {"tts_synthesize", R"({"request":{"text":"  ","lang":"en"}})", 1, R"("TTS text is required")"},
      {"tts_synthesize", R"({"request":{"text":"Ready","lang":"EN"}})", 1, R"("Unsupported TTS language code: EN")"},
      {"tts_synthesize", R"({"request":{"text":"Ready","lang":"en","speed":2.01}})", 1,
       R"("TTS speed must be between 0.5 and 2.0")"},
      {"tts_synthesize_multi", R"({"request":{"segments":[]}})", 1,
       R"("TTS multi-synthesis requires between 1 and 42 segments")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    const ProgramRun run = cmd(c.command, c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find_last_not_of('\n') + 1), c.out);
  }
  const ProgramRun missing = cmd("tts_synthesize", "{}");
  EXPECT_EQ(missing.exit_code, 1);
  // Only the start is compared, because the text after the command's name is not pinned by this
  // test.
  EXPECT_TRUE(missing.out.starts_with("\"invalid args `request` for command `tts_synthesize`")) << missing.out;
}

TEST(ProbeTtsWithoutModel, TheMissingFilesAreNamed) {
  struct Case {
    std::vector<kivo::testing::TinyModelsDir::File> files;
    std::string out;
  };
  // The model is looked for before the voices: with neither file the model is named, and once it
  // is there the voices file is the one reported.
  const Case cases[] = {
      {{}, R"("Kokoro ONNX model not found")"},
      {{{"kokoro-v1.0.onnx", "kokoro-v1.0.onnx"}}, R"("Kokoro voices file not found")"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so the model file of one row can't be found by another.
    kivo::testing::TinyModelsDir models(c.files);
    kivo::testing::EnvChanges env = kivo::testing::ort_library_env();
    env["KIVO_DATA_DIR"] = (models.folder() / "data").string();
    const ProgramRun run = kivo::testing::run_program(
        KIVO_PROBE_PATH, {"cmd", "tts_synthesize", R"({"request":{"text":"Ready","voice":"auto","lang":"en","speed":1.0}})"},
        "", env);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out.substr(0, run.out.find_last_not_of('\n') + 1), c.out);
  }
}

}  // namespace
}  // namespace kivo::commands::tts
