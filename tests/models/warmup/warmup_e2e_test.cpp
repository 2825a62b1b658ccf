// Both warm-ups end to end on the real services and engines with their tiny models, laid out
// under the catalogued file names (a seam catalogue carries the tiny files' real sizes, so
// pack_installed sees them installed): kivo_whisper with the random-weight model, kivo_nllb
// with the tiny random model, the speech model on ONNX Runtime with its tiny stand-in and the
// real espeak-ng, kivo_inference with the tiny scripted GGUF. Stand-ins only where a real
// service cannot be made to fail on cue: a speech-to-text service that refuses /listen, a
// translation service (or client) that answers blank. Each test has a network of its own, so
// the fixed ports are its own.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>

#include "bin/support/tiny_gguf.hpp"
#include "commands/distribution/test_seam.hpp"
#include "commands/distribution/warmup_commands.hpp"
#include "commands/distribution/warmup_test_env.hpp"
#include "json/json_write.hpp"
#include "models/inference_sidecar/sidecar_fixture.hpp"
#include "models/nllb_sidecar/nllb_supervisor.hpp"
#include "models/tts/kokoro.hpp"
#include "models/tts/tts_test_env.hpp"
#include "models/warmup/probe_services.hpp"
#include "models/warmup/probes.hpp"
#include "models/warmup/tone_wav.hpp"
#include "models/whisper_sidecar/whisper_supervisor.hpp"
#include "startup/startup_sequence.hpp"
#include "startup/startup_state.hpp"
#include "startup/warmup.hpp"
#include "storage/service_token.hpp"

namespace kivo::models::warmup {
namespace {

using namespace kivo::testing;
namespace dist = kivo::distribution;

const fs::path kServiceDir = KIVO_SERVICE_DIR;
const fs::path kWhisperTiny = KIVO_WHISPER_TINY_MODEL;

constexpr std::string_view kToken = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
constexpr std::string_view kWhisperHealth = R"({"ready":true,"service":"kivo_whisper"})";
constexpr std::string_view kNllbHealth = R"({"ready":true,"service":"kivo_nllb"})";
constexpr std::string_view kListenTarget = "/listen?lang=en&fast=false";

fs::path nllb_tiny_folder() { return fs::path(KIVO_NLLB_TINY_DIR) / "ending" / "nllb-200-distilled-600M-ct2"; }

std::string shown(const Result<json::Value>& result) {
  return result ? json::write_compact(*result) : "error: " + result.error();
}
std::string shown(const Status& status) { return status ? "ok" : "error: " + status.error(); }

// The catalogued files of each pack.
const std::map<std::string, std::vector<std::string>> kPackFiles = {
    {"ai", {"medgemma-1.5-4b-it.Q4_K_M.gguf"}},
    {"stt", {"ggml-base.bin"}},
    {"translation",
     {"nllb-200-distilled-600M-ct2/config.json", "nllb-200-distilled-600M-ct2/model.bin",
      "nllb-200-distilled-600M-ct2/sentencepiece.bpe.model", "nllb-200-distilled-600M-ct2/shared_vocabulary.json"}},
    {"voice", {"kokoro-v1.0.onnx", "voices-v1.0.bin"}},
};

class WarmupEndToEnd : public SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    if (IsSkipped()) return;
    put(data_ / ".sidecar_token", std::string(kToken) + "\n");
  }
  void TearDown() override {
    stop_whisper();
    stop_nllb();
    WHISPER_READY.store(false);
    NLLB_READY.store(false);
    SidecarFixture::TearDown();
  }

