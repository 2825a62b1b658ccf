// The speech services as the live-translation tests meet them: recording stand-ins for the
// speech-to-text service (7783) and the translation service (7781) in the test's own network,
// both marked ready so nothing is started, and the speech output on the tiny stand-in model
// with a recording stand-in for espeak-ng. The stand-ins answer:
//  - /listen?lang=<lang>&fast=true: a body beginning "silence" is heard as "  " (only white space), the
//    body "broken" is refused by the service ("Probe: Invalid data found when processing
//    input"), anything else is heard as the text `heard_text` in the language `heard_lang`;
//  - /translate: "<text>|<target code>", or the service's own failure for a target in
//    `failing_targets` ("Translator not loaded").
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/tts/tts_commands.hpp"
#include "json/json_parse.hpp"
#include "models/inference_sidecar/sidecar_test_env.hpp"
#include "models/nllb_sidecar/nllb_supervisor.hpp"
#include "models/tts/kokoro.hpp"
#include "models/tts/tts_test_env.hpp"
#include "models/whisper_sidecar/whisper_supervisor.hpp"

namespace kivo::testing {

// "ɹˈɛdi": 7 ids, 16800 samples: a WAV of 44 + 33600 bytes.
inline constexpr const char* kSpokenIpa = "ipa \u0279\u02C8\u025Bdi";
inline constexpr std::size_t kSpokenWavBytes = 33'644;

class SpeechServices {
 public:
  SpeechServices() {
    models::NLLB_READY.store(true);
    models::WHISPER_READY.store(true);
    for (const char* lang : {"auto", "es", "en", "fr", "de"}) {
      whisper_.on(std::string("/listen?lang=") + lang + "&fast=true", [this](const SeenRequest& request) {
        if (request.body == "broken") return CannedReply{400, R"({"error":"Probe: Invalid data found when processing input"})"};
        std::lock_guard lock(mutex_);
        const std::string text = request.body.starts_with("silence") ? "  " : heard_text_;
        return CannedReply{200, R"({"duration_seconds":1.0,"language":")" + heard_lang_ + R"(","text":")" + text + R"("})"};
      });
    }
    nllb_.on("/translate", [this](const SeenRequest& request) {
      const json::Value body = json::parse(request.body).value();
      const std::string text = *body.as_object()->find("text")->as_string();
      const std::string target = *body.as_object()->find("target")->as_string();
      std::lock_guard lock(mutex_);
      if (failing_targets_.contains(target)) return CannedReply{503, R"({"error":"Translator not loaded"})"};
      return CannedReply{200, R"({"translated":")" + text + "|" + target + R"("})"};
    });
  }
  ~SpeechServices() {
    models::NLLB_READY.store(false);
    models::WHISPER_READY.store(false);
  }

  void hear(std::string text, std::string lang) {
    std::lock_guard lock(mutex_);
    heard_text_ = std::move(text);
    heard_lang_ = std::move(lang);
  }
  void fail_translations_into(std::string code) {
    std::lock_guard lock(mutex_);
    failing_targets_.insert(std::move(code));
  }

  // "<source>><target>:<text>" of every translation asked for, in order.
  std::vector<std::string> translations() const {
    std::vector<std::string> out;
    for (const SeenRequest& request : nllb_.seen()) {
      if (request.target != "/translate") continue;
      const json::Value body = json::parse(request.body).value();
      const json::Object& o = *body.as_object();
      out.push_back(*o.find("source")->as_string() + ">" + *o.find("target")->as_string() + ":" +
                    *o.find("text")->as_string());
    }
    return out;
  }
  // The query of every /listen request and its body's size.
  std::vector<std::string> listens() const {
    std::vector<std::string> out;
    for (const SeenRequest& request : whisper_.seen()) {
      if (request.target.starts_with("/listen")) out.push_back(request.target + " " + std::to_string(request.body.size()));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::string heard_text_ = "hola";
  std::string heard_lang_ = "es";
  std::set<std::string> failing_targets_;
  FakeInferenceService whisper_{7783};
  FakeInferenceService nllb_{7781};
};

// The speech output on the tiny model, espeak-ng answering `ipa`.
struct TinySpeech {
  explicit TinySpeech(const std::string& espeak = kSpokenIpa) : espeak_(espeak) {}
  ScopedEnv ort_{ort_library_env()};
  TinyModelsDir models_;
  models::tts::ScopedKokoroState fresh_;
  FakeEspeak espeak_;
};

}  // namespace kivo::testing
