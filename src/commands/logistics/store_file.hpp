// Reading the logistics stores for a change. Only a file that is really absent reads as none
// (the operation then starts from its default); a file that is there but cannot be used, for
// whatever reason, gives that reason, and the caller refuses its change rather than writing
// over a list it could not see. A failed metadata read counts as a reason too: it may hide a
// whole list. The caller holds the file's lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/json_value.hpp"
#include "platform/result.hpp"

namespace kivo::commands {

// The file's JSON; none when it is absent; "Failed to read <path>: <os error>" or the store's
// read error otherwise.
Result<std::optional<json::Value>> read_store_file(const std::filesystem::path& path);

// The file as a list of records; none when it is absent; as above, or "<path> is not a list
// of <what>: <reader error>".
template <class T>
Result<std::optional<std::vector<T>>> read_store_list(const std::filesystem::path& path, std::string_view what,
                                                      Result<std::vector<T>> (*from_value)(json::Value&&)) {
  auto value = read_store_file(path);
  if (!value) return tl::unexpected(std::move(value.error()));
  if (!*value) return std::optional<std::vector<T>>();
  auto list = from_value(std::move(**value));
  if (!list) return fail(fmt::format("{} is not a list of {}: {}", path.string(), what, list.error()));
  return std::optional<std::vector<T>>(std::move(*list));
}

}  // namespace kivo::commands