  // The tiny models under the catalogued names.
  void install(const std::string& pack) {
    if (pack == "stt") {
      fs::copy_file(kWhisperTiny, models_ / "ggml-base.bin");
    } else if (pack == "translation") {
      ASSERT_TRUE(fs::is_directory(nllb_tiny_folder())) << nllb_tiny_folder();
      fs::create_directory_symlink(nllb_tiny_folder(), models_ / "nllb-200-distilled-600M-ct2");
    } else if (pack == "voice") {
      fs::copy_file(tiny_kokoro_dir() / "kokoro-v1.0.onnx", models_ / "kokoro-v1.0.onnx");
      fs::copy_file(tiny_kokoro_dir() / "voices-v1.0.bin", models_ / "voices-v1.0.bin");
    } else if (pack == "ai") {
      ASSERT_TRUE(write_tiny_model(models_ / "medgemma-1.5-4b-it.Q4_K_M.gguf", TinyModelScript{}));
    }
  }
  // The catalogue seam for the packs given, at the sizes their files have now.
  void catalogue(const std::vector<std::string>& packs) {
    dist::testing::PackSeam seam;
    for (const auto& pack : packs) seam.catalogue[pack] = dist::testing::installed_files_spec(models_, kPackFiles.at(pack));
    seam_.reset();
    seam_.emplace(std::move(seam));
  }
  // Each pack given, installed and catalogued.
  void install_packs(const std::vector<std::string>& packs) {
    for (const auto& pack : packs) install(pack);
    catalogue(packs);
  }
  std::string bearer() const { return "Bearer " + std::string(kToken); }

  storage::ScopedTokenCell token_cell_;
  ScopedSidecarExeDir service_dir_{kServiceDir};
  ScopedEnv ort_{{{"KIVO_ORT_LIBRARY", std::string(KIVO_ORT_RUNTIME_LIBRARY)}}};
  std::optional<dist::testing::ScopedPackSeam> seam_;
  dist::testing::WarmupApp app_;
  // The services of these cases, real ones and the stand-ins of this process, listen in the
  // case's own network: the clients look up who holds their ports in the real process table,
  // where this namespace's sockets are the only ones. Kills by program name stay recorded.
  platform::ScopedProcRoot real_proc_{"/proc"};
};

const std::string kStarting =
    R"(distribution-warmup {"active":true,"model":"all","status":"starting","percent":0,"attempt":0,"error":null})";
const std::string kComplete =
    R"(distribution-warmup {"active":false,"model":"all","status":"complete","percent":100,"attempt":0,"error":null})";

TEST_F(WarmupEndToEnd, EveryProbeWarmsItsRealModel) {
  install_packs({"stt", "translation", "voice", "ai"});
  EXPECT_EQ(shown(warm_up_whisper()), "ok");
  EXPECT_TRUE(WHISPER_READY.load());
  EXPECT_EQ(shown(warm_up_nllb()), "ok");
  EXPECT_TRUE(NLLB_READY.load());
  EXPECT_EQ(shown(warm_up_kokoro()), "ok");
  EXPECT_TRUE(tts::kokoro_loaded());
  EXPECT_EQ(shown(warm_up_llm()), "ok");
  EXPECT_TRUE(require_inference_ready());
  // A probe run again reuses what the first one started.
  EXPECT_EQ(shown(warm_up_whisper()), "ok");
  EXPECT_EQ(shown(warm_up_nllb()), "ok");
}

