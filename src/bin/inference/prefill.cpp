/*
 * Decodes a prompt into the context chunk by chunk, each in a batch of its own. The empty-prompt,
 * zero-chunk and budget checks come before the first decode, so a refused prompt leaves the
 * context untouched. A decode that fails later leaves the earlier chunks in the context, and the
 * caller has to clear them.
 */
#include "bin/inference/prefill.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "bin/inference/llama_calls.hpp"

namespace kivo::inference {

Status check_context_budget(std::uint64_t prompt_tokens, std::uint32_t max_output, std::uint32_t context_size) {
  // 64-bit sums of 32-bit values cannot overflow.
  if (prompt_tokens + max_output > context_size) {
    return fail(fmt::format("Request needs {} prompt tokens plus {} output tokens, but this profile has a {}-token context",
                            prompt_tokens, max_output, context_size));
  }
  return {};
}

Result<PrefillResult> prefill_prompt(llama_context* context, std::span<const llama_token> tokens,
                                     std::uint64_t chunk, std::uint32_t max_output) {
  return prefill_prompt_from(context, tokens, 0, chunk, max_output);
}

Result<PrefillResult> prefill_prompt_from(llama_context* context, std::span<const llama_token> tokens,
                                          std::uint64_t start, std::uint64_t chunk, std::uint32_t max_output) {
  const std::uint64_t n = tokens.size();
  if (n == 0) return fail("Prompt tokenization returned no tokens");
  if (chunk == 0) return fail("Inference batch size is zero");
  if (Status budget = check_context_budget(n, max_output, llama_n_ctx(context)); !budget) {
    return tl::unexpected(budget.error());
  }
  // The budget bounds n by the 32-bit context size; at least the last token is decoded.
  start = std::min(start, n - 1);
  // The batch is no larger than the tokens left, so a chunk of 512 with 100 tokens to go allocates
  // 100 slots.
  const std::uint64_t step = std::min<std::uint64_t>(chunk, n - start);
  std::int32_t last_chunk_tokens = 0;
  // With n = 10, start = 3 and chunk = 4 the rounds cover tokens 3 to 6 and 7 to 9; the last holds
  // 3 tokens, so the logits index is 2.
  for (std::uint64_t k = 0; start + k * chunk < n; ++k) {
    const std::uint64_t begin = start + k * chunk;
    const std::uint64_t end = std::min(begin + chunk, n);
    TokenBatch batch(static_cast<std::int32_t>(step));
    for (std::uint64_t i = begin; i < end; ++i) {
      // Positions count from the start of the whole prompt, so they continue directly after a kept
      // prefix.
      if (Status added = batch.add(tokens[i], static_cast<llama_pos>(i), i + 1 == n); !added) {
        return fail("Could not add prompt token to batch: " + added.error());
      }
    }
    if (Status decoded = batch.decode(context); !decoded) {
      return fail(fmt::format("Prompt decode failed in chunk {}: {}", k + 1, decoded.error()));
    }
    last_chunk_tokens = static_cast<std::int32_t>(end - begin);
  }
  return PrefillResult{static_cast<std::uint32_t>(n), last_chunk_tokens - 1};
}

}  // namespace kivo::inference
