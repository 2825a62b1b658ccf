// Logging facade. Every line has a level, a target naming the module that wrote it
// (e.g. "app_lib::storage") and a message. Lines go to the sinks set up by init(); before
// init() they go to standard error, which is what the tools and tests see.
//
// Line layout on the console: "<LEVEL> <target>: <message>"; log files prefix a timestamp.
// Safe to call from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kivo::log {

enum class Level { trace, debug, info, warn, error };

std::string_view level_name(Level level);

struct Config {
  enum class Console { none, out, err };
  Console console = Console::err;
  Level default_level = Level::info;
  // Targets starting with one of these prefixes log at debug_level instead of default_level.
  std::vector<std::string> debug_targets{};
  Level debug_level = Level::debug;
  // Rotating log files: rotated above max_file_bytes, max_rotated_files old files kept.
  std::vector<std::filesystem::path> files{};
  std::size_t max_file_bytes = 5'000'000;
  std::size_t max_rotated_files = 3;
};

// Replaces the sinks and levels. Files whose folder cannot be created or opened are skipped
// (with a warning on the remaining sinks): logging never stops the program.
void init(const Config& config);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::trace, target)) write(Level::trace, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::debug, target)) write(Level::debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::info, target)) write(Level::info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::warn, target)) write(Level::warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::error, target)) write(Level::error, target, fmt::format(f, std::forward<Args>(args)...));
}

struct Captured {
  Level level;
  std::string target;
  std::string message;
};

// Test seam: while alive, every line written (at any level, whatever the configured levels)
// is also recorded here. Captures nest; each sees the lines written during its lifetime.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Captured> lines() const;
  // True when some captured line of the level has a message containing the text.
  bool contains(Level level, std::string_view text) const;
  void record(const Captured& line);

 private:
  mutable std::mutex mutex_;
  std::vector<Captured> lines_;
};

}  // namespace kivo::log
