// Two small operations on stored patient documents, each treating the document as a generic
// JSON object so that keys they do not touch (unknown ones included) stay as stored.
//
// update_patient_status sets `status` to one of the five patient statuses and nothing else,
// under the patient file's store lock from the existence test to the write, so it loses no
// change made at the same time. public_patient_lookup lets relatives find a patient who has
// agreed to be found (`publicOptIn` true, or else `public_opt_in` true): by part of the name,
// in any letter case, answering with the name, ward and room only, at most 20, in listing
// order; it never fails. Any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "json/json_value.hpp"

namespace kivo::commands {

inline constexpr std::size_t kPublicLookupLimit = 20;

// Replies {"id", "status"}. Errors: "Invalid patient ID", "Status must be one of: [...]",
// "Patient not found", the store's texts, or, for a stored document that is neither an
// object nor null, "Stored patient record <path> is not a JSON object".
Result<json::Value> update_patient_status(std::string_view patient_id, std::string_view status);

// Entries {"name", "roomNumber", "ward"}. A query of fewer than two characters once trimmed
// gives none at once; the match itself uses the query untrimmed. Answered from the patient
// index (patient_index.hpp), which reads a file only when it changed; a file that cannot be
// read is passed over, with a warning naming it and why once per version of the file.
json::Value public_patient_lookup(const std::optional<std::string>& name);

}  // namespace kivo::commands