TEST_F(WarmupEndToEnd, TheCommandWarmsAllFourPacksInOrder) {
  install_packs({"ai", "voice", "translation", "stt"});
  EXPECT_EQ(shown(dist::distribution_warmup(app_)), R"({"status":"warmup_complete"})");
  EXPECT_EQ(app_.events(),
            (std::vector<std::string>{
                kStarting,
                R"(distribution-warmup {"active":true,"model":"whisper","status":"loading","percent":0,"attempt":1,"error":null})",
                R"(distribution-warmup {"active":true,"model":"whisper","status":"done","percent":25,"attempt":0,"error":null})",
                R"(distribution-warmup {"active":true,"model":"nllb","status":"loading","percent":25,"attempt":1,"error":null})",
                R"(distribution-warmup {"active":true,"model":"nllb","status":"done","percent":50,"attempt":0,"error":null})",
                R"(distribution-warmup {"active":true,"model":"kokoro","status":"loading","percent":50,"attempt":1,"error":null})",
                R"(distribution-warmup {"active":true,"model":"kokoro","status":"done","percent":75,"attempt":0,"error":null})",
                R"(distribution-warmup {"active":true,"model":"llm","status":"loading","percent":75,"attempt":1,"error":null})",
                R"(distribution-warmup {"active":true,"model":"llm","status":"done","percent":100,"attempt":0,"error":null})",
                kComplete}));
  EXPECT_TRUE(WHISPER_READY.load());
  EXPECT_TRUE(NLLB_READY.load());
  EXPECT_TRUE(require_inference_ready());
}

TEST_F(WarmupEndToEnd, WithOnlyTheLanguageModelInstalledOnlyItIsWarmed) {
  install_packs({"ai"});
  EXPECT_EQ(shown(dist::distribution_warmup(app_)), R"({"status":"warmup_complete"})");
  EXPECT_EQ(app_.events(),
            (std::vector<std::string>{
                kStarting,
                R"(distribution-warmup {"active":true,"model":"llm","status":"loading","percent":75,"attempt":1,"error":null})",
                R"(distribution-warmup {"active":true,"model":"llm","status":"done","percent":100,"attempt":0,"error":null})",
                kComplete}));
  EXPECT_TRUE(require_inference_ready());
  EXPECT_FALSE(WHISPER_READY.load());
  EXPECT_FALSE(NLLB_READY.load());
}

// A speech-to-text service already on 7783 (and so reused) whose /listen answers as `listen`
// says, one answer per request; the model file only has to exist for the start to be tried.
class StandInWhisper {
 public:
  explicit StandInWhisper(std::vector<CannedReply> answers) : answers_(std::move(answers)) {
    service_.set_health({200, std::string(kWhisperHealth), false});
    service_.on(std::string(kListenTarget), [this](const SeenRequest&) {
      std::lock_guard lock(mutex_);
      times_.push_back(std::chrono::steady_clock::now());
      const std::size_t n = times_.size() - 1;
      return n < answers_.size() ? answers_[n] : answers_.back();
    });
  }
  std::vector<SeenRequest> listens() const {
    std::vector<SeenRequest> out;
    for (const auto& request : service_.seen()) {
      if (request.target.starts_with("/listen")) out.push_back(request);
    }
    return out;
  }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  FakeInferenceService& service() { return service_; }

