// All patients at once, for the desktop's backup and restore: a snapshot is every readable
// stored record exactly as read, in listing order (no attachments, no other store file; an
// unreadable file is left out with a warning naming it and why); a
// restore writes each element of an array to the patient file named by its own `id`.
//
// A restore adds and overwrites, never deletes, and stores each element as received: it is
// not read into a record, validated or completed, so a snapshot restores byte for byte.
// Elements without a valid text `id` are skipped, and failed writes only lower the count;
// neither operation fails as a whole. Each write holds that patient file's store lock and
// replaces the file atomically; a restore is not atomic as a whole. Any thread.
#pragma once

#include <vector>

#include "json/json_value.hpp"

namespace kivo::commands {

json::Value patient_snapshot();

// Replies {"restored": written, "total": elements received}.
json::Value patient_restore(const std::vector<json::Value>& records);

}  // namespace kivo::commands
