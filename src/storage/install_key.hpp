// The installation key and the two sealed file layouts.
//
// The key is 32 bytes in <data>/.encryption_key. It is loaded once per process, on first use,
// into a process-wide cell that then holds either the key or "unavailable" for the rest of the
// run. A key file that exists but cannot be used is never replaced: every record sealed with
// it would be lost. The key bytes are never logged; messages name paths only.
//
// Layouts: patient files hold the sealed payload alone (nonce, ciphertext, tag); the other
// private files and attachments hold the marker "KIVOENC1" and then the sealed payload.
//
// Thread safety: any thread; the first users of the key wait for the one load.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/cipher.hpp"

namespace kivo::storage {

namespace detail {
struct KeyCell;
}

inline constexpr std::string_view kMarker = "KIVOENC1";
inline constexpr std::string_view kKeyFileName = ".encryption_key";

// Fills the process-wide cell if it is still empty; later calls do nothing. A data directory
// that cannot be created is logged as an error and the load goes on (the key may be there).
void load_encryption_key();

// The key, or nullptr when it is unavailable for this run. Loads it on first use.
const Key* installation_key();

// When the key file is absent but sealed data lies in the data directory (a patient file, a
// file beginning with the marker there or in threads/, an attachment), no key is made: the
// key stays unavailable and this answers the operator's text naming the key file to restore
// and the sealed file found. Nothing otherwise. Loads the key on first use.
std::optional<std::string> missing_key_problem();

// The first 32 bytes of the file, or nothing when it cannot be examined or read or is shorter.
std::optional<Key> read_key_file(const std::filesystem::path& path);

// Sealed payload of the plaintext. Fails with no_key when the key is unavailable, with
// failure when the random draw or the cipher failed.
Result<std::string, CipherError> encrypt_payload(std::string_view plaintext);
// The plaintext. Fails not_authentic when the input is shorter than nonce and tag (checked
// before the key is asked for) or does not authenticate, no_key when the key is unavailable,
// failure when the cipher failed.
Result<std::string, CipherError> decrypt_payload(std::string_view sealed);
// The plaintext of a marked file. Fails not_authentic when it is shorter than marker, nonce
// and tag or begins with another marker (without reaching the cipher); otherwise as
// decrypt_payload of the rest.
Result<std::string, CipherError> decrypt_magic_payload(std::string_view marked);

bool has_marker(std::string_view bytes);

// True when the bytes do not begin with the marker but what follows their first 8 bytes opens
// under the installation key: a sealed file whose marker alone was damaged, not legacy plain
// data, so it must never be sealed again over itself. False for anything else, also when the
// key is unavailable (then nothing can be sealed either, so no sealing can replace it). Fails
// only when the cipher itself failed and the question could not be answered.
Result<bool, CipherError> has_damaged_marker(std::string_view bytes);

// Test seam: while alive, the process-wide cell is replaced by a fresh one, either empty (so
// the next use loads the key again from the then-current data directory) or holding a fixed
// outcome (a key, or nullopt for "unavailable"). Install before starting threads that use the
// store, end after they stop.
class ScopedKeyCell {
 public:
  ScopedKeyCell();
  explicit ScopedKeyCell(std::optional<Key> fixed);
  ~ScopedKeyCell();
  ScopedKeyCell(const ScopedKeyCell&) = delete;
  ScopedKeyCell& operator=(const ScopedKeyCell&) = delete;

 private:
  detail::KeyCell* cell_;
  detail::KeyCell* previous_;
};

}  // namespace kivo::storage
