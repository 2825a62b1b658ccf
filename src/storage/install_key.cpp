#include "storage/install_key.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "storage/data_dirs.hpp"
#include "storage/record_store.hpp"

namespace kivo::storage {

namespace detail {
struct KeyCell {
  std::once_flag once;
  std::optional<Key> key;
  std::optional<std::string> missing_problem;  // set with the key unavailable, see load_outcome
};
}  // namespace detail

namespace {

constexpr std::string_view kTarget = "app_lib::storage";

detail::KeyCell g_process_cell;
std::atomic<detail::KeyCell*> g_cell{&g_process_cell};

void log_unusable(const fs::path& key_path) {
  log::error(kTarget,
             "Encryption key at {} is unreadable or corrupt. Refusing to replace it, because doing so would make "
             "existing patient records permanently inaccessible.",
             key_path.string());
}

std::string_view as_text(const Key& key) { return {reinterpret_cast<const char*>(key.data()), key.size()}; }

// The fate of a key written where none existed.
struct Published {
  std::optional<Key> key;  // the key now in the file: ours, or one another process wrote first
  std::string error;       // why there is none; empty when the refusal was already logged
  bool ours = false;       // false when another process's key was taken
};

// A key file that appears meanwhile (another process got there first) is never replaced;
// its key is taken instead, so both processes seal alike.
Published publish_key(const fs::path& key_path, const Key& key) {
  auto written = atomic_publish(key_path, as_text(key));
  if (written) return {key, {}, true};
  if (!written.error().target_exists) return {std::nullopt, written.error().text};
  if (auto theirs = read_key_file(key_path)) {
    log::info(kTarget, "Encryption key at {} was created by another process meanwhile; using it", key_path.string());
    return {theirs, {}};
  }
  log_unusable(key_path);
  return {};
}

bool is_plain_file(const fs::path& path) {
  auto status = platform::link_status(path);
  return status && status->is_regular;
}

bool begins_with_marker(const fs::path& path) {
  if (!is_plain_file(path)) return false;
  auto head = platform::read_file_prefix(path, kMarker.size());
  return head && has_marker(*head);
}

// The first file found in the folder (and, `depth` levels down, its sub-folders) that begins
// with the seal marker, or is a patient file when `patients` is set.
std::optional<fs::path> sealed_file_in(const fs::path& folder, int depth, bool patients) {
  auto entries = platform::list_directory(folder);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    const fs::path path = folder / entry.name;
    if (entry.is_directory) {
      auto status = platform::link_status(path);
      if (depth > 0 && status && status->is_directory) {
        if (auto found = sealed_file_in(path, depth - 1, patients)) return found;
      }
      continue;
    }
    if (patients && is_patient_file(path) && is_plain_file(path)) return path;
    if (begins_with_marker(path)) return path;
  }
  return std::nullopt;
}

// A file sealed under an installation key in the places this system seals to: a patient file
// or a marked file in the data directory, a thread, an attachment. Its presence without a key
// file means the key was lost (a copy that skipped dot-files), not that this is a new site.
std::optional<fs::path> find_sealed_data(const fs::path& data) {
  if (auto found = sealed_file_in(data, 0, true)) return found;
  if (auto found = sealed_file_in(data / "threads", 0, true)) return found;
  return sealed_file_in(data / "attachments", 1, false);
}

std::optional<Key> load_outcome(std::optional<std::string>& missing_problem) {
  const fs::path data = data_dir();
  // Not fatal: the key may be there already, or its write below says why it is not.
  if (auto made = platform::make_directories(data); !made) {
    log::error(kTarget, "Failed to create data directory {}: {}", data.string(), made.error().text());
  }
  const fs::path key_path = data / kKeyFileName;

  auto status = platform::file_status(key_path);
  if (status) {
    if (auto key = read_key_file(key_path)) return key;
    log_unusable(key_path);
    return std::nullopt;
  }
  // Only a file that is really not there counts as absent. Any other metadata error (no
  // permission, I/O error) may hide a key that seals every record: never generate over it.
  if (status.error().code != ENOENT) {
    log_unusable(key_path);
    return std::nullopt;
  }

  const fs::path legacy[] = {models_dir() / kKeyFileName, data / ".key", install_dir() / "patients" / ".key"};
  for (const auto& candidate : legacy) {
    if (same_path(candidate, key_path)) continue;
    // A legacy key that is there but cannot be read may be the one that sealed every record:
    // generating a new key beside it would hide those records, so the key stays unavailable.
    // Only a candidate that is absent or too short to be a key is passed over.
    auto candidate_status = platform::file_status(candidate);
    if (!candidate_status) {
      if (candidate_status.error().code == ENOENT) continue;
      log_unusable(candidate);
      return std::nullopt;
    }
    auto content = platform::read_file(candidate);
    if (!content) {
      log_unusable(candidate);
      return std::nullopt;
    }
    const bool long_enough = content->size() >= kKeySize;
    OPENSSL_cleanse(content->data(), content->size());
    if (!long_enough) continue;
    auto key = read_key_file(candidate);
    if (!key) {
      log_unusable(candidate);
      return std::nullopt;
    }
    Published published = publish_key(key_path, *key);
    OPENSSL_cleanse(key->data(), key->size());
    if (published.key) {
      if (published.ours) {
        log::info(kTarget, "Migrated encryption key from {} to {}", candidate.string(), key_path.string());
      }
      return published.key;
    }
    if (!published.error.empty()) {
      log::error(kTarget,
                 "Encryption key migration failed: legacy {} is readable but new location {} is not writable. "
                 "Clinical services will not start.",
                 candidate.string(), key_path.string());
    }
    return std::nullopt;
  }

  // A new key would seal new records under a second key beside the ones already stored: no
  // single key could open the store again, and the old records would look lost.
  if (auto sealed = find_sealed_data(data)) {
    log::error(kTarget,
               "Encryption key at {} is missing, but {} is sealed with an installation key. Refusing to create a new "
               "key, because records sealed under two keys could never all be opened again. Restore the key file "
               "from a backup and restart.",
               key_path.string(), sealed->string());
    missing_problem = fmt::format(
        "The encryption key {} is missing, but {} holds records sealed with it. Restore {} from a backup of this "
        "installation and restart KIVO; nothing is stored until then.",
        key_path.string(), sealed->string(), key_path.filename().string());
    return std::nullopt;
  }

  Key fresh{};
  if (auto drawn = platform::random_bytes(fresh); !drawn) {
    log::error(kTarget,
               "Failed to write encryption key at {}: {}. Patient writes will fail until this is resolved (no "
               "plaintext fallback).",
               key_path.string(), "cannot draw random bytes: " + drawn.error().text());
    return std::nullopt;
  }
  Published published = publish_key(key_path, fresh);
  OPENSSL_cleanse(fresh.data(), fresh.size());
  if (published.key) {
    if (published.ours) log::info(kTarget, "Generated new encryption key at {}", key_path.string());
    return published.key;
  }
  if (!published.error.empty()) {
    log::error(kTarget,
               "Failed to write encryption key at {}: {}. Patient writes will fail until this is resolved (no "
               "plaintext fallback).",
               key_path.string(), published.error);
  }
  return std::nullopt;
}

}  // namespace

