/*
 * Names the service's two log files and extracts the last lines of a log. The whole file is loaded
 * and split before the wanted end is joined, so the cost grows with the file, not with the number
 * of lines asked for.
 */
#include "models/inference_sidecar/sidecar_logs.hpp"

#include <vector>

#include "platform/files.hpp"
#include "storage/data_dirs.hpp"
#include "text/unicode_text.hpp"

namespace kivo::models {

std::filesystem::path inference_stdout_log() { return storage::data_dir() / "kivo_inference_stdout.log"; }

std::filesystem::path inference_stderr_log() { return storage::data_dir() / "kivo_inference_stderr.log"; }

std::optional<std::string> inference_stderr_tail(std::size_t lines, std::string_view separator) {
  auto tail = read_log_tail(inference_stderr_log(), lines, separator);
  if (!tail) return std::nullopt;
  return std::move(*tail);
}

Result<std::string> read_log_tail(const std::filesystem::path& path, std::size_t lines, std::string_view separator) {
  auto content = platform::read_file(path);
  if (!content) return fail(content.error().text());
  if (!text::is_valid_utf8(*content)) return fail("stream did not contain valid UTF-8");
  // These are views into `content`, which must stay unchanged until the join is done.
  std::vector<std::string_view> all;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    all.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::string tail;
  // Five lines with `lines` 2 start at index 3; the comparison keeps the unsigned subtraction from
  // wrapping when there are fewer lines than asked for.
  const std::size_t first = all.size() > lines ? all.size() - lines : 0;
  for (std::size_t i = first; i < all.size(); ++i) {
    if (i > first) tail += separator;
    tail += all[i];
  }
  return tail;
}

}  // namespace kivo::models
