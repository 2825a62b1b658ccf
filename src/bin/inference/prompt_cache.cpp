#include "bin/inference/prompt_cache.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace kivo::inference {
namespace {

struct CachedPrompt {
  llama_context* context = nullptr;
  std::string system;
  std::vector<llama_token> tokens;
  std::uint32_t last_kept = 0;
};

CachedPrompt& cached() {
  thread_local CachedPrompt record;
  return record;
}

// Cuts sequence 0 back to its first `keep` tokens; false when the memory cannot be cut there,
// or when what stays no longer holds what the tokens after it would attend to.
bool cut_to(llama_context* context, std::size_t keep) {
  llama_memory_t memory = llama_get_memory(context);
  const auto kept = static_cast<llama_pos>(keep);
  if (!llama_memory_seq_rm(memory, 0, kept, -1)) return false;
  if (llama_memory_seq_pos_max(memory, 0) != kept - 1) return false;
  // A sliding-window memory drops early positions as it goes; the tokens after the cut need
  // the window before it.
  const llama_pos oldest = llama_memory_seq_pos_min(memory, 0);
  const int window = std::max(1, static_cast<int>(llama_model_n_swa(llama_get_model(context))));
  return oldest <= std::max<llama_pos>(0, kept - window);
}

}  // namespace

Result<PrefillResult> prefill_after_cached(llama_context* context, std::string_view system,
                                           std::span<const llama_token> tokens, std::uint64_t chunk,
                                           std::uint32_t max_output) {
  CachedPrompt& record = cached();
  std::size_t keep = 0;
  if (record.context == context && record.system == system && !tokens.empty()) {
    const auto differ = std::mismatch(record.tokens.begin(), record.tokens.end(), tokens.begin(), tokens.end());
    keep = static_cast<std::size_t>(differ.second - tokens.begin());
    keep = std::min(keep, tokens.size() - 1);  // the last token is decoded again for its logits
  }
  // The checks come first, so a refused prompt leaves the context as it was.
  if (tokens.empty() || chunk == 0) return prefill_prompt_from(context, tokens, 0, chunk, max_output);
  if (Status budget = check_context_budget(tokens.size(), max_output, llama_n_ctx(context)); !budget) {
    return tl::unexpected(budget.error());
  }
  if (keep > 0 && !cut_to(context, keep)) keep = 0;
  if (keep == 0) llama_memory_clear(llama_get_memory(context), true);
  record.context = nullptr;  // until the prefill has succeeded
  record.tokens.clear();
  record.last_kept = static_cast<std::uint32_t>(keep);
  auto prefilled = prefill_prompt_from(context, tokens, keep, chunk, max_output);
  if (!prefilled) {
    llama_memory_clear(llama_get_memory(context), true);
    return prefilled;
  }
  record.context = context;
  record.system = std::string(system);
  record.tokens.assign(tokens.begin(), tokens.end());
  return prefilled;
}

void note_decoded_token(llama_context* context, llama_token token) {
  CachedPrompt& record = cached();
  if (record.context == context) record.tokens.push_back(token);
}

void forget_cached_prompt(llama_context* context) {
  CachedPrompt& record = cached();
  record.context = nullptr;
  record.tokens.clear();
  record.system.clear();
  llama_memory_clear(llama_get_memory(context), true);
}

std::uint32_t last_kept_prefix() { return cached().last_kept; }

}  // namespace kivo::inference
