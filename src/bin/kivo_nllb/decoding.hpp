// Searching the decoder's output: beam search (beam 2 for every translation) and greedy search
// (beam 1, for tests), with a forced target prefix.
//
// The rules, which decide every token:
// - The decoder starts from `start_id` at position 0. Step t feeds position t and chooses the
//   token after it; steps run from 0 to max_length - 1, so the limit counts the prefix and the
//   end token.
// - While t < min_length the end token's logit is the lowest float (the prefix counts towards
//   the minimum). While t < prefix length the choice is prefix[t] and adds nothing to the score.
// - Beam search keeps 2 x beam candidates per step, best first over every beam's cumulative
//   log-probabilities (a tie goes to the lower beam, then the lower id). At the first step after
//   the prefix, an end token among the candidates other than the best becomes id 0 with score
//   -1e10. Of the first `beam` candidates, one that is the end token (after the prefix), or any
//   at the last step, is a finished hypothesis and its slot goes to the next candidate beyond
//   `beam` that is not the end token. The search stops when `beam` hypotheses (beam x patience,
//   patience 1) have finished or at the last step; the best is the one with the highest
//   cumulative log-probability divided by its length (length penalty 1), the earlier one on a
//   tie.
// - Greedy search takes the highest logit (the lowest id on a tie) and stops at the end token
//   after the prefix or at the last step.
// The result is the hypothesis's ids, prefix first, without trailing end tokens.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "bin/kivo_nllb/transformer.hpp"
#include "platform/result.hpp"

namespace kivo::nllb {

struct SearchSettings {
  std::size_t beam_size = 2;
  std::size_t max_length = 256;
  std::size_t min_length = 1;
  std::size_t end_id = 2;
};

Result<std::vector<std::size_t>> search(const Transformer& model, const Matrix& memory, std::size_t start_id,
                                        std::span<const std::size_t> prefix, const SearchSettings& settings);

}  // namespace kivo::nllb
