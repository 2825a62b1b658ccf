/*
 * Answers patient lists and the public lookup from memory, rereading only the files whose identity
 * has changed. Each query first calls refresh, which compares the directory with the entries, then
 * reads the entries under the index lock. Write paths push their own changes in through the
 * written and removed hooks, which also force the next refresh to look at the disk. Entries hold
 * the data by file name, while a separate listing fixes which files count and in what order. Any
 * change raises a generation number, which drops the cached list and its JSON text and gives a new
 * tag.
 */
#include "commands/patient_index.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/patient_store.hpp"
#include "commands/patients.hpp"
#include "commands/record_order.hpp"
#include "platform/file_identity.hpp"
#include "platform/log.hpp"
#include "json/json_write.hpp"
#include "storage/data_dirs.hpp"
#include "storage/record_store.hpp"
#include "text/unicode_text.hpp"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Without a change of the directory, a file changed in place is looked for this often: the
// look stats every patient file (some 25 ms at 10,000 on a busy laptop), so not at every poll.
constexpr auto kInPlaceCheck = std::chrono::seconds(5);

using Stamp = platform::FileIdentity;

// While `readable` is false only the stamp means anything, and find hides the entry from the
// queries. The name, ward and room fields are filled only for opted-in patients, so they are empty
// for others even when the record has them.
struct Entry {
  Stamp stamp;
  bool readable = false;
  json::Value row;
  // Absent when the record has no text status; such a patient appears in the unfiltered list but
  // matches no filter, not even an empty one.
  std::optional<std::string> status;
  bool opted_in = false;
  std::string name;
  std::string lower_name;
  std::string ward;
  std::string room;
};

// Null covers three cases alike: no object, no such key, and a value that is not text.
const std::string* text_at(const json::Object* object, std::string_view key) {
  const json::Value* value = object ? object->find(key) : nullptr;
  return value ? value->as_string() : nullptr;
}

std::string text_or_empty(const json::Object* object, std::string_view key) {
  const std::string* text = text_at(object, key);
  return text ? *text : std::string();
}

// Either spelling of the key is enough, and a false under one does not cancel a true under the
// other.
bool opted_in(const json::Object* object) {
  if (object == nullptr) return false;
  for (std::string_view key : {"publicOptIn", "public_opt_in"}) {
    const json::Value* flag = object->find(key);
    if (flag && flag->as_bool() == true) return true;
  }
  return false;
}

// The stamp must describe the file no later than the document was read. A stamp newer than the
// content would make later looks take the stale entry as current.
Entry entry_of(const json::Value& document, Stamp stamp) {
  const json::Object* object = document.as_object();
  Entry entry;
  entry.stamp = stamp;
  entry.readable = true;
  entry.row = patient_summary(document);
  if (const std::string* status = text_at(object, "status")) entry.status = *status;
  entry.opted_in = opted_in(object);
  if (entry.opted_in) {
    entry.name = text_or_empty(object, "name");
    entry.lower_name = text::to_lower_full(entry.name);
    entry.ward = text_or_empty(object, "wardId");
    entry.room = text_or_empty(object, "roomNumber");
  }
  return entry;
}

// One patient file as the directory look found it.
struct Seen {
  std::string name;
  Stamp stamp;
};

