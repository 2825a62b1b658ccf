// The record store: the only code that reads or writes the record files of the data
// directory. The class of a file follows from its path alone:
//   patient file  name begins "PAT-"                        nonce, ciphertext, tag
//   private file  _activity.json, _chat.json, any file      "KIVOENC1", nonce, ciphertext, tag
//                 directly inside a folder named threads
//   plain file    everything else                           pretty JSON text, sorted keys
//   attachment    whatever goes through the *_bytes calls    "KIVOENC1", nonce, ciphertext, tag
// Every write goes to "." + name + "." + uuid + ".tmp" beside the target, is flushed, and
// replaces the target atomically with the folder flushed too; after a failure the target is
// as it was and no temporary file remains. A write whose replace succeeded is a success even
// when the folder flush after it failed (a warning is logged): the new file is in place.
// Nothing is ever written as plain text that belongs sealed: a legacy plain private file or
// attachment is sealed on its first read, and without the installation key private files can
// be neither read nor written (plain ones still can). A file without the marker whose bytes
// after the first 8 open under the key is sealed data with a damaged marker: it is reported as
// not decryptable and left exactly as it is, never taken for legacy plain text.
//
// Opening failures say their cause: data that does not authenticate gets the "corrupted,
// tampered" texts, an unavailable key "AES-256-GCM key is unavailable", a broken cipher its
// own text; a seal fails with the plaintext refusal without the key, else "Failed to encrypt".
//
// Every failure is the system's error text. Each call holds the file's lock (file_lock.hpp)
// while it runs; any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "storage/file_lock.hpp"

namespace kivo::storage {

// The patient test (name is UTF-8, at least 4 bytes, begins "PAT-"), then the private rules.
bool is_patient_file(const std::filesystem::path& path);
bool is_private_file(const std::filesystem::path& path);

// Writes the value in pretty form, sealed in the layout the path calls for.
Status write_json_secure(const std::filesystem::path& path, const json::Value& value);
// The file's JSON value, opened as the path calls for. A missing file is an error like any
// other unreadable one; callers that treat a missing store as empty test for it first.
Result<json::Value> read_json_secure(const std::filesystem::path& path);

// Seals the bytes in the marked layout and replaces the file.
Status write_encrypted_file(const std::filesystem::path& path, std::string_view bytes);
// The plain bytes of a marked file; any other file is sealed first and its bytes returned.
Result<std::string> read_bytes_secure(const std::filesystem::path& path);

// Writes the bytes as they are, through a temporary file and an atomic replace.
Status atomic_write(const std::filesystem::path& path, std::string_view bytes);

// As atomic_write, but the target is never replaced: when it exists (another process made it
// first) the write fails with target_exists set and the existing file is left alone.
struct PublishError {
  std::string text;
  bool target_exists = false;
};
Result<void, PublishError> atomic_publish(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files that writes interrupted by a crash or power loss left in the
// folder: only names of this store's own pattern ("." + name + "." + version-4 UUID + ".tmp"),
// only plain files (never a link or folder), only those last changed no later than `started`
// (the launch), each under its target's lock, so no write of this process still in flight
// loses its file. Returns how many were removed; failures are logged at warning level.
std::uint64_t remove_stale_temporaries(const std::filesystem::path& folder,
                                       std::chrono::system_clock::time_point started);

// remove_stale_temporaries over every folder the store writes into: the data directory,
// its threads/ and each attachments/<id>/. Returns the total removed.
std::uint64_t remove_store_temporaries(std::chrono::system_clock::time_point started);

// write_json_secure as a new file: the same layouts and refusal, but an existing target is
// never replaced (fails with target_exists set).
Result<void, PublishError> publish_json_secure(const std::filesystem::path& path, const json::Value& value);

}  // namespace kivo::storage
