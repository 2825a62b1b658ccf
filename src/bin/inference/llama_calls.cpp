/*
 * Wraps the runtime's C calls so that their codes and log lines become error texts. The log
 * callback keeps the latest error text per thread; take_runtime_error hands it out and clears it,
 * so a caller empties it before a call and reads it after a failure on the same thread. A
 * TokenBatch is filled by add, passed to the context by decode, and keeps its tokens until clear.
 * The two text conversions try a guessed buffer first and repeat the call with the size the
 * library reports.
 */
#include "bin/inference/llama_calls.hpp"

#include <climits>
#include <mutex>

#include <fmt/format.h>
#include <mtmd-helper.h>

#include "text/unicode_text.hpp"

namespace kivo::inference {
namespace {

thread_local std::string t_last_error;
thread_local bool t_continuing_error = false;

void runtime_log(ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  // A new error line replaces the one before, and continuation pieces are appended to it: an error
  // "a" followed by a continuation "b" leaves "ab". A line of another level ends the appending but
  // keeps the stored text.
  if (level == GGML_LOG_LEVEL_ERROR) {
    t_last_error = text;
    t_continuing_error = true;
  } else if (level == GGML_LOG_LEVEL_CONT && t_continuing_error) {
    t_last_error += text;
  } else {
    t_continuing_error = false;
  }
}

}  // namespace

void install_runtime_log_sink() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(runtime_log, nullptr);
    // The projector library logs on its own channel.
    mtmd_helper_log_set(runtime_log, nullptr);
  });
}

std::string take_runtime_error(std::string_view fallback) {
  std::string text(text::trim_white_space(t_last_error));
  t_last_error.clear();
  t_continuing_error = false;
  if (text.empty()) return std::string(fallback);
  return text;
}

std::string decode_failure_text(std::int32_t code) {
  if (code == 1) return "Decode Error 1: NoKvCacheSlot";
  if (code == -1) return "Decode Error -1: n_tokens == 0";
  return fmt::format("Decode Error {}: unknown", code);
}

// The zero asks the library for a token array instead of an embedding array; the one is the number
// of sequence ids a token may carry.
TokenBatch::TokenBatch(std::int32_t capacity) : batch_(llama_batch_init(capacity, 0, 1)), capacity_(capacity) {
  batch_.n_tokens = 0;
}

TokenBatch::~TokenBatch() { llama_batch_free(batch_); }

Status TokenBatch::add(llama_token token, llama_pos position, bool logits) {
  if (batch_.n_tokens >= capacity_) return fail(fmt::format("Insufficient Space of {}", capacity_));
  // The count is also the next free slot in the parallel arrays, so it is raised only after they
  // are all written.
  const std::int32_t i = batch_.n_tokens;
  batch_.token[i] = token;
  batch_.pos[i] = position;
  batch_.n_seq_id[i] = 1;
  batch_.seq_id[i][0] = 0;
  batch_.logits[i] = logits ? 1 : 0;
  batch_.n_tokens = i + 1;
  return {};
}

void TokenBatch::clear() { batch_.n_tokens = 0; }

Status TokenBatch::decode(llama_context* context) {
  const std::int32_t code = llama_decode(context, batch_);
  // Positive codes are failures here too, not only negative ones.
  if (code != 0) return fail(decode_failure_text(code));
  return {};
}

Result<std::vector<llama_token>> tokenize_text(const llama_vocab* vocab, std::string_view text) {
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(fmt::format("nul byte found in provided data at position: {}", nul));
  }
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return fail("the text is too long to tokenize");
  const auto length = static_cast<std::int32_t>(text.size());
  // A first guess that holds nearly every prompt; the library tells the exact count otherwise.
  std::vector<llama_token> tokens(static_cast<std::size_t>(length) / 2 + 16);
  std::int32_t n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                                  true, true);
  // This must be tested before the negation below, because the negative of INT32_MIN does not fit
  // in 32 bits.
  if (n == INT32_MIN) return fail("the token count does not fit in 32 bits");
  if (n < 0) {
    // A negative answer is minus the count needed: 100 bytes of text get 66 slots, and if they
    // make 90 tokens the call returns -90 and the second call gets 90 slots.
    tokens.resize(static_cast<std::size_t>(-n));
    n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()), true, true);
    if (n < 0) return fail(fmt::format("the tokenizer failed with code {}", n));
  }
  tokens.resize(static_cast<std::size_t>(n));
  return tokens;
}

Result<std::string> token_bytes(const llama_vocab* vocab, llama_token token) {
  std::string piece(32, '\0');
  std::int32_t n = llama_token_to_piece(vocab, token, piece.data(), static_cast<std::int32_t>(piece.size()), 0, true);
  if (n < 0) {
    // As with the tokenizer, a negative answer is minus the size needed, so a 40-byte piece
    // returns -40 and is read again into 40 bytes.
    piece.resize(static_cast<std::size_t>(-n));
    n = llama_token_to_piece(vocab, token, piece.data(), static_cast<std::int32_t>(piece.size()), 0, true);
    if (n < 0) return fail(fmt::format("token {} has no text of {} bytes", token, piece.size()));
  }
  piece.resize(static_cast<std::size_t>(n));
  return piece;
}

}  // namespace kivo::inference
