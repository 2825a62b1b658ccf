/*
 * Creates, reads, lists, updates and deletes patient records and adds entries to their care log. A
 * write turns a typed record or event into JSON, stores it and then tells the patient index, which
 * answers the short listing. Update, event and delete hold the file's store lock from the
 * existence test to the index note, so these changes to one patient run one after another. Create
 * instead holds one process-wide mutex and publishes in a way that fails when the file exists.
 */
#include "commands/patients.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/patient_index.hpp"
#include "commands/patient_store.hpp"
#include "commands/patient_validation.hpp"
#include "commands/record_order.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "json/json_write.hpp"
#include "storage/data_dirs.hpp"
#include "storage/install_key.hpp"
#include "storage/record_store.hpp"
#include "text/local_time.hpp"

namespace kivo::commands {
namespace {

using records::PatientEvent;
using records::PatientRecord;

constexpr std::string_view kInvalidId = "Invalid patient ID";
constexpr std::string_view kNotFound = "Patient not found";
constexpr std::string_view kAlreadyExists = "Patient ID already exists. Use update to modify.";
// Far more patients than one second can bring; only a broken file system gets this far.
constexpr int kMaxGeneratedSuffix = 10000;

// Serialises creations, so that the search for a free generated id runs one at a time.
std::mutex& patient_store_mutex() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive at once.
  static std::mutex mutex;
  return mutex;
}

const json::Object* object_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value ? value->as_object() : nullptr;
}

// Takes a null object, so lookups can be chained without tests: a missing parent, a missing key
// and a value that is not text all give `absent`.
std::string text_member(const json::Object* object, std::string_view key, std::string_view absent) {
  const json::Value* value = object ? object->find(key) : nullptr;
  const std::string* text = value ? value->as_string() : nullptr;
  return text ? *text : std::string(absent);
}

// Missing and non-numeric values give 0, which the record checks also treat as blank for age and
// vitals. The kind is tested before the optional number is dereferenced.
double number_member(const json::Object* object, std::string_view key) {
  const json::Value* value = object ? object->find(key) : nullptr;
  return value && value->is_number() ? *value->as_f64() : 0.0;
}

json::Value default_dietary_profile() {
  return json::Object::from_members({{"diet", "Regular"},
                                     {"feedingAssistance", false},
                                     {"foodAllergies", json::Array()},
                                     {"notes", ""},
                                     {"restrictions", json::Array()},
                                     {"texture", "Regular"}});
}

// The text names of the first three drugs of `plan`, joined by ", ".
std::string top_meds(const json::Object* record) {
  const json::Object* plan = record ? object_member(*record, "plan") : nullptr;
  const json::Value* drugs = plan ? plan->find("drugs") : nullptr;
  const json::Array* list = drugs ? drugs->as_array() : nullptr;
  if (list == nullptr) return {};
  std::string joined;
  // The limit counts positions, not names found: with the drugs A, one without a name, B and C,
  // the result is "A, B", and C is not reached.
  for (std::size_t i = 0; i < list->size() && i < 3; ++i) {
    const json::Object* drug = (*list)[i].as_object();
    const json::Value* name = drug ? drug->find("name") : nullptr;
    const std::string* text = name ? name->as_string() : nullptr;
    if (text == nullptr) continue;
    // Tests the text built so far rather than the index, so a skipped first drug leaves no leading
    // comma.
    if (!joined.empty()) joined += ", ";
    joined += *text;
  }
  return joined;
}

// The lists that have operations of their own (the care log, the attachments) and the note
// entries are taken from the stored record, never from the caller's: a screen sends back the
// whole record it loaded, and an entry another device added since then must not vanish with
// an edit of the name or the diet.
constexpr std::string_view kStoredLists[] = {"events", "noteEntries", "attachmentNames"};

// Overwrites the three lists in `update` with the stored ones. A missing or null list becomes an
// empty one, so whatever the caller sent under that key is dropped as well. A stored value of
// another kind stops the update, because replacing it would lose data.
Status keep_stored_lists(const json::Object& stored, json::Object& update, const fs::path& path) {
  for (std::string_view key : kStoredLists) {
    const json::Value* list = stored.find(key);
    if (list == nullptr || list->is_null()) {
      update.set(std::string(key), json::Array());
    } else if (list->as_array() == nullptr) {
      return fail(fmt::format("Stored patient record {} cannot be updated: `{}` is not a list", path.string(), key));
    } else {
      update.set(std::string(key), *list);
    }
  }
  return {};
}

bool status_matches(const json::Value& document, const std::string& status) {
  const json::Object* object = document.as_object();
  const json::Value* value = object ? object->find("status") : nullptr;
  const std::string* text = value ? value->as_string() : nullptr;
  return text && *text == status;
}

}  // namespace

