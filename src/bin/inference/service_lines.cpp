/*
 * Sends each line to the registered captures and then, unless one of them is quiet, to standard
 * error. Captures add themselves to a global list on construction and leave it on destruction.
 * Locks are taken in one order, the list's and then the capture's own.
 */
#include "bin/inference/service_lines.hpp"

#include <algorithm>

#include "platform/private_append.hpp"

namespace kivo::inference {
namespace {

std::mutex g_captures_mutex;
std::vector<ScopedLineCapture*>& captures() {
  static std::vector<ScopedLineCapture*> list;
  return list;
}

}  // namespace

void write_service_line(std::string_view line) {
  bool quiet = false;
  {
    std::lock_guard lock(g_captures_mutex);
    for (ScopedLineCapture* capture : captures()) {
      // Recording under the list lock keeps the capture alive, since its destructor needs the same
      // lock to leave the list.
      capture->record(line);
      quiet = quiet || capture->quiet();
    }
  }
  if (quiet) return;
  std::string text(line);
  text.push_back('\n');
  platform::write_stderr(text);
}

ScopedLineCapture::ScopedLineCapture(bool quiet) : quiet_(quiet) {
  std::lock_guard lock(g_captures_mutex);
  captures().push_back(this);
}

ScopedLineCapture::~ScopedLineCapture() {
  std::lock_guard lock(g_captures_mutex);
  auto& list = captures();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

std::vector<std::string> ScopedLineCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> ScopedLineCapture::lines_starting(std::string_view prefix) const {
  std::vector<std::string> out;
  // lines() returns a copy, so moving strings out leaves the recorded ones intact.
  for (std::string& line : lines()) {
    if (std::string_view(line).starts_with(prefix)) out.push_back(std::move(line));
  }
  return out;
}

void ScopedLineCapture::record(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

}  // namespace kivo::inference