 private:
  FakeInferenceService service_{7783};
  mutable std::mutex mutex_;
  std::vector<CannedReply> answers_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

TEST_F(WarmupEndToEnd, ASpeechToTextServiceThatRefusesItsFirstListenIsWarmedOnTheSecondAttempt) {
  put(models_ / "ggml-base.bin", "model");
  catalogue({"stt"});
  StandInWhisper whisper({{500, R"({"error":"model busy"})", false},
                          {200, R"({"text":"","language":"en","duration_seconds":0.5})", false}});
  EXPECT_EQ(shown(dist::distribution_warmup(app_)), R"({"status":"warmup_complete"})");
  EXPECT_EQ(app_.events(),
            (std::vector<std::string>{
                kStarting,
                R"(distribution-warmup {"active":true,"model":"whisper","status":"loading","percent":0,"attempt":1,"error":null})",
                R"(distribution-warmup {"active":true,"model":"whisper","status":"retrying","percent":0,"attempt":2,"error":"model busy"})",
                R"(distribution-warmup {"active":true,"model":"whisper","status":"loading","percent":0,"attempt":2,"error":null})",
                R"(distribution-warmup {"active":true,"model":"whisper","status":"done","percent":25,"attempt":0,"error":null})",
                kComplete}));
  const auto listens = whisper.listens();
  ASSERT_EQ(listens.size(), 2u);
  for (const auto& listen : listens) {
    EXPECT_EQ(listen.method, "POST");
    EXPECT_EQ(listen.target, kListenTarget);
    EXPECT_EQ(listen.body.size(), 16'044u);
    EXPECT_EQ(listen.body, warmup_tone_wav());
    EXPECT_EQ(listen.authorization, std::optional<std::string>(bearer()));
  }
  const auto times = whisper.times();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(times[1] - times[0]).count(), 2000);
}

TEST_F(WarmupEndToEnd, ASpeechToTextServiceThatRefusesBothListensFailsTheRunUnderItsLabel) {
  put(models_ / "ggml-base.bin", "model");
  install("ai");
  catalogue({"stt", "ai"});
  StandInWhisper whisper({{500, R"({"error":"model busy"})", false}, {500, R"({"error":"still busy"})", false}});
  EXPECT_EQ(shown(dist::distribution_warmup(app_)),
            "error: Whisper failed after 2 complete startup attempts: still busy");
  EXPECT_EQ(app_.events().back(),
            R"(distribution-warmup {"active":false,"model":"whisper","status":"error","percent":0,"attempt":2,"error":"Whisper failed after 2 complete startup attempts: still busy"})");
  // The language model after it is not attempted.
  EXPECT_TRUE(events_named(data_, "sidecar_spawned").empty());
  EXPECT_EQ(whisper.listens().size(), 2u);
}

TEST_F(WarmupEndToEnd, AProbeWhoseServiceCannotStartSendsNoRequest) {
  // Something else answers on 7783 and would take a recording; with no model to start the
  // service from, the probe stops before sending one. The translation probe stops at its
  // missing model before it even looks at 7781.
  StandInWhisper whisper({{200, R"({"text":"","language":"en","duration_seconds":0.5})", false}});
  whisper.service().set_health({200, R"({"ready":true,"service":"someone_else"})", false});
  FakeInferenceService nllb(7781);
  nllb.set_health({200, std::string(kNllbHealth), false});
  EXPECT_EQ(shown(warm_up_whisper()), "error: No ggml Whisper model found in MODELS_DIR");
  EXPECT_EQ(shown(warm_up_nllb()), "error: NLLB model not found in MODELS_DIR");
  EXPECT_TRUE(whisper.listens().empty());
  EXPECT_TRUE(nllb.seen().empty());
}

Result<std::string> blank_translation(std::string_view, std::string_view, std::string_view) { return std::string(" \n"); }

TEST_F(WarmupEndToEnd, ABlankTranslationFailsTheRunAndTheLaterModelsAreNotAttempted) {
  struct Case {
    std::string name;
    bool client_stand_in;  // the client answers blank; else the service does
    std::string error;
  };
  const Case cases[] = {
      {"the client answers blank", true, "nllb failed after 2 complete startup attempts: NLLB warmup returned no text"},
      // The client refuses a blank answer itself; its text is passed on unchanged.
      {"the service answers blank", false,
       "nllb failed after 2 complete startup attempts: NLLB completed without producing translated text"},
  };
  fs::create_directories(models_ / "nllb-200-distilled-600M-ct2");
  put(models_ / "nllb-200-distilled-600M-ct2" / "model.bin", "model");
  install("voice");
  install("ai");
  dist::testing::PackSeam seam;
  seam.catalogue["translation"] = dist::testing::installed_files_spec(models_, {"nllb-200-distilled-600M-ct2/model.bin"});
  seam.catalogue["voice"] = dist::testing::installed_files_spec(models_, kPackFiles.at("voice"));
  seam.catalogue["ai"] = dist::testing::installed_files_spec(models_, kPackFiles.at("ai"));
  seam_.emplace(std::move(seam));
  FakeInferenceService nllb(7781);
  nllb.set_health({200, std::string(kNllbHealth), false});
  nllb.on("/translate", [](const SeenRequest&) { return CannedReply{200, R"({"translated":" \n"})", false}; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeServices services = real_probe_services();
    if (c.client_stand_in) services.nllb_translate = &blank_translation;
    ScopedProbeServices seamed(services);
    dist::testing::WarmupApp app;
    EXPECT_EQ(shown(dist::distribution_warmup(app)), "error: " + c.error);
    const auto events = app.events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3],
              R"(distribution-warmup {"active":true,"model":"nllb","status":"loading","percent":25,"attempt":2,"error":null})");
    EXPECT_EQ(events[4], R"(distribution-warmup {"active":false,"model":"nllb","status":"error","percent":0,"attempt":2,"error":")" +
                             c.error + R"("})");
  }
  // The language model after it was not started.
  EXPECT_TRUE(events_named(data_, "sidecar_spawned").empty());
}

