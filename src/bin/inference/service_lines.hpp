// The service's console lines: start-up lines tagged "[kivo-inference] ", per-request worker
// lines "[inference] REQ <id> ...". Each line goes to standard error in one write, with its
// line break, so lines of different threads never interleave. Any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::inference {

inline constexpr std::string_view kServiceTag = "[kivo-inference] ";

// Writes `line` + "\n" to standard error (and to every live ScopedLineCapture).
void write_service_line(std::string_view line);

// Test seam: while alive, every line written is recorded here (without its line break); with
// `quiet` it is not written to standard error. Captures nest; each sees the lines of its
// lifetime, from every thread.
class ScopedLineCapture {
 public:
  explicit ScopedLineCapture(bool quiet = true);
  ~ScopedLineCapture();
  ScopedLineCapture(const ScopedLineCapture&) = delete;
  ScopedLineCapture& operator=(const ScopedLineCapture&) = delete;

  std::vector<std::string> lines() const;
  // The lines that start with `prefix`, in order.
  std::vector<std::string> lines_starting(std::string_view prefix) const;
  void record(std::string_view line);
  bool quiet() const { return quiet_; }

 private:
  bool quiet_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kivo::inference
