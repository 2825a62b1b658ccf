// The start-up migration of older layouts, run once per launch before the service token is
// written and before any listener opens. It moves the files of the older data locations into
// the data directory (skipped whenever KIVO_DATA_DIR is present, even empty) and seals every
// private file and attachment still in plain text. It never overwrites anything in the data
// directory: a name clash stops it with an error so nothing of either side is lost. Symbolic
// links are never followed, moved or sealed. A failed run keeps what it did; the next launch
// carries on from there. Runs on the start-up thread; takes only the store's per-file locks.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/result.hpp"

namespace kivo::storage {

// Files moved plus files sealed, or the text of the first failure.
Result<std::uint64_t> secure_legacy_storage();

// Moves the content of `source` into `target`, descending into folders; `top_level` leaves
// the previous launch's token and event log behind. Returns the number of files moved.
Result<std::uint64_t> move_legacy_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                                       bool top_level);

}  // namespace kivo::storage
