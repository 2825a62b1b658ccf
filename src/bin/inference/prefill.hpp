// Feeding a prompt into the model context in chunks, after checking that prompt and planned
// answer fit the context. Worker thread only; the context must hold no tokens of sequence 0
// beyond those the prefill is told it keeps.
#pragma once

#include <cstdint>
#include <span>

#include <llama.h>

#include "platform/result.hpp"

namespace kivo::inference {

struct PrefillResult {
  std::uint32_t prompt_tokens;
  std::int32_t logits_index;  // the last prompt token's row in the last decoded batch
  friend bool operator==(const PrefillResult&, const PrefillResult&) = default;
};

// Errors: "Prompt tokenization returned no tokens", "Inference batch size is zero",
// "Request needs <n> prompt tokens plus <m> output tokens, but this profile has a <c>-token
// context", "Could not add prompt token to batch: ...", "Prompt decode failed in chunk <k>: ...".
// Logits are requested for the prompt's last token only.
Result<PrefillResult> prefill_prompt(llama_context* context, std::span<const llama_token> tokens,
                                     std::uint64_t chunk, std::uint32_t max_output);

// The same for a context that already holds the prompt's first `start` tokens (see
// prompt_cache.hpp): chunks are counted from `start`; the last token is always decoded.
Result<PrefillResult> prefill_prompt_from(llama_context* context, std::span<const llama_token> tokens,
                                          std::uint64_t start, std::uint64_t chunk, std::uint32_t max_output);

// The budget test alone: the error text above when n + max_output exceeds the context.
Status check_context_budget(std::uint64_t prompt_tokens, std::uint32_t max_output, std::uint32_t context_size);

}  // namespace kivo::inference
