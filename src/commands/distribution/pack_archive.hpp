// The two file-system steps of a pack download after its archive has been verified:
// unpacking into the attempt's staging folder, and moving the pack's top-level entries into
// the models directory with a rollback copy of what they replace. Both block; the download
// (the only writer of the pack entries while it holds the download gate) calls them.
#pragma once

#include <filesystem>

#include "commands/distribution/pack_catalogue.hpp"
#include "platform/result.hpp"

namespace kivo::distribution {

// Unpacks the gzip-compressed tar `archive` (read through a 32 KiB buffer) into `staging`.
// Only regular files and folders are written: links and special entries are skipped (packs
// hold none, and a link is the one way an entry could reach outside `staging`), as is any
// entry with a ".." component; leading "/" and drive components are dropped, "." ones
// ignored. A duplicate entry overwrites the earlier file. Errors: the OS text when the archive
// cannot be opened; "Model archive extraction failed: " + the reader's text (or the OS text
// of a failed write) for anything after. Deletes nothing: the caller owns both paths.
Status extract_pack_archive(const std::filesystem::path& archive, const std::filesystem::path& staging);

// Moves each of spec.required_entries from `staging` into `models_dir`, in order; an entry
// already there first moves into a fresh rollback folder ".model-backup-<uuid>" in
// `models_dir`. Success deletes the rollback folder (a failure of that deletion is returned
// although every entry is in place). On a failure the entries moved in are deleted again and
// every backed-up entry is renamed back; only when every restore succeeded is the rollback
// folder deleted: otherwise it holds the only copy of the old entries, so it stays and the
// error ends with "; previous model files kept in <rollback folder>".
// Errors: "Could not create model rollback area: " + OS text; "Could not stage existing
// model <e> for rollback: " + OS text; "Could not promote validated model <e>: " + OS text;
// the OS text alone when a parent folder cannot be made.
Status promote_staged_pack(const std::filesystem::path& models_dir, const std::filesystem::path& staging,
                           const PackSpec& spec);

}  // namespace kivo::distribution