// The sex and status defaults are the same texts patient_summary falls back to, so a record filled
// in here and a document lacking these members show alike in a list.
std::string default_patient_sex() { return "U"; }
std::string default_patient_status() { return "active"; }
std::string default_age_unit() { return "years"; }
std::string default_spoken_language() { return "English"; }

// Two calls whose times format to the same text give the same id; create_patient settles that with
// a suffix.
std::string new_patient_id(platform::SystemTime at) { return "PAT-" + text::local_compact_timestamp(at); }

// Does not fail: a document that is not an object leaves every pointer below null and gives a row
// made of defaults alone. Nested groups are looked up once and passed on, null or not.
json::Value patient_summary(const json::Value& document) {
  const json::Object* record = document.as_object();
  const json::Object* triage = record ? object_member(*record, "triage") : nullptr;
  const json::Object* vitals = record ? object_member(*record, "initialVitals") : nullptr;
  const json::Value* allergies = record ? record->find("allergies") : nullptr;
  const json::Value* diet = record ? record->find("dietaryProfile") : nullptr;
  return json::Object::from_members({
      {"admittedAt", text_member(record, "admittedAt", "")},
      {"age", number_member(record, "age")},
      {"allergies", allergies ? *allergies : json::Value(json::Array())},
      {"dietaryProfile", diet ? *diet : default_dietary_profile()},
      {"hr", number_member(vitals, "hr")},
      {"id", text_member(record, "id", "")},
      {"mechanism", text_member(record, "mechanism", "")},
      {"name", text_member(record, "name", "")},
      {"priority", text_member(triage, "priority", "--")},
      {"roomNumber", text_member(record, "roomNumber", "")},
      {"sbp", number_member(vitals, "sbp")},
      {"sex", text_member(record, "sex", "U")},
      {"spo2", number_member(vitals, "spo2")},
      {"status", text_member(record, "status", "active")},
      {"topMeds", top_meds(record)},
      {"wardId", text_member(record, "wardId", "")},
  });
}

PatientList list_patients(const std::optional<std::string>& status, const std::optional<bool>& full) {
  // The short form stops here and is answered by the index; the code below reads the files for
  // whole documents.
  if (!full.value_or(false)) return indexed_patient_summaries(status);
  const std::vector<fs::path> files = list_patient_files();
  std::vector<json::Value> rows;
  rows.reserve(files.size());
  // Row by row, so that only the short rows stay in memory, not every whole record.
  for (const fs::path& file : files) {
    auto document = read_listed_patient(file);
    // A file that could not be read has already been logged by read_listed_patient, so it is
    // passed over quietly here.
    if (!document || (status && !status_matches(*document, *status))) continue;
    rows.push_back(full.value_or(false) ? std::move(*document) : patient_summary(*document));
  }
  sort_patients_by_admission(rows);
  return std::make_shared<const json::Value>(json::Array(std::move(rows)));
}

// Returns the document as read, without turning it into a PatientRecord, so members the record
// type does not know reach the caller too. It takes no lock itself.
Result<json::Value> get_patient(std::string_view patient_id) {
  if (!is_valid_patient_id(patient_id)) return fail(std::string(kInvalidId));
  const fs::path path = patient_file_path(patient_id);
  if (!patient_file_exists(path)) return fail(std::string(kNotFound));
  return storage::read_json_secure(path);
}

Result<PatientRecord> create_patient(PatientRecord record) {
  const platform::SystemTime at = platform::now();
  // An id that is empty or malformed is replaced, not refused. The flag also decides below whether
  // a name already taken leads to another try or to an error.
  const bool generated = !is_valid_patient_id(record.id);
  if (generated) record.id = new_patient_id(at);
  // Uses the same instant as the generated id, so the two cannot disagree about when the patient
  // arrived.
  if (record.admittedAt.empty()) record.admittedAt = text::local_rfc3339(at);
  // Validation and conversion come before the mutex, so a bad record neither waits for other
  // creations nor holds them up.
  if (auto valid = validate_patient_record(record); !valid) return fail(std::move(valid.error()));
  auto value = records::patient_record_to_value(record);
  if (!value) return fail(std::move(value.error()));

  std::lock_guard lock(patient_store_mutex());
  const std::string base = record.id;
  for (int n = 1; n <= kMaxGeneratedSuffix; ++n) {
    // With the base "PAT-X" the tries are "PAT-X", "PAT-X-2", "PAT-X-3" and so on; the suffix is
    // added to the base each time, not to the last try.
    std::string id = n == 1 ? base : fmt::format("{}-{}", base, n);
    // Set on each try, because the `id` inside the document must name the file it is stored in;
    // patient_restore finds the file by that member.
    value->as_object()->set("id", id);
    // Publishing is the existence test: a separate look beforehand would leave a gap in which
    // another writer could take the name.
    auto published = storage::publish_json_secure(patient_file_path(id), *value);
    if (published) {
      note_patient_written(patient_file_path(id), *value);
      record.id = std::move(id);
      return record;
    }
    // Only a taken name is worth another try; a different failure would most likely repeat, so its
    // text goes to the caller at once.
    if (!published.error().target_exists) return fail(std::move(published.error().text));
    // An id chosen by the caller is tried once, since storing the patient under a different one
    // would go against the request.
    if (!generated) break;
  }
  return fail(std::string(kAlreadyExists));
}

