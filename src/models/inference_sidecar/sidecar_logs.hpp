// The service's two log files in the data directory, kivo_inference_stdout.log and
// kivo_inference_stderr.log, emptied at every start, and the tail of the second, which the
// supervisor quotes when a start fails and the streaming command when its socket breaks.
// Blocking (one file read); any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kivo::models {

// The last `lines` lines of the log file at `path` in file order, joined with `separator`:
// lines end at "\n", a trailing "\r" is dropped, a last line without a line break counts,
// an empty file has none. The error is the system's text when the file cannot be read, or
// "stream did not contain valid UTF-8". Any service's log.
Result<std::string> read_log_tail(const std::filesystem::path& path, std::size_t lines, std::string_view separator);

std::filesystem::path inference_stdout_log();
std::filesystem::path inference_stderr_log();

// The last `lines` lines of the stderr file in file order, joined with `separator`: lines end
// at "\n", a trailing "\r" is dropped, a last line without a line break counts. None when the
// file is missing, unreadable or not UTF-8; "" when it holds no line.
std::optional<std::string> inference_stderr_tail(std::size_t lines, std::string_view separator);

}  // namespace kivo::models