// A loopback socket listening on a free port of the test's network, standing for the local API.
struct ListeningPort {
  ListeningPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && ::listen(fd, 16) == 0) {
      number = ntohs(addr.sin_port);
    }
  }
  ~ListeningPort() { ::close(fd); }
  int fd = -1;
  std::uint16_t number = 0;
};

// Every STARTUP transition as "<phase> | <warning>".
std::vector<std::string> transitions(const fs::path& data) {
  std::vector<std::string> out;
  std::ifstream in(data / "KIVO_install.log");
  static const std::regex record(R"(\[STARTUP\] event=transition phase=(\S+) .* warning=(.*)$)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, record)) out.push_back(m[1].str() + " | " + m[2].str());
  }
  return out;
}

TEST_F(WarmupEndToEnd, TheStartUpWarmsEveryModelInItsOrderAndEndsReady) {
  for (const char* pack : {"stt", "translation", "voice", "ai"}) install(pack);
  ListeningPort api;
  ASSERT_NE(api.number, 0);
  startup::ScopedStartupState state;
  startup::StartupSteps steps;
  steps.onboarding_complete = [] { return true; };
  steps.run_model_warmup = [] { return startup::run_model_warmup(); };
  steps.api_port = steps.mesh_port = steps.https_port = api.number;
  log::Capture capture;
  startup::run_startup_steps(steps);
  const auto phases = transitions(data_);
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(phases.end() - 3, phases.end()),
            (std::vector<std::string>{"core_ready | ", "warming_models | ", "ready | "}));
  EXPECT_TRUE(startup::startup_status().ready);
  std::vector<std::string> warmup;
  for (auto& event : inference_events(data_, "WARMUP")) {
    warmup.push_back(std::regex_replace(event, std::regex("elapsed_ms=[0-9]+"), "elapsed_ms=N"));
  }
  EXPECT_EQ(warmup, (std::vector<std::string>{
                        "event=step_start model=whisper", "event=step_ready model=whisper elapsed_ms=N error=",
                        "event=step_start model=nllb", "event=step_ready model=nllb elapsed_ms=N error=",
                        "event=step_start model=kokoro", "event=step_ready model=kokoro elapsed_ms=N error=",
                        "event=step_start model=llm", "event=step_ready model=llm elapsed_ms=N error="}));
  std::vector<std::string> primed;
  for (const auto& line : capture.lines()) {
    if (line.target == "app_lib::startup" && line.message.starts_with("[warmup] ")) primed.push_back(line.message);
  }
  EXPECT_EQ(primed, (std::vector<std::string>{"[warmup] Whisper STT primed", "[warmup] NLLB translation primed",
                                              "[warmup] Kokoro/phonemizer speech path primed",
                                              "[warmup] MedGemma inference primed on port 8000",
                                              "[warmup] Model warmup complete."}));
  // The post-download warm-up's status was not touched.
  EXPECT_TRUE(dist::testing::event_log_lines(data_).empty());
}

}  // namespace
}  // namespace kivo::models::warmup