Result<PatientRecord> update_patient(std::string_view patient_id, PatientRecord record) {
  if (!is_valid_patient_id(patient_id)) return fail(std::string(kInvalidId));
  const fs::path path = patient_file_path(patient_id);
  // Taken before the read, so an event added meanwhile cannot fall between reading the stored
  // lists and writing them back.
  auto lock = storage::lock_store_file(path);
  if (!patient_file_exists(path)) return fail(std::string(kNotFound));
  // The update replaces the record whole, but a stored file that cannot be opened (sealed
  // with another key, damaged) may be the only copy of that patient: never write over it.
  auto current = storage::read_json_secure(path);
  if (!current) return fail(std::move(current.error()));
  auto stored = patient_document_object(std::move(*current), path);
  if (!stored) return fail(std::move(stored.error()));
  // The id in the call wins over the one in the record; otherwise the document could name a
  // different patient than its file does.
  record.id = std::string(patient_id);
  if (auto valid = validate_patient_record(record); !valid) return fail(std::move(valid.error()));
  auto value = records::patient_record_to_value(record);
  if (!value) return fail(std::move(value.error()));
  // Must follow the conversion, which put the caller's lists into `value`, and precede the write.
  if (auto kept = keep_stored_lists(*stored, *value->as_object(), path); !kept) return fail(std::move(kept.error()));
  // Reading the merged value back has two uses: stored lists that do not fit the record type are
  // refused before anything is written, and the caller gets a record holding the lists that were
  // really stored.
  auto merged = records::read_patient_record(*value);
  if (!merged) return fail(fmt::format("Stored patient record {} cannot be updated: {}", path.string(), merged.error()));
  record = std::move(*merged);
  if (auto written = storage::write_json_secure(path, *value); !written) return fail(std::move(written.error()));
  note_patient_written(path, *value);
  return record;
}

Result<json::Value> add_patient_event(std::string_view patient_id, const PatientEvent& event) {
  if (!is_valid_patient_id(patient_id)) return fail(std::string(kInvalidId));
  const fs::path path = patient_file_path(patient_id);
  auto lock = storage::lock_store_file(path);
  if (!patient_file_exists(path)) return fail(std::string(kNotFound));
  auto stored = storage::read_json_secure(path);
  if (!stored) return fail(std::move(stored.error()));
  auto document = patient_document_object(std::move(*stored), path);
  if (!document) return fail(std::move(document.error()));
  // Converted before the document is changed, so a failure here leaves nothing to undo.
  auto entry = records::patient_event_to_value(event);
  if (!entry) return fail(std::move(entry.error()));

  json::Value* events = document->find("events");
  if (json::Array* list = events ? events->as_array() : nullptr) {
    // Newest first: adding C to [B, A] stores [C, B, A], so readers need not sort to show the
    // latest entry.
    list->insert(list->begin(), std::move(*entry));
  } else {
    json::Array fresh;
    fresh.push_back(std::move(*entry));
    document->set("events", std::move(fresh));
  }
  json::Value updated(std::move(*document));
  if (auto written = storage::write_json_secure(path, updated); !written) return fail(std::move(written.error()));
  note_patient_written(path, updated);
  // The whole document after the change, not just the new entry, so the caller also sees events
  // added by others before this one.
  return updated;
}

Status delete_patient(std::string_view patient_id) {
  if (!is_valid_patient_id(patient_id)) return fail(std::string(kInvalidId));
  const fs::path path = patient_file_path(patient_id);
  auto lock = storage::lock_store_file(path);
  if (!patient_file_exists(path)) return fail(std::string(kNotFound));
  // The record goes first. If this fails, the attachments and the index are untouched and the
  // patient is still complete; after it succeeds, trouble with the folder is only logged.
  if (auto removed = platform::remove_path(path); !removed) return fail(removed.error().text());
  note_patient_removed(path);
  // A folder left behind has no owner and no effect; it is not worth failing the deletion.
  if (auto folders = check_attachment_folders(patient_id); !folders) {
    log::warn("app_lib::patients", "Left the attachments of deleted patient {}: {}", patient_id, folders.error());
  } else if (auto removed = storage::remove_path_if_exists(patient_attachments_dir(patient_id)); !removed) {
    log::warn("app_lib::patients", "Could not remove the attachments of deleted patient {}: {}", patient_id,
              removed.error());
  }
  return {};
}

}  // namespace kivo::commands
