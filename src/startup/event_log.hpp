// The structured event log KIVO_install.log in the data directory: one line per event,
// "[<local time %Y-%m-%d %H:%M:%S%.3f>] [<CATEGORY>] event=<name> key=value ...". Above
// 2 MiB the file becomes KIVO_install.previous.log before the next line. Writers from every
// thread are serialised by one lock; the log never reports a failure to its caller and never
// stops it: a record that cannot be written is lost.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo::startup {

struct EventField {
  std::string key;
  std::string value;
};

inline constexpr std::string_view kEventLogName = "KIVO_install.log";
inline constexpr std::string_view kPreviousEventLogName = "KIVO_install.previous.log";
inline constexpr std::size_t kEventLogRotateBytes = 2'097'152;

void log_install_event(std::string_view category, std::string_view event, const std::vector<EventField>& fields);

// Line breaks and tabs become spaces; the result is cut to 1500 code points.
std::string sanitize_log_value(std::string_view text);

// The APP session_start record of this launch; called once by the program entry.
void log_session_start();

}  // namespace kivo::startup
