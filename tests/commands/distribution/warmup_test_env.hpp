// Fixtures of the post-download warm-up tests: an application handle that records every
// desktop event (and can run a hook as each one goes out), the event log's MODEL lines without
// their time stamps, and the warm-up's captured log lines.
#pragma once

#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "runtime/app_handle.hpp"
#include "support/test_support.hpp"

namespace kivo::distribution::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kWarmupLog = "app_lib::commands::distribution::warmup";

class WarmupApp final : public runtime::AppHandle {
 public:
  WarmupApp() : pool_(2) {}
  void emit_json_text(std::string_view event, std::string_view json_text) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(event) + " " + std::string(json_text));
      hook = hook_;
    }
    if (hook) hook(std::string(json_text));
  }
  runtime::TaskPool& tasks() override { return pool_; }

  // "<event name> <payload>" for each event, in order.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // Runs on the emitting thread after each event is recorded.
  void on_event(std::function<void(const std::string& payload)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::function<void(const std::string&)> hook_;
  runtime::TaskPool pool_;
};

// The event log's lines of `category` without their time stamps, e.g. "[MODEL] event=...".
inline std::vector<std::string> event_log_lines(const fs::path& data_dir, std::string_view category = "MODEL") {
  std::vector<std::string> out;
  std::istringstream in(kivo::testing::slurp(data_dir / "KIVO_install.log"));
  static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
  const std::string tag = "[" + std::string(category) + "] ";
  for (std::string line; std::getline(in, line);) {
    std::string bare = std::regex_replace(line, stamp, "");
    if (bare.starts_with(tag)) out.push_back(bare);
  }
  return out;
}

// Captured lines of the warm-up as "<LEVEL> <message>".
inline std::vector<std::string> warmup_log_lines(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    if (line.target == kWarmupLog) out.push_back(std::string(log::level_name(line.level)) + " " + line.message);
  }
  return out;
}

}  // namespace kivo::distribution::testing
