// The patient store's operations: list, read, create, replace, add a timeline event, delete.
// The desktop commands of the same names and the HTTP API's patient routes call these.
//
// Every operation that takes an id checks it first ("Invalid patient ID") and the patient
// file's existence next ("Patient not found"); the texts of validate_patient_record and of
// the record store come back unchanged. A refused or failed call leaves every file as it was:
// writes replace whole files atomically.
//
// Concurrency: creations are serialised by one patient-store lock and publish the new file
// without ever replacing one, so no creation overwrites another patient; every
// read-change-write of one patient file (update, events, status, attachment lists, delete)
// holds that file's store lock from the existence test to the write, so changes made at the
// same time from the window and from devices all land. Any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/patient_store.hpp"  // list_patient_files
#include "platform/clock.hpp"
#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "records/patient_record.hpp"

namespace kivo::commands {

// The defaults the patient record reader gives absent keys.
std::string default_patient_sex();       // "U"
std::string default_patient_status();    // "active"
std::string default_age_unit();          // "years"
std::string default_spoken_language();   // "English"

// "PAT-" and the local time of `at` as %Y%m%d-%H%M%S.
std::string new_patient_id(platform::SystemTime at);

// The 16-key summary row of a stored patient document (keys in sorted order).
json::Value patient_summary(const json::Value& document);

// Stored documents (`full`) or summary rows, optionally only those whose text `status` equals
// `status` byte for byte, newest admission first. The rows come from the patient index
// (patient_index.hpp), the documents from the files themselves. Unreadable files are left
// out, each with a warning naming it and why (for the rows once per version of the file);
// never fails.
//
// A list is shared, never changed once made: the unfiltered summary list is the index's own,
// made once per version of the index, so a caller that asks again and again (the window's
// pollers, the shift report's baseline) copies no row. A caller that must change a list copies
// it first.
using PatientList = std::shared_ptr<const json::Value>;
PatientList list_patients(const std::optional<std::string>& status, const std::optional<bool>& full);

Result<json::Value> get_patient(std::string_view patient_id);

// An invalid id (the empty one included) is replaced by a new one; when that id is taken
// already (patients created in the same second), "-2", "-3", ... is appended to it. A caller's
// valid id that exists is refused with "Patient ID already exists. Use update to modify.".
// An empty `admittedAt` is set to the current local time. Returns the record as stored.
Result<records::PatientRecord> create_patient(records::PatientRecord record);

// Replaces the stored record with the given one, except for `events`, `noteEntries` and
// `attachmentNames`, which stay as stored (a copy loaded before another device logged care or
// attached a file would otherwise erase that); they change only through their own operations.
// The record's own `id` is ignored for `patient_id`. Returns the record as stored.
Result<records::PatientRecord> update_patient(std::string_view patient_id, records::PatientRecord record);

// Puts the event at the front of the stored `events` and returns the whole stored record.
Result<json::Value> add_patient_event(std::string_view patient_id, const records::PatientEvent& event);

// Removes the patient file, then its attachments folder (whose failure is not reported).
Status delete_patient(std::string_view patient_id);

}  // namespace kivo::commands
