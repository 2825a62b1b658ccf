#include "mesh/sync_patients.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "commands/patient_store.hpp"
#include "platform/file_identity.hpp"
#include "json/json_write.hpp"
#include "storage/data_dirs.hpp"

namespace kivo::mesh {
namespace {

namespace fs = std::filesystem;
using Stamp = platform::FileIdentity;

struct Kept {
  Stamp stamp;
  std::shared_ptr<const std::string> text;
  std::uint64_t look = 0;  // the last call that listed the file
};

class SyncPatientCache {
 public:
  SyncPatients read() {
    std::lock_guard lock(mutex_);
    const fs::path data = storage::data_dir();
    if (data != dir_) {
      kept_.clear();
      bytes_ = 0;
      dir_ = data;
    }
    ++look_;
    SyncPatients out;
    // Taken before any identity: a file older than this by a clock tick cannot have changed
    // since without moving its identity.
    const std::int64_t look_ns = platform::file_clock_now_ns();
    auto entries = platform::list_directory_identities(data, &commands::is_patient_file_name);
    if (entries) {
      out.texts.reserve(entries->size());
      for (const auto& entry : *entries) {
        if (auto text = text_of(data, entry, look_ns)) {
          out.bytes += text->size();
          out.texts.push_back(std::move(text));
        }
      }
    }
    std::erase_if(kept_, [&](const auto& member) {
      if (member.second.look == look_) return false;
      bytes_ -= member.second.text->size();
      return true;
    });
    return out;
  }

  std::size_t kept_bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  // The file's compact text, kept or read now; nothing for a link or a file that does not
  // read (which then loses what was kept of it).
  std::shared_ptr<const std::string> text_of(const fs::path& data, const platform::NamedIdentity& entry,
                                             std::int64_t look_ns) {
    const std::optional<Stamp>& stamp = entry.identity;
    if (stamp && stamp->is_link) return nullptr;
    auto it = kept_.find(entry.name);
    if (stamp && it != kept_.end() && it->second.stamp == *stamp) {
      it->second.look = look_;
      return it->second.text;
    }
    if (it != kept_.end()) {
      bytes_ -= it->second.text->size();
      kept_.erase(it);
    }
    auto document = commands::read_listed_patient(data / entry.name);
    if (!document) return nullptr;
    auto text = std::make_shared<const std::string>(json::write_compact(*document));
    const bool settled = stamp && platform::identity_settled(*stamp, look_ns);
    if (settled && bytes_ + text->size() <= kKeptTextBytes) {
      kept_.emplace(entry.name, Kept{*stamp, text, look_});
      bytes_ += text->size();
    }
    return text;
  }

  std::mutex mutex_;
  fs::path dir_;
  std::unordered_map<std::string, Kept> kept_;  // by file name
  std::size_t bytes_ = 0;
  std::uint64_t look_ = 0;
};

SyncPatientCache& cache() {
  static SyncPatientCache instance;
  return instance;
}

}  // namespace

SyncPatients read_sync_patients() { return cache().read(); }

std::size_t kept_sync_patient_bytes() { return cache().kept_bytes(); }

}  // namespace kivo::mesh
