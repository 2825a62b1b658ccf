// The call and live translation sockets end to end on the real services: kivo_whisper with the
// random-weight model that always detects German, kivo_nllb with the tiny random model, speech
// output on the tiny speech model with the real espeak-ng, and audio recorded as the front end
// records it (WebM with Opus, made with ffmpeg). The models are random, so what is checked is
// the shape of every frame (its keys in order, its fixed members) and the sequence, never the
// words. The first request starts each service, which the socket's own task waits out.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/live_translation/live_commands.hpp"
#include "http/api/live_translate_sockets.hpp"
#include "inference_bridge_env.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "models/nllb_sidecar/nllb_supervisor.hpp"
#include "models/tts/kokoro.hpp"
#include "models/tts/tts_test_env.hpp"
#include "models/whisper_sidecar/whisper_supervisor.hpp"
#include "text/base64.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const fs::path kGermanWhisper = KIVO_WHISPER_GERMAN_MODEL;
fs::path nllb_tiny_folder() { return fs::path(KIVO_NLLB_TINY_DIR) / "ending" / "nllb-200-distilled-600M-ct2"; }

// Two seconds of loud noise as the browser's recorder sends it: WebM, Opus, 48 kHz mono.
std::string recorded_webm(const kivo::testing::TempFolder& folder, const std::string& source, const std::string& name) {
  const fs::path out = folder / name;
  const auto run = kivo::testing::run_program(
      "/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source, "-ac", "1",
                          "-ar", "48000", "-c:a", "libopus", "-b:a", "32k", "-f", "webm", out.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return kivo::testing::slurp(out);
}
std::string noise_webm(const kivo::testing::TempFolder& folder) {
  return recorded_webm(folder, "anoisesrc=d=2:c=white:r=48000:a=0.6:seed=11", "noise.webm");
}
std::string silence_webm(const kivo::testing::TempFolder& folder) {
  return recorded_webm(folder, "anullsrc=r=48000:cl=mono:d=2", "silence.webm");
}

// A text frame as its keys in order, with the members named in `fixed` shown as they are:
// {"source_lang":"de","text":…,"type":"transcript"} is "source_lang=de text type=transcript".
std::string shape(const Frame& frame, const std::vector<std::string>& fixed = {"type", "status", "segment_id",
                                                                            "source_lang", "target_lang", "empty", "mode"}) {
  if (frame.kind == Frame::binary) {
    const bool wav = frame.data.size() > 44 && frame.data.starts_with("RIFF") && frame.data.substr(8, 4) == "WAVE";
    return wav ? "wav" : "binary " + std::to_string(frame.data.size());
  }
  if (frame.kind == Frame::end) return "end";
  if (frame.kind != Frame::text) return "other";
  auto parsed = json::parse(frame.data);
  if (!parsed || parsed->as_object() == nullptr) return "not json: " + frame.data;
  std::string out;
  for (const auto& [key, value] : parsed->as_object()->members()) {
    if (!out.empty()) out += ' ';
    out += key;
    const bool shown = std::find(fixed.begin(), fixed.end(), key) != fixed.end();
    if (shown) out += "=" + json::write_compact(value);
    // A text member is never blank: the services' words reached the frame.
    if (!shown && value.is_string() && value.as_string()->empty()) out += "(empty)";
  }
  return out;
}

// Data frames up to and with the first whose shape ends with `last` (or the end of the
// connection), each waited for up to `patience`; then whatever else comes within half a second,
// so a frame too many shows.
std::vector<Frame> frames_through(Device& device, std::string_view last, std::chrono::milliseconds patience) {
  std::vector<Frame> got;
  while (auto frame = device.inbox().next_data(patience)) {
    got.push_back(std::move(*frame));
    if (got.back().kind == Frame::end || shape(got.back()).ends_with(last)) break;
  }
  if (!got.empty() && got.back().kind != Frame::end) {
    while (auto extra = device.inbox().next_data(500ms)) {
      got.push_back(std::move(*extra));
      if (got.back().kind == Frame::end) break;
    }
  }
  return got;
}
std::vector<std::string> shapes(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const Frame& frame : frames) out.push_back(shape(frame));
  return out;
}

class TranslationSocketsEndToEnd : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    if (IsSkipped()) return;
    fs::copy_file(kGermanWhisper, models_ / "ggml-base.bin");
    ASSERT_TRUE(fs::is_directory(nllb_tiny_folder())) << nllb_tiny_folder();
    fs::create_directory_symlink(nllb_tiny_folder(), models_ / "nllb-200-distilled-600M-ct2");
    for (const char* file : {"kokoro-v1.0.onnx", "voices-v1.0.bin"}) {
      fs::copy_file(kivo::testing::tiny_kokoro_dir() / file, models_ / file);
    }
  }
  void TearDown() override {
    models::stop_whisper();
    models::stop_nllb();
    models::WHISPER_READY.store(false);
    models::NLLB_READY.store(false);
    BridgeTest::TearDown();
  }
  std::unique_ptr<Device> open(std::string_view path) {
    auto device = std::make_unique<Device>(tls_port(), std::string(path) + "?session=" + session(),
                                           Device::Options{.tls = true});
    EXPECT_TRUE(device->connected()) << path;
    return device;
  }

  kivo::testing::TempFolder audio_;
  kivo::testing::ScopedEnv ort_{kivo::testing::ort_library_env()};
  models::tts::ScopedKokoroState fresh_;
  // The real services of this case listen in its own network: the clients look up who holds
  // their ports in the real process table, where this namespace's sockets are the only ones.
  platform::ScopedProcRoot real_proc_{"/proc"};
};

