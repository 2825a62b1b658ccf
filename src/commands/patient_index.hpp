// The patients' summaries held in memory, so that the lists a busy site asks for every few
// seconds (the summary list, the family lookup) cost no file reads.
//
// One entry per patient file of the data directory: the file's identity (inode, size,
// modification time), its summary row (patient_summary), its text `status` for the filter,
// and the four values the family lookup reads (opt-in, name in lower case, ward, room).
// Nothing else of a record is held: full records are read from their sealed files by the
// answers that need them. No entry, row or name ever goes to a log; the only log line is the
// warning that names an unreadable file and why.
//
// Kept current two ways:
// - every write path of this program reports what it wrote or removed (note_patient_written,
//   note_patient_removed) while it still holds that patient file's store lock;
// - before answering, the index looks at the data directory: when its identity moved since
//   the last look (a file created, replaced or removed, by anyone), or five seconds passed,
//   it lists the directory again, compares each file's identity with its entry and reads only
//   the files that differ. So a file written behind the program's back is seen by the next
//   list, and one changed in place without a new directory entry within five seconds.
// A file that cannot be read or decrypted has an entry without a row: it is counted
// (unreadable_patient_files), warned about once per version of the file, and read again at
// every later look, so a key that arrives late brings it back.
//
// The index follows data_dir(): a different directory starts it afresh. Any thread; one
// lock, held for in-memory work and for the directory look, never while a caller's patient
// file lock is wanted (a write path takes its file lock first, then the index lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.hpp"

namespace kivo::commands {

// Builds the index from the store (every patient file read once). The start-up sequence
// calls it before the listeners open; any later reader would build it on first use.
void build_patient_index();

// The summary rows, only those whose text `status` equals `status` when one is given, newest
// admission first (sort_patients_by_admission over the listing order), as one array. Without
// a status it is the index's own array of this version, shared by every caller and never
// changed; a filtered list is made for the call.
std::shared_ptr<const json::Value> indexed_patient_summaries(const std::optional<std::string>& status);

// The unfiltered summary list as compact JSON with the tag of its content: equal tags mean
// equal bytes within one run of the program; a new run never reuses a tag.
struct PatientListText {
  std::string tag;
  std::shared_ptr<const std::string> json;
};
PatientListText indexed_patient_list_text();

// Only the tag of indexed_patient_list_text, without writing the list.
std::string indexed_patient_list_tag();

// The family lookup's entries ({name, roomNumber, ward}) of the opted-in patients whose lower
// -case name holds `lowered_query`, in listing order, at most `limit`.
json::Value indexed_public_lookup(std::string_view lowered_query, std::size_t limit);

// Patient files of the last look that could not be read, decrypted or parsed.
std::size_t unreadable_patient_files();

// A write path stored `document` in `file` (a patient file of data_dir()) and still holds its
// lock. A document that is not a JSON object is held as the summary would read it.
void note_patient_written(const std::filesystem::path& file, const json::Value& document);

// A write path removed `file` and still holds its lock.
void note_patient_removed(const std::filesystem::path& file);

}  // namespace kivo::commands
