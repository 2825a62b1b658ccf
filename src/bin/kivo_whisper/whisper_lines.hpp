// The service's own lines on standard error: every one begins "[kivo-whisper] ". They go
// through one sink so a test can read what a request printed. Any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bin/service/service_identity.hpp"

namespace kivo::whisper {

inline constexpr std::string_view kTag = "[kivo-whisper] ";

// kTag + `text`, as one line.
void whisper_line(std::string_view text);

// The sink of the start-up lines, shared with the listener's own lines.
service::LineSink whisper_line_sink();

// Test seam: while alive, every line is recorded here (whole, tag included) instead of going
// to standard error. Not nested across threads that start or stop while it changes.
class ScopedLineCapture {
 public:
  ScopedLineCapture();
  ~ScopedLineCapture();
  ScopedLineCapture(const ScopedLineCapture&) = delete;
  ScopedLineCapture& operator=(const ScopedLineCapture&) = delete;

  std::vector<std::string> lines() const;
  void record(std::string_view line);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  ScopedLineCapture* previous_;
};

}  // namespace kivo::whisper