// The look lock lets one refresh run at a time and is held across its file reads; the index lock
// guards the fields and is held only for work in memory. Refresh takes them in that order, and the
// hooks take only the index lock, so a writer does not wait for a look's file reads to end.
class PatientIndex {
 public:
  // Brings the index up to the disk when the gate says it may be behind. Takes the look lock,
  // then (briefly, more than once) the index lock; reads files with neither of the index's
  // in-memory state locked, so a reader's store lock never waits behind a writer's hook.
  void refresh() {
    std::lock_guard look(look_mutex_);
    const fs::path data = storage::data_dir();
    // Taken before the listing, so a file added while the look runs gives the directory a
    // different identity and the next refresh lists again.
    auto dir_status = platform::file_identity(data);
    const Stamp dir_stamp = dir_status ? *dir_status : Stamp{};
    std::uint64_t serial = 0;
    {
      std::lock_guard lock(mutex_);
      if (!built_ || data != dir_) reset(data);
      // All three conditions are needed to skip the look. With the directory unchanged and
      // trusted, a look 3 seconds ago is reused, while one 6 seconds ago is not.
      if (trusted_ && dir_stamp == dir_stamp_ && SteadyClock::now() - last_look_ < kInPlaceCheck) return;
      // Remembered so that the later steps can tell whether a hook ran while the index lock was
      // free.
      serial = hook_serial_;
    }
    std::vector<Seen> seen = list_files(data);
    // These pointers, and those in `read`, point into `seen`, so that vector must not grow or lose
    // its names until the loop over `read` is done.
    std::vector<const Seen*> to_read;
    {
      std::lock_guard lock(mutex_);
      for (const Seen& file : seen) {
        auto it = entries_.find(file.name);
        // A file is read when it is new, when its identity differs, or when its last read failed;
        // the last case lets a file recover without having changed.
        if (it == entries_.end() || it->second.stamp != file.stamp || !it->second.readable) to_read.push_back(&file);
      }
    }
    std::vector<std::pair<const Seen*, Result<json::Value>>> read;
    read.reserve(to_read.size());
    for (const Seen* file : to_read) read.emplace_back(file, storage::read_json_secure(data / file->name));

    std::lock_guard lock(mutex_);
    if (data != dir_) return;  // the directory moved under us; the next reader starts afresh
    bool changed = false;
    for (auto& [file, document] : read) {
      auto it = entries_.find(file->name);
      // A hook that ran meanwhile knows better than what this look read.
      if (it != entries_.end() && it->second.stamp != file->stamp && hook_serial_ != serial) continue;
      if (document) {
        // Stores the identity from the listing, taken before the read. If the file changed in
        // between, the next look finds a different identity and reads it again.
        entries_[file->name] = entry_of(*document, file->stamp);
        changed = true;
        continue;
      }
      // The same version has already failed before, so it is neither logged again nor counted as a
      // change; otherwise one bad file would give the list a new tag at every look.
      const bool known = it != entries_.end() && !it->second.readable && it->second.stamp == file->stamp;
      if (!known) {
        log::warn("app_lib::patients", "Skipping patient file {}: {}", (data / file->name).string(), document.error());
        Entry unreadable;
        unreadable.stamp = file->stamp;
        // Also replaces a readable entry, so a file that can no longer be read loses its row
        // instead of showing an old one.
        entries_[file->name] = std::move(unreadable);
        changed = true;
      }
    }
    std::vector<std::string> listing;
    listing.reserve(seen.size());
    for (Seen& file : seen) listing.push_back(std::move(file.name));
    // Order counts in this comparison, because the rows are sorted from listing order and the
    // lookup answers in it. The sorted copy serves only the binary search; `listing_` keeps the
    // order found.
    if (listing != listing_) {
      changed = true;
      std::vector<std::string> sorted = listing;
      std::sort(sorted.begin(), sorted.end());
      std::erase_if(entries_, [&](const auto& member) {
        return !std::binary_search(sorted.begin(), sorted.end(), member.first);
      });
      listing_ = std::move(listing);
    }
    unreadable_ = 0;
    for (const std::string& name : listing_) {
      auto it = entries_.find(name);
      if (it != entries_.end() && !it->second.readable) ++unreadable_;
    }
    // A look that found nothing new keeps the generation, so cached text and tags held by clients
    // stay valid.
    if (changed) touch();
    last_look_ = SteadyClock::now();
    // If a hook ran meanwhile, `trusted_` stays false as the hook left it, and the next refresh
    // looks at the disk again.
    if (hook_serial_ == serial) {
      dir_stamp_ = dir_stamp;
      // A directory changed within the last clock tick may change again unseen: not trusted.
      trusted_ = dir_status.has_value() && platform::identity_settled(dir_stamp, platform::file_clock_now_ns());
    }
  }

  std::shared_ptr<const json::Value> summaries(const std::optional<std::string>& status) {
    refresh();
    std::lock_guard lock(mutex_);
    if (!status) return sorted_list();
    std::vector<json::Value> rows;
    for (const std::string& name : listing_) {
      const Entry* entry = find(name);
      // The comparison is exact, including letter case.
      if (entry && entry->status && *entry->status == *status) rows.push_back(entry->row);
    }
    sort_patients_by_admission(rows);
    return std::make_shared<const json::Value>(json::Array(std::move(rows)));
  }

  PatientListText list_text() {
    refresh();
    std::lock_guard lock(mutex_);
    // Written once per generation. The tag is taken under the same lock, so it belongs to this
    // text, and a caller's shared pointer keeps the text alive after touch drops it here.
    if (!text_) {
      auto written = std::make_shared<std::string>();
      json::write_compact(*sorted_list(), *written);
      text_ = std::move(written);
    }
    return {tag(), text_};
  }

  std::string list_tag() {
    refresh();
    std::lock_guard lock(mutex_);
    return tag();
  }

  json::Value lookup(std::string_view lowered_query, std::size_t limit) {
    refresh();
    std::lock_guard lock(mutex_);
    json::Array found;
    for (const std::string& name : listing_) {
      // Tested before each entry, so a limit of 0 gives an empty array. The query must already be
      // in lower case, because only the stored name was lowered; it may match anywhere in the
      // name.
      if (found.size() >= limit) break;
      const Entry* entry = find(name);
      if (entry == nullptr || !entry->opted_in || entry->lower_name.find(lowered_query) == std::string::npos) continue;
      found.push_back(json::Object::from_members(
          {{"name", entry->name}, {"roomNumber", entry->room}, {"ward", entry->ward}}));
    }
    return json::Value(std::move(found));
  }

  std::size_t unreadable() {
    refresh();
    std::lock_guard lock(mutex_);
    return unreadable_;
  }