// Starting both services under ASan takes a while; a segment's frames come well within this.
constexpr auto kServiceTime = 90s;

TEST_F(TranslationSocketsEndToEnd, AFullCallChunkIsHeardTranslatedAndSpoken) {
  auto device = open("/call-translate/ws");
  device->send(R"({"mode":"full","target_lang":"fr"})");
  EXPECT_EQ(shape(*device->inbox().next_data()), R"(mode="full" status="ready" type="status")");
  device->send(noise_webm(audio_), true);
  device->send(R"({"type":"end_chunk"})");
  // Speech heard as German, through English into French, spoken, then the end of the chunk.
  EXPECT_EQ(shapes(frames_through(*device, R"(type="chunk_done")", kServiceTime)), (std::vector<std::string>{R"(source_lang="de" text type="transcript")",
                                                      R"(target_lang="fr" text type="translation")", "wav",
                                                      R"(type="chunk_done")"}));
  // Silence from the same recorder: heard as nothing, so no translation and no speech.
  device->send(silence_webm(audio_), true);
  device->send(R"({"type":"end_chunk"})");
  EXPECT_EQ(shapes(frames_through(*device, R"(type="chunk_done")", kServiceTime)),
            std::vector<std::string>{R"(empty=true type="chunk_done")"});
  device->send(R"({"type":"end_session"})");
  EXPECT_EQ(shapes(frames_through(*device, "end", 5s)), (std::vector<std::string>{R"(type="session_ended")", "end"}));
}

TEST_F(TranslationSocketsEndToEnd, ALiveSegmentReachesTheOutputAsItsFiveFrames) {
  auto output = open("/translate-live/output");
  output->send(R"({"session_id":"e2e"})");
  EXPECT_EQ(shape(*output->inbox().next_data()), R"(status="connected" type="status")");
  auto input = open("/translate-live/input");
  input->send(R"({"session_id":"e2e","target_lang":"fr"})");
  EXPECT_EQ(shape(*input->inbox().next_data()), R"(status="ready" type="status")");
  input->send(noise_webm(audio_), true);
  input->send(R"({"type":"segment"})");
  const std::vector<std::string> segment = {
      R"(segment_id=1 source_lang="de" text type="transcript")",
      R"(english segment_id=1 target_lang="fr" text type="translation")",
      R"(segment_id=1 status="synthesizing" type="status")", "wav", R"(segment_id=1 type="segment_done")"};
  EXPECT_EQ(shapes(frames_through(*output, R"(type="segment_done")", kServiceTime)), segment);
  // A silent segment yields nothing; the end waits for it and then says done.
  input->send(silence_webm(audio_), true);
  input->send(R"({"type":"end"})");
  EXPECT_EQ(shapes(frames_through(*output, "end", kServiceTime)), (std::vector<std::string>{R"(type="done")", "end"}));
  EXPECT_FALSE(live_translation_session_registered("e2e"));
}

TEST_F(TranslationSocketsEndToEnd, TheSegmentCommandKeepsTheSessionsResults) {
  // Through the command the desktop window calls: the reply's keys in order, the segment kept
  // in the session until the session ends.
  records::LiveSegmentRequest request;
  const std::string webm = noise_webm(audio_);
  request.audio_data.assign(webm.begin(), webm.end());
  request.session_id = "desk";
  request.segment_id = 3;
  request.source_lang = "auto";
  request.target_lang = "es";
  request.speed = 1.0f;
  auto reply = commands::live::translate_live_segment(request);
  ASSERT_TRUE(reply) << reply.error();
  Frame as_frame{Frame::text, json::write_compact(*reply)};
  EXPECT_EQ(shape(as_frame),
            R"(audio_base64 english segment_id=3 source_lang="de" target_lang="es" transcript translation)");
  auto audio = text::base64_decode(*reply->as_object()->find("audio_base64")->as_string());
  ASSERT_TRUE(audio);
  EXPECT_TRUE(audio->starts_with("RIFF"));
  EXPECT_EQ(json::write_compact(commands::live::translate_live_health()), R"({"active_sessions":1})");
  EXPECT_EQ(json::write_compact(commands::live::translate_live_end("desk")), R"({"session_id":"desk","status":"ended"})");
  EXPECT_EQ(json::write_compact(commands::live::translate_live_health()), R"({"active_sessions":0})");
}

}  // namespace
}  // namespace kivo::http::api
