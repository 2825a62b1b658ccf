// An AppHandle for tests: a small task pool and a record of the events emitted.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/app_handle.hpp"

namespace kivo::app::testing {

class FakeApp final : public runtime::AppHandle {
 public:
  FakeApp() : pool_(2) {}
  void emit_json_text(std::string_view event, std::string_view json_text) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(json_text));
  }
  runtime::TaskPool& tasks() override { return pool_; }
  // Each event's name and its payload as the JSON text it was sent as.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  runtime::TaskPool pool_;
};

}  // namespace kivo::app::testing