  void written(const fs::path& file, const json::Value& document) {
    // Read outside the index lock but under the caller's file lock, so it describes the file just
    // written.
    auto status = platform::file_identity(file);
    std::lock_guard lock(mutex_);
    // Ignores files that are not directly in the indexed directory, and everything before the
    // first build, which will read the files anyway.
    if (!built_ || file != dir_ / file.filename()) return;
    ++hook_serial_;
    // Comes before the status test, so a failed identity still makes the next refresh look. It is
    // needed for new files too: their entry is added here, but they join `listing_`, and so the
    // lists, only at that look.
    trusted_ = false;
    if (!status) return;
    entries_[file.filename().string()] = entry_of(document, *status);
    touch();
  }

  void removed(const fs::path& file) {
    std::lock_guard lock(mutex_);
    if (!built_ || file != dir_ / file.filename()) return;
    ++hook_serial_;
    trusted_ = false;
    const std::string name = file.filename().string();
    entries_.erase(name);
    // Dropped from the listing as well, so the file is gone from the lists before the next look;
    // the unreadable count is worked out again by that look.
    std::erase(listing_, name);
    touch();
  }

 private:
  // The patient files of `data` in listing order with their identities; links and entries
  // that vanish before their stat are left out, as list_patient_files leaves them out.
  static std::vector<Seen> list_files(const fs::path& data) {
    std::vector<Seen> seen;
    auto entries = platform::list_directory_identities(data, &is_patient_file_name);
    if (!entries) return seen;
    seen.reserve(entries->size());
    for (auto& entry : *entries) {
      if (!entry.identity || entry.identity->is_link) continue;
      seen.push_back({std::move(entry.name), *entry.identity});
    }
    return seen;
  }

  // The hook serial and the generation are not set back: a generation that started over could give
  // a new directory a tag already used for the old one.
  void reset(const fs::path& data) {
    dir_ = data;
    built_ = true;
    entries_.clear();
    listing_.clear();
    unreadable_ = 0;
    trusted_ = false;
    touch();
  }

  // Must follow every change to the entries or the listing, with the index lock held; without it
  // the old list would go on being answered under its old tag.
  void touch() {
    ++generation_;
    list_.reset();
    text_.reset();
  }

  // The pointer is good only while the caller holds the index lock, since the hooks may erase or
  // replace the entry.
  const Entry* find(const std::string& name) const {
    auto it = entries_.find(name);
    return it != entries_.end() && it->second.readable ? &it->second : nullptr;
  }

  // The rows of the listing, newest admission first, as one array; made once per version of the
  // index and shared, never changed, by every caller until the next version.
  const std::shared_ptr<const json::Value>& sorted_list() {
    if (!list_) {
      std::vector<json::Value> rows;
      rows.reserve(listing_.size());
      for (const std::string& name : listing_) {
        if (const Entry* entry = find(name)) rows.push_back(entry->row);
      }
      sort_patients_by_admission(rows);
      list_ = std::make_shared<const json::Value>(json::Array(std::move(rows)));
    }
    return list_;
  }

  // Both numbers are in hexadecimal and the quotes are part of the tag: epoch 255 with generation
  // 16 gives "ff-10".
  std::string tag() const { return fmt::format("\"{:x}-{:x}\"", epoch_, generation_); }

  std::mutex look_mutex_;
  std::mutex mutex_;
  bool built_ = false;
  fs::path dir_;
  std::unordered_map<std::string, Entry> entries_;  // by file name
  std::vector<std::string> listing_;                // file names in listing order
  std::size_t unreadable_ = 0;
  Stamp dir_stamp_;
  bool trusted_ = false;
  SteadyClock::time_point last_look_;
  std::uint64_t hook_serial_ = 0;
  std::uint64_t generation_ = 0;
  // Read from the clock once when the index is created; it keeps tags of different runs apart
  // although each run counts its generations from zero.
  const std::uint64_t epoch_ = static_cast<std::uint64_t>(platform::file_clock_now_ns());
  std::shared_ptr<const json::Value> list_;
  std::shared_ptr<const std::string> text_;
};

PatientIndex& patient_index() {
  // Created at the first call by any thread; the language makes other threads wait until it is
  // ready.
  static PatientIndex index;
  return index;
}

}  // namespace

void build_patient_index() { patient_index().refresh(); }

std::shared_ptr<const json::Value> indexed_patient_summaries(const std::optional<std::string>& status) {
  return patient_index().summaries(status);
}

PatientListText indexed_patient_list_text() { return patient_index().list_text(); }

std::string indexed_patient_list_tag() { return patient_index().list_tag(); }

json::Value indexed_public_lookup(std::string_view lowered_query, std::size_t limit) {
  return patient_index().lookup(lowered_query, limit);
}

std::size_t unreadable_patient_files() { return patient_index().unreadable(); }

void note_patient_written(const fs::path& file, const json::Value& document) {
  patient_index().written(file, document);
}

void note_patient_removed(const fs::path& file) { patient_index().removed(file); }

}  // namespace kivo::commands
