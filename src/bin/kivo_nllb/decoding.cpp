/*
 * Turns the encoder's memory into target token ids by stepping the decoder, either greedily or
 * with several beams. In both searches a step feeds the latest tokens, masks the end token while
 * the output is too short, and picks what to feed next. During the first steps the given prefix
 * replaces the model's choice, and it stays in the result. Beam search must also rearrange the
 * decoder state after choosing, so that its rows match the surviving beams. Trailing end tokens
 * are stripped before the ids are returned.
 */
#include "bin/kivo_nllb/decoding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kivo::nllb {

namespace {

// Far below any real sum of log-probabilities, yet finite, so it can still be added to and
// compared.
constexpr float kOutOfRace = -1e10F;

// Steps count from 0 and include the prefix: with min_length 2 the end is masked at steps 0 and 1.
// The finite lowest value, unlike minus infinity, keeps later subtractions from giving NaN.
void mask_end(Matrix& logits, std::size_t end_id, std::size_t step, std::size_t min_length) {
  if (step >= min_length || end_id >= logits.cols) return;
  for (std::size_t r = 0; r < logits.rows; ++r) logits.row(r)[end_id] = std::numeric_limits<float>::lowest();
}

// Each row becomes its log-probabilities plus `offsets[row]`.
void log_softmax_plus(Matrix& logits, std::span<const float> offsets) {
  for (std::size_t r = 0; r < logits.rows; ++r) {
    float* row = logits.row(r);
    // Subtracting the largest entry keeps every exponent at or below 0, so exp cannot overflow.
    // For a row of 1000 and 1000 the sum is 2, the shift about 1000.69, and both entries become
    // about -0.69. A row needs at least one column.
    const float top = *std::max_element(row, row + logits.cols);
    double sum = 0;
    for (std::size_t i = 0; i < logits.cols; ++i) sum += std::exp(static_cast<double>(row[i] - top));
    const auto shift = static_cast<float>(top + std::log(sum));
    for (std::size_t i = 0; i < logits.cols; ++i) row[i] = row[i] - shift + offsets[r];
  }
}

// The origin is the row, which is the index of the beam being extended; the score is the total for
// that beam with this token added.
struct Candidate {
  std::size_t origin = 0;
  std::size_t token = 0;
  float score = 0;
};

// The `count` best entries of all rows, best first; on equal scores the lower row, then the lower
// id, comes first (entries are visited in that order and only a strictly better one moves ahead).
std::vector<Candidate> top_candidates(const Matrix& scores, std::size_t count) {
  std::vector<Candidate> best;
  best.reserve(count + 1);
  for (std::size_t r = 0; r < scores.rows; ++r) {
    const float* row = scores.row(r);
    for (std::size_t i = 0; i < scores.cols; ++i) {
      const float s = row[i];
      // With count 2 and scores 0.5, 0.9, 0.5, the list becomes 0.9 and the first 0.5; the last
      // entry ties with the worst one kept and is skipped.
      if (best.size() == count && !(s > best.back().score)) continue;
      auto at = std::upper_bound(best.begin(), best.end(), s, [](float value, const Candidate& c) { return value > c.score; });
      best.insert(at, Candidate{r, i, s});
      if (best.size() > count) best.pop_back();
    }
  }
  return best;
}

void strip_end(std::vector<std::size_t>& ids, std::size_t end_id) {
  while (!ids.empty() && ids.back() == end_id) ids.pop_back();
}

Result<std::vector<std::size_t>> greedy_search(const Transformer& model, const Matrix& memory, std::size_t start_id,
                                               std::span<const std::size_t> prefix, const SearchSettings& settings) {
  DecoderState state = model.start_decoding(memory, 1, settings.max_length);
  std::vector<std::size_t> out;
  std::size_t input = start_id;
  Matrix logits;
  for (std::size_t t = 0; t < settings.max_length; ++t) {
    if (auto ok = model.decode_step(state, std::span(&input, 1), logits); !ok) return fail(ok.error());
    mask_end(logits, settings.end_id, t, settings.min_length);
    const float* row = logits.row(0);
    // The decoder runs for prefix steps too, since its state must take in those tokens; just the
    // choice is overridden.
    const std::size_t next = t < prefix.size() ? prefix[t] : static_cast<std::size_t>(std::max_element(row, row + logits.cols) - row);
    out.push_back(next);
    // An end token inside the prefix does not stop the search; one chosen by the model does.
    if (next == settings.end_id && t >= prefix.size()) break;
    input = next;
  }
  strip_end(out, settings.end_id);
  return out;
}

Result<std::vector<std::size_t>> beam_search(const Transformer& model, const Matrix& memory, std::size_t start_id,
                                             std::span<const std::size_t> prefix, const SearchSettings& settings) {
  // The tokens leave out the start id, and the score is the sum of log-probabilities since the
  // prefix.
  struct Beam {
    std::vector<std::size_t> tokens;
    float score = 0;
  };
  struct Hypothesis {
    std::vector<std::size_t> tokens;
    float score = 0;
  };
  const std::size_t width = settings.beam_size;
  // A beam can offer the end token once, so at most `width` of these candidates are ends. The
  // other half leaves enough to replace them: 8 candidates for 4 beams.
  const std::size_t candidates_wanted = 2 * width;
  const std::size_t hypotheses_wanted = width;  // beam size x patience 1
  const std::size_t p = prefix.size();
  const std::size_t last = settings.max_length - 1;
  const std::size_t end = settings.end_id;

  // The search begins with one beam and a one-row state; the first round of chosen candidates
  // widens both.
  std::vector<Beam> beams(1);
  std::vector<Hypothesis> finished;
  std::vector<std::size_t> inputs{start_id};
  std::vector<float> offsets;
  DecoderState state = model.start_decoding(memory, 1, settings.max_length);
  Matrix logits;
  for (std::size_t t = 0; t <= last; ++t) {
    if (auto ok = model.decode_step(state, inputs, logits); !ok) return fail(ok.error());
    mask_end(logits, end, t, settings.min_length);
    offsets.clear();
    for (const Beam& b : beams) offsets.push_back(b.score);
    log_softmax_plus(logits, offsets);
    std::vector<Candidate> candidates = top_candidates(logits, candidates_wanted);
    // Inside the prefix the candidates would all be the same sequence. The first gets score 0, so
    // the prefix costs nothing, and the rest are pushed out of the race so that the first free
    // step grows from one beam.
    if (t < p) {
      for (std::size_t k = 0; k < candidates.size(); ++k) {
        candidates[k].token = prefix[t];
        candidates[k].score = k == 0 ? 0.0F : kOutOfRace;
      }
    }
    // At the first free step, ending at once is allowed just for the best candidate; other ends
    // become a token 0 that cannot compete.
    if (t == p) {
      for (std::size_t k = 1; k < candidates.size(); ++k) {
        if (candidates[k].token == end) candidates[k] = Candidate{candidates[k].origin, 0, kOutOfRace};
      }
    }

    std::vector<Candidate> chosen;
    std::size_t spare = width;
    for (std::size_t k = 0; k < std::min(width, candidates.size()); ++k) {
      const Candidate& c = candidates[k];
      // An end token closes its beam and a spare candidate takes the slot. With width 2 and
      // candidates A, end, B, C, the end is finished while A and B go on. At the last step
      // unfinished beams are closed as they stand.
      if ((c.token == end && t >= p) || t == last) {
        Hypothesis h{beams[c.origin].tokens, c.score};
        h.tokens.push_back(c.token);
        finished.push_back(std::move(h));
        while (spare < candidates.size() && candidates[spare].token == end) ++spare;
        if (spare < candidates.size()) chosen.push_back(candidates[spare++]);
      } else {
        chosen.push_back(c);
      }
    }
    if (finished.size() >= hypotheses_wanted || t == last || chosen.empty()) break;

    std::vector<Beam> next;
    std::vector<std::size_t> origins;
    inputs.clear();
    for (const Candidate& c : chosen) {
      Beam b{beams[c.origin].tokens, c.score};
      b.tokens.push_back(c.token);
      next.push_back(std::move(b));
      origins.push_back(c.origin);
      inputs.push_back(c.token);
    }
    // Row k of the state must hold the history of beam k, so the origins follow the same order as
    // the beams and inputs. An origin may repeat: 0, 0 means both beams continue from beam 0.
    model.reorder_beams(state, origins);
    beams = std::move(next);
  }

  if (finished.empty()) return std::vector<std::size_t>();
  // Dividing by length keeps longer outputs from losing merely for having more terms: -3.0 over 6
  // tokens gives -0.5 and beats -2.4 over 4, which gives -0.6. The count includes the prefix and a
  // closing end token.
  auto normalized = [](const Hypothesis& h) { return h.score / static_cast<float>(h.tokens.size()); };
  std::stable_sort(finished.begin(), finished.end(),
                   [&](const Hypothesis& a, const Hypothesis& b) { return normalized(a) > normalized(b); });
  std::vector<std::size_t> best = std::move(finished.front().tokens);
  strip_end(best, end);
  return best;
}

}  // namespace

// A zero max_length must be answered here, because beam_search subtracts 1 from it and would wrap
// around. The limit counts the prefix, so a longer prefix is cut off at max_length.
Result<std::vector<std::size_t>> search(const Transformer& model, const Matrix& memory, std::size_t start_id,
                                        std::span<const std::size_t> prefix, const SearchSettings& settings) {
  if (settings.max_length == 0) return std::vector<std::size_t>();
  if (settings.beam_size <= 1) return greedy_search(model, memory, start_id, prefix, settings);
  return beam_search(model, memory, start_id, prefix, settings);
}

}  // namespace kivo::nllb
