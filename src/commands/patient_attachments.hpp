// Files kept beside a patient record: each sealed in the marked layout under
// <data>/attachments/<id>/<name>, with the names listed in the record's `attachmentNames`.
//
// The id and the name are checked before any file is touched ("Invalid patient ID or
// attachment filename"): the name must be one plain path component, so these operations can
// reach no file but the patient's own attachments; a symbolic link standing for one of the
// attachment folders is refused too. This matters because reading a legacy plain attachment
// rewrites it sealed in place.
//
// An upload or deletion holds the patient file's store lock from the existence test to the
// rewrite of `attachmentNames`, so uploads of several files at once each keep their entry.
// The file and the record are written one after the other: a failure between the two leaves
// a file without an entry (an upload) or an entry without a file (a deletion), and the next
// upload or deletion of that name repairs it. Any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "json/json_value.hpp"

namespace kivo::commands {

// Writes the file (replacing one of the same name) and lists the name once. Replies
// {"filename", "patientId"}.
Result<json::Value> upload_attachment(std::string_view patient_id, std::string_view filename,
                                      const std::vector<std::uint8_t>& data);
// The same from bytes held elsewhere (an HTTP body), which are not copied first.
Result<json::Value> upload_attachment_bytes(std::string_view patient_id, std::string_view filename,
                                            std::string_view bytes);

// The plain bytes; "File not found" when there is no such file. Does not consult the patient
// file, so the attachments of a patient whose file is gone can still be read.
Result<std::vector<std::uint8_t>> get_attachment(std::string_view patient_id, std::string_view filename);

// Removes the file when there is one and every listed copy of the name. Replies
// {"deleted", "patientId"}.
Result<json::Value> delete_attachment(std::string_view patient_id, std::string_view filename);

}  // namespace kivo::commands