namespace {

detail::KeyCell& loaded_cell() {
  detail::KeyCell* cell = g_cell.load(std::memory_order_acquire);
  std::call_once(cell->once, [cell] { cell->key = load_outcome(cell->missing_problem); });
  return *cell;
}

}  // namespace

void load_encryption_key() { (void)loaded_cell(); }

const Key* installation_key() {
  detail::KeyCell& cell = loaded_cell();
  return cell.key ? &*cell.key : nullptr;
}

std::optional<std::string> missing_key_problem() {
  detail::KeyCell& cell = loaded_cell();
  return cell.key ? std::nullopt : cell.missing_problem;
}

std::optional<Key> read_key_file(const std::filesystem::path& path) {
  if (!platform::file_status(path)) return std::nullopt;
  auto content = platform::read_file(path);
  if (!content || content->size() < kKeySize) {
    if (content) OPENSSL_cleanse(content->data(), content->size());
    return std::nullopt;
  }
  Key key{};
  std::memcpy(key.data(), content->data(), kKeySize);
  OPENSSL_cleanse(content->data(), content->size());
  return key;
}

namespace {

tl::unexpected<CipherError> no_key() {
  return tl::unexpected(CipherError{CipherErrorKind::no_key, "AES-256-GCM key is unavailable"});
}

}  // namespace

Result<std::string, CipherError> encrypt_payload(std::string_view plaintext) {
  const Key* key = installation_key();
  if (key == nullptr) return no_key();
  return seal(*key, plaintext);
}

Result<std::string, CipherError> decrypt_payload(std::string_view sealed) {
  // Checked before the key: malformed input never costs a key load or reaches the cipher.
  if (sealed.size() < kSealOverhead) {
    return tl::unexpected(CipherError{CipherErrorKind::not_authentic, "sealed input too short"});
  }
  const Key* key = installation_key();
  if (key == nullptr) return no_key();
  return open(*key, sealed);
}

bool has_marker(std::string_view bytes) { return bytes.substr(0, kMarker.size()) == kMarker; }

Result<std::string, CipherError> decrypt_magic_payload(std::string_view marked) {
  if (marked.size() < kMarker.size() + kSealOverhead || !has_marker(marked)) {
    return tl::unexpected(CipherError{CipherErrorKind::not_authentic, "no sealed file marker"});
  }
  return decrypt_payload(marked.substr(kMarker.size()));
}

Result<bool, CipherError> has_damaged_marker(std::string_view bytes) {
  if (bytes.size() < kMarker.size() + kSealOverhead || has_marker(bytes)) return false;
  auto plain = decrypt_payload(bytes.substr(kMarker.size()));
  if (plain) {
    OPENSSL_cleanse(plain->data(), plain->size());
    return true;
  }
  if (plain.error().kind == CipherErrorKind::failure) return tl::unexpected(std::move(plain.error()));
  return false;
}

ScopedKeyCell::ScopedKeyCell() : cell_(new detail::KeyCell), previous_(g_cell.exchange(cell_)) {}

ScopedKeyCell::ScopedKeyCell(std::optional<Key> fixed) : cell_(new detail::KeyCell), previous_(nullptr) {
  std::call_once(cell_->once, [&] { cell_->key = fixed; });
  previous_ = g_cell.exchange(cell_);
}

ScopedKeyCell::~ScopedKeyCell() {
  g_cell.store(previous_);
  if (cell_->key) OPENSSL_cleanse(cell_->key->data(), cell_->key->size());
  delete cell_;
}

}  // namespace kivo::storage
