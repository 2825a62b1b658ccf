// Thin wrappers over the runtime's calls with the service's failure texts: decoding, batches,
// tokenising and token pieces. Worker thread only (they touch the model context).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>

#include "platform/result.hpp"

namespace kivo::inference {

// The runtime's own log lines (the projector library's too) are kept off the console (the
// service's lines are its record);
// the last error-level line of each thread is kept for the error texts of calls that only
// answer null. Installed once per process; any thread.
void install_runtime_log_sink();
// The last error line the runtime wrote on this thread since the last call (then cleared),
// trimmed; `fallback` when there was none.
std::string take_runtime_error(std::string_view fallback);

// "Decode Error 1: NoKvCacheSlot", "Decode Error -1: n_tokens == 0", "Decode Error <c>: unknown".
std::string decode_failure_text(std::int32_t code);

// A batch for one sequence (id 0) that frees itself.
class TokenBatch {
 public:
  explicit TokenBatch(std::int32_t capacity);
  ~TokenBatch();
  TokenBatch(const TokenBatch&) = delete;
  TokenBatch& operator=(const TokenBatch&) = delete;

  // "Insufficient Space of <capacity>" when full.
  Status add(llama_token token, llama_pos position, bool logits);
  void clear();
  std::int32_t size() const { return batch_.n_tokens; }
  std::int32_t capacity() const { return capacity_; }
  // The decode failure text on failure.
  Status decode(llama_context* context);

 private:
  llama_batch batch_;
  std::int32_t capacity_;
};

// The text's tokens with the beginning-of-sequence token added and special-token texts parsed
// into their tokens. The text is taken as a zero-terminated string: a NUL byte fails with
// "nul byte found in provided data at position: <n>".
Result<std::vector<llama_token>> tokenize_text(const llama_vocab* vocab, std::string_view text);

// The token's bytes, special tokens rendered as their text, no leading space stripped.
Result<std::string> token_bytes(const llama_vocab* vocab, llama_token token);

}  // namespace kivo::inference
