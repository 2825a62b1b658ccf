// The fixture of the translation supervision and client tests: the language-model fixture's
// own network (port 7781 is this test's), folders and program folder, a service token, a model
// folder, and the translation state put back when the test ends. A stand-in for the service is
// the language-model stand-in on port 7781 with the service's health answer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "models/inference_sidecar/sidecar_fixture.hpp"
#include "models/nllb_sidecar/nllb_client.hpp"
#include "models/nllb_sidecar/nllb_supervisor.hpp"
#include "storage/service_token.hpp"

namespace kivo::testing {

inline constexpr std::string_view kNllbReadyHealth = R"({"ready":true,"service":"kivo_nllb"})";
inline constexpr std::string_view kNllbToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
inline constexpr std::string_view kNllbLog = "app_lib::models::nllb";

class NllbFixture : public SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    if (IsSkipped()) return;
    put(data_ / ".sidecar_token", std::string(kNllbToken) + "\n");
    fs::create_directories(models_ / "nllb-200-distilled-600M-ct2");
    hold_port_here(7781);  // the stand-in services of the cases listen in this process
  }
  void TearDown() override {
    models::stop_nllb();
    SidecarFixture::TearDown();
  }
  std::string bearer() const { return "Bearer " + std::string(kNllbToken); }

  storage::ScopedTokenCell token_cell_;
  struct Flag {
    ~Flag() { models::NLLB_READY.store(false); }
  } nllb_flag_;
};

// "ok: <value>" or "error: <text>", so a mismatch prints readably.
inline std::string outcome(const Result<std::string>& result) {
  return result ? "ok: " + *result : "error: " + result.error();
}

}  // namespace kivo::testing
