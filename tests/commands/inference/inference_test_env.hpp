// What the language-model command tests share beyond the supervision fixture: a service token
// of the test's own, the onboarding flag put back afterwards, and an application handle that
// records the desktop events it is given.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commands/setup/onboarding.hpp"
#include "models/inference_sidecar/sidecar_fixture.hpp"
#include "runtime/app_handle.hpp"
#include "storage/service_token.hpp"

namespace kivo::testing {

inline constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class RecordingApp final : public runtime::AppHandle {
 public:
  RecordingApp() : pool_(1) {}
  void emit_json_text(std::string_view event, std::string_view json_text) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(json_text));
  }
  runtime::TaskPool& tasks() override { return pool_; }
  // The payloads of the events of that name, in order.
  std::vector<std::string> payloads(std::string_view name = "inference-token") const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [event, payload] : events_) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  runtime::TaskPool pool_;
};

class InferenceCommandFixture : public SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    put(data_ / ".sidecar_token", std::string(kToken) + "\n");
    setup::ONBOARDING_COMPLETE.store(true);
  }
  void TearDown() override {
    setup::ONBOARDING_COMPLETE.store(false);
    SidecarFixture::TearDown();
  }
  std::string bearer() const { return "Bearer " + std::string(kToken); }

  storage::ScopedTokenCell token_cell_;
};

}  // namespace kivo::testing
