// The front-end folder as the answer to every GET or HEAD that matches no route: the file the
// path names with its content type, "index.html" for a folder holding one, and the folder's
// "index.html" with 404 for anything else, so a deep link of the single-page front end still
// renders. Files are read from disk on every request: what is served is what is there now.
//
// Never serves outside the folder. After percent-decoding, a ".." segment, a NUL byte or a
// "\" names no file; the rest is resolved with its links, and a file whose resolved path
// leaves the resolved folder is treated as absent (a link out of the folder included).
// Immutable once built; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "http/message.hpp"

namespace kivo::http {

class StaticFiles {
 public:
  explicit StaticFiles(const std::filesystem::path& folder);

  // The answer to a GET or HEAD of `raw_path` (the target's path, not decoded).
  Reply serve(std::string_view raw_path) const;

 private:
  // The resolved path of the regular file `relative` names inside the folder, if any.
  std::optional<std::filesystem::path> resolve(std::string_view relative) const;

  std::optional<std::filesystem::path> root_;  // resolved once; none when the folder is gone
};

}  // namespace kivo::http
