// The fixture of the speech-to-text supervision and client tests: the language-model fixture's
// own network (port 7783 is this test's), data and models folders and program folder, a
// service token, and the speech-to-text state put back when the test ends. A stand-in for the
// service is the language-model stand-in on port 7783 with the service's health answer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "models/inference_sidecar/sidecar_fixture.hpp"
#include "models/whisper_sidecar/whisper_client.hpp"
#include "models/whisper_sidecar/whisper_supervisor.hpp"
#include "storage/service_token.hpp"

namespace kivo::testing {

inline constexpr std::string_view kWhisperReadyHealth = R"({"ready":true,"service":"kivo_whisper"})";
inline constexpr std::string_view kWhisperToken = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
inline constexpr std::string_view kWhisperLog = "app_lib::models::whisper";

class WhisperFixture : public SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    if (IsSkipped()) return;
    put(data_ / ".sidecar_token", std::string(kWhisperToken) + "\n");
    hold_port_here(7783);  // the stand-in services of the cases listen in this process
  }
  void TearDown() override {
    models::stop_whisper();
    SidecarFixture::TearDown();
  }
  // A model file under one of the names the supervisor looks for.
  void add_model(std::string_view name = "ggml-tiny.bin") { put(models_ / std::string(name), "model"); }
  std::string bearer() const { return "Bearer " + std::string(kWhisperToken); }

  storage::ScopedTokenCell token_cell_;
  struct Flag {
    ~Flag() { models::WHISPER_READY.store(false); }
  } whisper_flag_;
};

}  // namespace kivo::testing
