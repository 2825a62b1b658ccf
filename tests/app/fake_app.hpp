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
  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  runtime::TaskPool& tasks() override { return pool_; }
  std::vector<std::pair<std::string, json::Value>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, json::Value>> events_;
  runtime::TaskPool pool_;
};

}  // namespace kivo::app::testing
