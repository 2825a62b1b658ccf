#include "storage/record_store.hpp"

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "storage/data_dirs.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "storage/install_key.hpp"
#include "text/unicode_text.hpp"

namespace kivo::storage {
namespace {

namespace fs = std::filesystem;

// Why a file could not be sealed: without the key the refusal to store it in plain text,
// otherwise what broke (the random draw or the cipher).
std::string seal_failure(const fs::path& path, const CipherError& error) {
  if (error.kind == CipherErrorKind::no_key) {
    return fmt::format(
        "Refusing to write {} as plaintext: AES-256-GCM key is unavailable. Check that "
        "<KIVO_DATA_DIR>/.encryption_key is readable.",
        path.string());
  }
  return fmt::format("Failed to encrypt {}: {}", path.string(), error.text);
}

// Why a sealed file could not be opened. `not_authentic` is the whole text for data that does
// not open; a missing key and a broken cipher say so instead, so that neither is ever taken
// for damaged records.
std::string open_failure(const fs::path& path, const CipherError& error, std::string not_authentic) {
  switch (error.kind) {
    case CipherErrorKind::not_authentic: return not_authentic;
    case CipherErrorKind::no_key:
      return fmt::format(
          "Failed to decrypt {}: AES-256-GCM key is unavailable. Check that <KIVO_DATA_DIR>/.encryption_key is "
          "readable.",
          path.string());
    case CipherErrorKind::failure: break;
  }
  return fmt::format("Failed to decrypt {}: {}", path.string(), error.text);
}

std::string patient_not_authentic(const fs::path& path) {
  return fmt::format(
      "Failed to decrypt {}: file is not valid AES-256-GCM ciphertext (corrupted, tampered, or encrypted with a "
      "different key)",
      path.string());
}

std::string private_not_authentic(const fs::path& path) {
  return fmt::format("Failed to decrypt {}: private JSON is corrupted, tampered, or uses a different key",
                     path.string());
}

std::string attachment_not_authentic(const fs::path& path) { return fmt::format("Failed to decrypt {}", path.string()); }

// "." + name + "." + uuid + ".tmp" in the target's folder, or why there can be none. A name
// too long to carry the extra 42 bytes within the file system's 255 is cut (at a character
// boundary) in the temporary name only, so every name that can exist can also be written.
Result<fs::path> temp_path_for(const fs::path& path) {
  if (!path.has_relative_path()) return fail(fmt::format("{} has no parent directory", path.string()));
  const fs::path name = path.filename();
  const std::string& text = name.native();
  if (text.empty() || text == "." || text == ".." || !kivo::text::is_valid_utf8(text)) {
    return fail(fmt::format("{} has an invalid filename", path.string()));
  }
  auto uuid = platform::random_uuid_v4();
  if (!uuid) return fail(fmt::format("Failed to create a temporary file for {}: {}", path.string(), uuid.error().text()));
  constexpr std::size_t kMaxNameBytes = 255;
  const std::size_t overhead = 1 + 1 + uuid->size() + 4;
  const std::string_view stem = kivo::text::cut_to_bytes(text, kMaxNameBytes - overhead);
  return path.parent_path() / fmt::format(".{}.{}.tmp", stem, *uuid);
}

std::string write_failure_text(const fs::path& target, const fs::path& temp, const platform::WriteFailure& failure) {
  const std::string error = failure.error.text();
  switch (failure.step) {
    case platform::WriteStep::create: return fmt::format("Failed to create {}: {}", temp.string(), error);
    case platform::WriteStep::write: return fmt::format("Failed to write {}: {}", temp.string(), error);
    case platform::WriteStep::flush: return fmt::format("Failed to flush {}: {}", temp.string(), error);
    case platform::WriteStep::replace:
      return fmt::format("Failed to atomically replace {} from {}: {}", target.string(), temp.string(), error);
  }
  return error;
}

Status atomic_write_locked(const fs::path& path, std::string_view bytes) {
  auto temp = temp_path_for(path);
  if (!temp) return tl::unexpected(temp.error());
  // The platform call removes the temporary file itself after any failure.
  if (auto written = platform::replace_file_atomically(*temp, path, bytes); !written) {
    return fail(write_failure_text(path, *temp, written.error()));
  }
  return {};
}

// The bytes in the marked layout, or why they could not be sealed.
Result<std::string> marked_bytes(const fs::path& path, std::string_view bytes) {
  auto sealed = encrypt_payload(bytes);
  if (!sealed) return fail(seal_failure(path, sealed.error()));
  std::string marked;
  marked.reserve(kMarker.size() + sealed->size());
  marked.append(kMarker).append(*sealed);
  return marked;
}

Status write_encrypted_locked(const fs::path& path, std::string_view bytes) {
  auto marked = marked_bytes(path, bytes);
  if (!marked) return tl::unexpected(marked.error());
  return atomic_write_locked(path, *marked);
}

// What write_json_secure puts on disk for the path: the pretty text, sealed in the patient
// or the marked layout when the path calls for it.
Result<std::string> document_bytes(const fs::path& path, const json::Value& value) {
  std::string text = json::write_pretty(value);
  if (is_patient_file(path)) {
    auto sealed = encrypt_payload(text);
    if (!sealed) return fail(seal_failure(path, sealed.error()));
    return std::move(*sealed);
  }
  if (is_private_file(path)) return marked_bytes(path, text);
  return text;
}

Result<json::Value> parse_or(std::string_view text, std::string_view prefix, const fs::path& path) {
  auto value = json::parse(text);
  if (!value) return fail(fmt::format("{} {}: {}", prefix, path.string(), value.error().text()));
  return std::move(*value);
}

std::string read_failure(const fs::path& path, const platform::OsError& error) {
  return fmt::format("Failed to read {}: {}", path.string(), error.text());
}

}  // namespace

bool is_patient_file(const fs::path& path) {
  const std::string name = path.filename().native();
  return name.size() >= 4 && name.compare(0, 4, "PAT-") == 0 && kivo::text::is_valid_utf8(name);
}

bool is_private_file(const fs::path& path) {
  if (is_patient_file(path)) return true;
  const std::string name = path.filename().native();
  if (name == "_activity.json" || name == "_chat.json") return true;
  return path.parent_path().filename().native() == "threads";
}

Status atomic_write(const fs::path& path, std::string_view bytes) {
  StoreFileLock lock(path);
  return atomic_write_locked(path, bytes);
}

Result<void, PublishError> atomic_publish(const fs::path& path, std::string_view bytes) {
  StoreFileLock lock(path);
  auto temp = temp_path_for(path);
  if (!temp) return tl::unexpected(PublishError{temp.error(), false});
  if (auto written = platform::publish_new_file(*temp, path, bytes); !written) {
    const auto& failure = written.error();
    bool exists = failure.step == platform::WriteStep::replace && failure.error.code == EEXIST;
    return tl::unexpected(PublishError{write_failure_text(path, *temp, failure), exists});
  }
  return {};
}

Status write_encrypted_file(const fs::path& path, std::string_view bytes) {
  StoreFileLock lock(path);
  return write_encrypted_locked(path, bytes);
}

Status write_json_secure(const fs::path& path, const json::Value& value) {
  auto bytes = document_bytes(path, value);
  if (!bytes) return tl::unexpected(bytes.error());
  StoreFileLock lock(path);
  return atomic_write_locked(path, *bytes);
}

Result<void, PublishError> publish_json_secure(const fs::path& path, const json::Value& value) {
  auto bytes = document_bytes(path, value);
  if (!bytes) return tl::unexpected(PublishError{bytes.error(), false});
  return atomic_publish(path, *bytes);
}

Result<json::Value> read_json_secure(const fs::path& path) {
  // Held across the read and the sealing of a legacy file, so that sealing can never put old
  // bytes back over a write that landed in between.
  StoreFileLock lock(path);
  auto content = platform::read_file(path);
  if (!content) return fail(read_failure(path, content.error()));

  if (is_patient_file(path)) {
    auto plain = decrypt_payload(*content);
    if (!plain) return fail(open_failure(path, plain.error(), patient_not_authentic(path)));
    return parse_or(*plain, "Failed to parse decrypted JSON from", path);
  }
  if (!is_private_file(path)) return parse_or(*content, "Failed to parse JSON from", path);

  if (has_marker(*content)) {
    auto plain = decrypt_magic_payload(*content);
    if (!plain) return fail(open_failure(path, plain.error(), private_not_authentic(path)));
    return parse_or(*plain, "Failed to parse decrypted JSON from", path);
  }
  // A sealed file whose marker alone was damaged is not legacy plain text: it stays as it is.
  if (auto damaged = has_damaged_marker(*content); !damaged || *damaged) {
    return fail(damaged ? private_not_authentic(path) : open_failure(path, damaged.error(), {}));
  }

  // Legacy plain text from an older version: parse first, so a broken file stays as it is,
  // then seal the bytes as read (not a re-serialisation) before handing anything out.
  auto value = parse_or(*content, "Failed to parse legacy JSON from", path);
  if (!value) return value;
  if (auto sealed = write_encrypted_locked(path, *content); !sealed) {
    return fail(fmt::format("Refusing to return legacy plaintext from {} because secure migration failed: {}",
                            path.string(), sealed.error()));
  }
  return value;
}

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The text temp_path_for makes: 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

// The target's name when `name` is one of this store's temporary names, else nothing.
std::optional<std::string> temporary_target(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUuid = 36;
  if (name.size() < 1 + 1 + 1 + kUuid + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view uuid = name.substr(name.size() - kSuffix.size() - kUuid, kUuid);
  const std::size_t dot = name.size() - kSuffix.size() - kUuid - 1;
  if (name[dot] != '.' || !is_uuid_v4(uuid)) return std::nullopt;
  return std::string(name.substr(1, dot - 1));
}

}  // namespace

std::uint64_t remove_stale_temporaries(const fs::path& folder, std::chrono::system_clock::time_point started) {
  auto entries = platform::list_directory(folder);
  if (!entries) return 0;
  std::uint64_t removed = 0;
  for (const auto& entry : *entries) {
    if (entry.is_directory) continue;
    auto target = temporary_target(entry.name);
    if (!target) continue;
    const fs::path path = folder / entry.name;
    // The target's lock: a write of this process holds it from its temporary's creation to
    // the replace, so none can be in flight while the file is looked at and removed.
    StoreFileLock lock(folder / *target);
    auto link = platform::link_status(path);
    if (!link || !link->is_regular) continue;
    auto status = platform::file_status(path);
    if (!status || status->modified > started) continue;
    if (auto gone = platform::remove_path(path); !gone) {
      log::warn("app_lib::storage", "Could not remove the leftover temporary file {}: {}", path.string(),
                gone.error().text());
      continue;
    }
    ++removed;
  }
  return removed;
}

std::uint64_t remove_store_temporaries(std::chrono::system_clock::time_point started) {
  const fs::path data = data_dir();
  std::uint64_t removed = remove_stale_temporaries(data, started) + remove_stale_temporaries(data / "threads", started);
  const fs::path attachments = data / "attachments";
  if (auto folders = platform::list_directory(attachments)) {
    for (const auto& entry : *folders) {
      if (!entry.is_directory) continue;
      const fs::path folder = attachments / entry.name;
      auto link = platform::link_status(folder);
      if (link && link->is_directory) removed += remove_stale_temporaries(folder, started);
    }
  }
  return removed;
}

Result<std::string> read_bytes_secure(const fs::path& path) {
  StoreFileLock lock(path);
  auto content = platform::read_file(path);
  if (!content) return fail(read_failure(path, content.error()));
  if (has_marker(*content)) {
    auto plain = decrypt_magic_payload(*content);
    if (!plain) return fail(open_failure(path, plain.error(), attachment_not_authentic(path)));
    return std::move(*plain);
  }
  // Sealed data whose marker alone was damaged must not be sealed again as if it were plain:
  // that would hand out ciphertext as the attachment and bury the original for good.
  if (auto damaged = has_damaged_marker(*content); !damaged || *damaged) {
    return fail(damaged ? attachment_not_authentic(path) : open_failure(path, damaged.error(), {}));
  }
  if (auto sealed = write_encrypted_locked(path, *content); !sealed) {
    return fail(fmt::format("Refusing to return legacy plaintext from {} because secure migration failed: {}",
                            path.string(), sealed.error()));
  }
  return std::move(*content);
}

}  // namespace kivo::storage
