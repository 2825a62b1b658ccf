// What the worker's context still holds of the last text generation: its system text and the
// tokens whose keys and values sit in sequence 0 from position 0 on, in order (the prompt and
// every answer token decoded after it). A new text prompt keeps the longest prefix it shares
// with them and prefills only the rest, so the next turn of a conversation costs only its new
// tokens; at temperature 0 the answer is the one a cleared context gives. A different system
// text, an image run, a failed run, or a context whose memory cannot be cut at that point
// (a sliding window that has already dropped what the rest would need) starts from empty.
//
// Worker thread only: the record belongs to the thread, and a record made on another context
// counts as empty (the context is then cleared first).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <llama.h>

#include "bin/inference/prefill.hpp"
#include "platform/result.hpp"

namespace kivo::inference {

// prefill_prompt's checks, errors and result (positions and the logits index are those of the
// whole prompt), decoding only the tokens after the kept prefix. At least the last prompt
// token is always decoded again, for its logits. On success the record is `tokens`.
Result<PrefillResult> prefill_after_cached(llama_context* context, std::string_view system,
                                           std::span<const llama_token> tokens, std::uint64_t chunk,
                                           std::uint32_t max_output);

// A token decoded at the position after the recorded ones (an answer token).
void note_decoded_token(llama_context* context, llama_token token);

// Clears the context's memory and the record: before work that does not keep the record (an
// image run), and after a run that failed part-way.
void forget_cached_prompt(llama_context* context);

// How many tokens the last prefill_after_cached on this thread kept from the record.
std::uint32_t last_kept_prefix();

}  // namespace kivo::inference
