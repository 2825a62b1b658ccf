/*
 * Passes both the tagged service lines and the listener's lines through emit, which picks their
 * destination: the installed capture, or the service's line writer when there is none.
 */
#include "bin/kivo_whisper/whisper_lines.hpp"

#include <atomic>

namespace kivo::whisper {

namespace {

std::atomic<ScopedLineCapture*> g_capture{nullptr};

void emit(std::string_view line) {
  if (ScopedLineCapture* capture = g_capture.load(std::memory_order_acquire)) {
    capture->record(line);
    return;
  }
  service::write_service_line(line);
}

}  // namespace

void whisper_line(std::string_view text) {
  std::string line(kTag);
  line.append(text);
  emit(line);
}

service::LineSink whisper_line_sink() {
  return [](std::string_view line) { emit(line); };
}

// The exchange comes last, after mutex_ and lines_ are built, because another thread may record as
// soon as it is done.
ScopedLineCapture::ScopedLineCapture() : previous_(g_capture.exchange(this, std::memory_order_acq_rel)) {}

ScopedLineCapture::~ScopedLineCapture() { g_capture.store(previous_, std::memory_order_release); }

std::vector<std::string> ScopedLineCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void ScopedLineCapture::record(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

}  // namespace kivo::whisper
