// The service token: 64 lower-case hex characters in <data>/.sidecar_token, fresh at every
// launch of kivo-triage and read by each model service at its start. Each process keeps the
// first token it writes or reads in a once-filled cell; a failure leaves the cell empty so
// the next call tries again. The token is never logged. Any thread may call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace kivo::storage {

std::filesystem::path sidecar_token_path();

// Makes, writes (mode 0600, no line break, replacing the file atomically) and caches this
// launch's token. When the cell is already filled it returns success without generating or
// writing anything.
Status create_sidecar_token();

// The cached token, else the file's text with surrounding white space removed, which must be
// exactly 64 bytes long (the characters themselves are not checked).
Result<std::string> sidecar_token();

// Test seam: while alive, the process-wide token cell is replaced by an empty one.
class ScopedTokenCell {
 public:
  ScopedTokenCell();
  ~ScopedTokenCell();
  ScopedTokenCell(const ScopedTokenCell&) = delete;
  ScopedTokenCell& operator=(const ScopedTokenCell&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace kivo::storage
