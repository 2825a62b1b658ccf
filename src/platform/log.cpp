/*
 * Keeps one process-wide state holding the configuration, the current logger and the live
 * captures. A line passes through write(), which hands it to the captures first and only then
 * applies the level filter and sends it to the sinks. init() builds its sinks before taking the
 * lock and swaps them in under it. Writers share the state's lock, while init() and the making or
 * ending of a capture take it exclusively.
 */
#include "platform/log.hpp"

#include <algorithm>
#include <atomic>
#include <shared_mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>

#include <stdexcept>

#include "platform/files.hpp"
#include "platform/private_append.hpp"

namespace kivo::log {
namespace {

struct State {
  std::shared_mutex mutex;
  Config config;
  std::shared_ptr<spdlog::logger> logger;
  // Not owned: each Capture enters itself when made and takes itself out when destroyed, both
  // under the exclusive lock, so a writer holding the shared lock sees only live ones.
  std::vector<Capture*> captures;
  // Mirrors the size of `captures`, so enabled() can check it without taking the lock.
  std::atomic<int> capture_count{0};
};

State& state() {
  static State* s = [] {
    auto* st = new State;  // never destroyed: loggers may run during static destruction
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    // The bare message is enough here, because write() already puts level and target into the
    // text.
    sink->set_pattern("%v");
    st->logger = std::make_shared<spdlog::logger>("kivo", sink);
    st->logger->set_level(spdlog::level::trace);
    st->logger->flush_on(spdlog::level::trace);
    return st;
  }();
  return *s;
}

// Log lines can carry excerpts of patient text, so every log file (the rotated ones are renamed
// copies) is made private before the sink opens it: created 0600, or narrowed to 0600 when it
// is ours; a link or another account's file at the path is refused (the file is skipped).
spdlog::file_event_handlers private_log_files() {
  spdlog::file_event_handlers handlers;
  // Throwing here makes the sink's constructor fail, which init() catches to skip that file and go
  // on with the next.
  handlers.before_open = [](const spdlog::filename_t& name) {
    auto file = kivo::platform::open_private_append(name);
    if (!file) throw std::runtime_error(name + ": " + file.error().text());
  };
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) { (void)::fchmod(::fileno(file), 0600); };
  return handlers;
}

// The first matching prefix settles the level. It is a plain text match: "app_lib::st" covers
// "app_lib::storage" as well as "app_lib::status".
Level level_for(const Config& config, std::string_view target) {
  for (const auto& prefix : config.debug_targets) {
    if (target.substr(0, prefix.size()) == prefix) return config.debug_level;
  }
  return config.default_level;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

void init(const Config& config) {
  auto& st = state();
  std::vector<spdlog::sink_ptr> sinks;
  if (config.console == Config::Console::out) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (config.console == Config::Console::err) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  for (auto& sink : sinks) sink->set_pattern("%v");
  // Warnings wait here until the new logger is in place, so they reach the remaining sinks and not
  // the ones being replaced.
  std::vector<std::string> skipped;
  for (const auto& file : config.files) {
    try {
      if (file.has_parent_path()) (void)kivo::platform::make_directories(file.parent_path());
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), config.max_file_bytes,
                                                                         config.max_rotated_files, false,
                                                                         private_log_files());
      sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] %v");
      sinks.push_back(std::move(sink));
    } catch (const std::exception& e) {
      skipped.push_back(fmt::format("cannot open log file {}: {}", file.string(), e.what()));
    }
  }
  {
    std::unique_lock lock(st.mutex);
    st.config = config;
    st.logger = std::make_shared<spdlog::logger>("kivo", sinks.begin(), sinks.end());
    // The logger itself lets everything through; level_for() in write() is the filter that counts.
    st.logger->set_level(spdlog::level::trace);
    st.logger->flush_on(spdlog::level::info);
  }
  // Must come after the block above has released the lock, since write() takes the same mutex.
  for (const auto& text : skipped) write(Level::warn, "kivo::log", text);
}

bool enabled(Level level, std::string_view target) {
  auto& st = state();
  // A live capture wants lines of every level, so the formatting helpers must not drop them early;
  // write() still keeps them from the sinks when their level is too low.
  if (st.capture_count.load(std::memory_order_relaxed) > 0) return true;
  std::shared_lock lock(st.mutex);
  return level >= level_for(st.config, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& st = state();
  std::shared_lock lock(st.mutex);
  // Takes each capture's own mutex while the state's lock is held. Code that holds a capture's
  // mutex must therefore not log, or the two locks would be taken in opposite orders.
  for (auto* capture : st.captures) capture->record({level, std::string(target), std::string(message)});
  if (level < level_for(st.config, target)) return;
  // Indexed by the Level value, so the order must match the enum: Level::warn is 3 and picks the
  // fourth entry. A new level needs an entry here too.
  static constexpr spdlog::level::level_enum kSpd[] = {spdlog::level::trace, spdlog::level::debug, spdlog::level::info,
                                                       spdlog::level::warn, spdlog::level::err};
  st.logger->log(kSpd[static_cast<int>(level)], "{} {}: {}", level_name(level), target, message);
}

Capture::Capture() {
  auto& st = state();
  std::unique_lock lock(st.mutex);
  st.captures.push_back(this);
  st.capture_count.fetch_add(1);
}

Capture::~Capture() {
  auto& st = state();
  // Waits for writers already inside write(), so none still uses this capture once its members are
  // destroyed.
  std::unique_lock lock(st.mutex);
  st.captures.erase(std::remove(st.captures.begin(), st.captures.end(), this), st.captures.end());
  st.capture_count.fetch_sub(1);
}

void Capture::record(const Captured& line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<Captured> Capture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool Capture::contains(Level level, std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(), [&](const Captured& line) {
    return line.level == level && line.message.find(text) != std::string::npos;
  });
}

}  // namespace kivo::log
