/*
 * Computes the encoder and decoder passes of the translation model on plain float matrices. The
 * encode step turns token ids into one memory row each, start_decoding projects that memory into
 * keys and values per layer, and each decode_step then appends one position per beam and yields
 * logits. Between steps reorder_beams can rearrange the per-beam caches to follow the chosen
 * hypotheses. Weights are only read, while everything that changes during a decoding lives in the
 * DecoderState. Each sublayer follows one pattern: normalise into a scratch matrix, transform, and
 * add the result back onto the running rows.
 */
#include "bin/kivo_nllb/transformer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "bin/kivo_nllb/matmul.hpp"

namespace kivo::nllb {

namespace {

// Normalises each row on its own, taking the variance in one pass as the mean of the squares minus
// the square of the mean. For a row {1, 3} the sums are 4 and 10, the mean 2 and the variance 5 -
// 4 = 1, so the row becomes about {-1, 1} before gamma scales and beta shifts it.
void layer_norm(const float* x, std::size_t rows, std::size_t width, const LayerNorm& norm, float epsilon, float* y) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* in = x + r * width;
    float* out = y + r * width;
    double sum = 0;
    double squares = 0;
    for (std::size_t k = 0; k < width; ++k) {
      sum += in[k];
      squares += static_cast<double>(in[k]) * in[k];
    }
    const double mean = sum / static_cast<double>(width);
    // For a nearly constant row, rounding can leave this difference slightly below zero; the clamp
    // keeps a negative value out of the square root.
    const double variance = std::max(squares / static_cast<double>(width) - mean * mean, 0.0);
    const auto inverse = static_cast<float>(1.0 / std::sqrt(variance + epsilon));
    const auto m = static_cast<float>(mean);
    for (std::size_t k = 0; k < width; ++k) out[k] = (in[k] - m) * inverse * norm.gamma[k] + norm.beta[k];
  }
}

void add_into(float* y, const float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] += x[i];
}

void relu(float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = std::max(x[i], 0.0F);
}

// Subtracting the largest value first keeps every exponent at or below zero, so exp cannot
// overflow: {1000, 1000} becomes {0, 0}, then {1, 1}, then {0.5, 0.5}. Needs n of at least 1,
// because the maximum is dereferenced.
void softmax(float* x, std::size_t n) {
  const float top = *std::max_element(x, x + n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - top);
    sum += x[i];
  }
  const auto inverse = static_cast<float>(1.0 / sum);
  for (std::size_t i = 0; i < n; ++i) x[i] *= inverse;
}

// Writes the token's row times the scale plus the position's row; the scale does not touch the
// position. Both indices are checked before either pointer is formed, and `side` only words the
// errors.
Status embed(const Embeddings& e, std::size_t width, std::size_t id, std::size_t position, std::string_view side, float* out) {
  if (id >= e.rows) return fail(fmt::format("token id {} is outside the {}'s embedding table of {} rows", id, side, e.rows));
  if (position >= e.position_rows)
    return fail(fmt::format("position {} is beyond the {}'s {} positions", position, side, e.position_rows));
  const float* row = e.table + id * width;
  const float* pos = e.positions + position * width;
  for (std::size_t k = 0; k < width; ++k) out[k] = row[k] * e.scale + pos[k];
  return {};
}

// Where one beam's keys and values are: rows `stride` floats apart, keys and values in the same
// columns (head h at columns h * head size onwards).
struct KeyValues {
  // Borrowed pointers: the cache or memory matrix behind them must outlive the attend call and not
  // be resized during it.
  const float* keys;
  const float* values;
  std::size_t stride;
};

// Below this much work (keys x width x beams) attention stays on the calling thread: waking the
// pool would cost more than it saves.
constexpr std::size_t kParallelAttention = std::size_t{1} << 18;

// Eight partial sums side by side, which the compiler turns into vector lanes.
float dot(const float* a, const float* b, std::size_t n) {
  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t l = 0; l < 8; ++l) lanes[l] += a[i + l] * b[i + l];
  }
  float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  // The tail that does not fill eight lanes: for n = 19, two rounds cover 16 elements and this
  // loop the last 3.
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// For each beam b and head h: the softmax of query row b's head against `count` key rows,
// applied to the value rows, written to row b of `out` at the head's columns. One query row
// against a few dozen keys: plain loops, since a BLAS call costs more than the work.
void attend(std::size_t beams, const float* queries, const std::vector<KeyValues>& sources, std::size_t count, std::size_t width,
            std::size_t heads, float* out) {
  const std::size_t head = width / heads;
  const float scale = 1.0F / std::sqrt(static_cast<float>(head));
  const std::size_t jobs = beams * heads;
  // With width 1024 and 2 beams, 127 keys stay on the calling thread, while 128 keys reach 262,144
  // and are split. There are never more parts than jobs.
  const std::size_t parts = count * width * beams < kParallelAttention ? 1 : std::min(jobs, compute_threads());
  parallel_for(parts, [&](std::size_t part) {
    std::vector<float> scores(count);
    // Each part takes every parts-th job. With 16 heads, job 35 is beam 2, head 3. No two jobs
    // share output columns of the same row, so the parts write without a lock.
    for (std::size_t job = part; job < jobs; job += parts) {
      const std::size_t b = job / heads;
      const std::size_t col = job % heads * head;
      const KeyValues& kv = sources[b];
      const float* query = queries + b * width + col;
      for (std::size_t j = 0; j < count; ++j) scores[j] = dot(query, kv.keys + j * kv.stride + col, head) * scale;
      softmax(scores.data(), count);
      float* o = out + b * width + col;
      // The weighted values are accumulated below, and `out` still holds the previous layer's
      // result.
      std::fill(o, o + head, 0.0F);
      for (std::size_t j = 0; j < count; ++j) {
        const float* v = kv.values + j * kv.stride + col;
        const float p = scores[j];
        for (std::size_t i = 0; i < head; ++i) o[i] += p * v[i];
      }
    }
  });
}

// Self-attention over all `n` rows of `qkv` (query, key and value blocks side by side).
void attend_all(const float* qkv, std::size_t n, std::size_t width, std::size_t heads, float* out) {
  const std::size_t head = width / heads;
  const float scale = 1.0F / std::sqrt(static_cast<float>(head));
  const std::size_t stride = 3 * width;
  const std::size_t parts = n * n * width < kParallelAttention ? 1 : std::min(heads, compute_threads());
  parallel_for(parts, [&](std::size_t part) {
    // One score matrix per part, reused for its heads, so threads do not share scratch space.
    std::vector<float> scores(n * n);
    for (std::size_t h = part; h < heads; h += parts) {
      // Head h's query columns; its keys lie `width` floats further and its values twice that.
      // With width 1024 and 16 heads, head 3 starts at column 192, its keys at 1216 and its values
      // at 2240.
      const float* q = qkv + h * head;
      matmul_abt(n, n, head, scale, q, stride, q + width, stride, scores.data(), n);
      // Each row holds one query's scores over all n keys, so it is normalised separately. No mask
      // is applied: every token attends to those after it as well.
      for (std::size_t r = 0; r < n; ++r) softmax(scores.data() + r * n, n);
      matmul_ab(n, head, n, scores.data(), n, q + 2 * width, stride, out + h * head, width);
    }
  });
}

}  // namespace

Transformer::Transformer(TransformerWeights weights, float layer_norm_epsilon)
    : w_(std::move(weights)), epsilon_(layer_norm_epsilon) {}

// The index of an id in `ids` is its position, so an input longer than the position table fails in
// embed before any layer runs.
Result<Matrix> Transformer::encode(std::span<const std::size_t> ids) const {
  const std::size_t n = ids.size();
  const std::size_t d = w_.width;
  if (n == 0) return fail("the encoder was given no tokens");
  Matrix x(n, d);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto ok = embed(w_.encoder_embeddings, d, ids[i], i, "encoder", x.row(i)); !ok) return fail(ok.error());
  }
  // Scratch matrices shared by all layers, each overwritten before it is read. Only x carries
  // state from one layer to the next.
  Matrix h(n, d);
  Matrix qkv(n, 3 * d);
  Matrix attended(n, d);
  Matrix sum(n, d);
  Matrix inner;
  for (const EncoderLayer& layer : w_.encoder_layers) {
    // The normalised rows go to h and x stays as it is, because the sublayer's output is added to
    // the rows before normalisation.
    layer_norm(x.row(0), n, d, layer.self_norm, epsilon_, h.row(0));
    linear(h.row(0), n, layer.self_qkv, qkv.row(0));
    attend_all(qkv.row(0), n, d, w_.encoder_heads, attended.row(0));
    linear(attended.row(0), n, layer.self_out, sum.row(0));
    add_into(x.row(0), sum.row(0), n * d);

    layer_norm(x.row(0), n, d, layer.ffn_norm, epsilon_, h.row(0));
    // Sized per layer, since the inner width comes from that layer's weights.
    inner = Matrix(n, layer.ffn_in.out);
    linear(h.row(0), n, layer.ffn_in, inner.row(0));
    relu(inner.row(0), inner.values.size());
    linear(inner.row(0), n, layer.ffn_out, sum.row(0));
    add_into(x.row(0), sum.row(0), n * d);
  }
  Matrix memory(n, d);
  layer_norm(x.row(0), n, d, w_.encoder_norm, epsilon_, memory.row(0));
  return memory;
}

// The returned state keeps its own projections of the memory and no reference to `memory` itself.
// Positions start at 0 with empty key and value caches.
DecoderState Transformer::start_decoding(const Matrix& memory, std::size_t beams, std::size_t max_steps) const {
  DecoderState state;
  state.beams_ = beams;
  state.max_steps_ = max_steps;
  state.layers_.resize(w_.decoder_layers.size());
  for (std::size_t l = 0; l < w_.decoder_layers.size(); ++l) {
    DecoderState::Layer& layer = state.layers_[l];
    layer.keys.resize(beams);
    layer.values.resize(beams);
    // Reserved, not filled: pages are touched only as positions are decoded.
    for (auto& k : layer.keys) k.reserve(max_steps * w_.width);
    for (auto& v : layer.values) v.reserve(max_steps * w_.width);
    // One matrix per layer serves all beams, since they decode the same input; this is why
    // reordering beams leaves it alone.
    layer.memory_kv = Matrix(memory.rows, 2 * w_.width);
    linear(memory.row(0), memory.rows, w_.decoder_layers[l].cross_kv, layer.memory_kv.row(0));
  }
  return state;
}

// Every error return comes before the caches are appended to, so a refused call leaves the state
// as it was.
Status Transformer::decode_step(DecoderState& state, std::span<const std::size_t> tokens, Matrix& logits) const {
  const std::size_t beams = state.beams_;
  const std::size_t d = w_.width;
  const std::size_t t = state.steps_;
  if (tokens.size() != beams) return fail(fmt::format("{} tokens were given for {} beams", tokens.size(), beams));
  if (t >= state.max_steps_) return fail(fmt::format("position {} is beyond the {} positions of this decoding", t, state.max_steps_));
  Matrix y(beams, d);
  for (std::size_t b = 0; b < beams; ++b) {
    if (auto ok = embed(w_.decoder_embeddings, d, tokens[b], t, "decoder", y.row(b)); !ok) return fail(ok.error());
  }
  Matrix h(beams, d);
  Matrix qkv(beams, 3 * d);
  Matrix attended(beams, d);
  Matrix sum(beams, d);
  Matrix inner;
  for (std::size_t l = 0; l < w_.decoder_layers.size(); ++l) {
    const DecoderLayer& layer = w_.decoder_layers[l];
    DecoderState::Layer& cache = state.layers_[l];

    layer_norm(y.row(0), beams, d, layer.self_norm, epsilon_, h.row(0));
    linear(h.row(0), beams, layer.self_qkv, qkv.row(0));
    // The queries are copied out packed because attend expects them `width` floats apart, while
    // the rows of qkv are three times as wide.
    Matrix query(beams, d);
    std::vector<KeyValues> sources;
    for (std::size_t b = 0; b < beams; ++b) {
      const float* row = qkv.row(b);
      std::memcpy(query.row(b), row, d * sizeof(float));
      // Appended before attending, so the new position sees itself as well as the past: at t = 0
      // there is one key row, hence the count t + 1. Later positions do not exist yet, so no mask
      // is needed.
      cache.keys[b].insert(cache.keys[b].end(), row + d, row + 2 * d);
      cache.values[b].insert(cache.values[b].end(), row + 2 * d, row + 3 * d);
      // The pointers are taken after both inserts, which could otherwise move the storage under
      // them.
      sources.push_back(KeyValues{cache.keys[b].data(), cache.values[b].data(), d});
    }
    attend(beams, query.row(0), sources, t + 1, d, w_.decoder_heads, attended.row(0));
    linear(attended.row(0), beams, layer.self_out, sum.row(0));
    add_into(y.row(0), sum.row(0), beams * d);

    layer_norm(y.row(0), beams, d, layer.cross_norm, epsilon_, h.row(0));
    linear(h.row(0), beams, layer.cross_query, query.row(0));
    const Matrix& memory = cache.memory_kv;
    // All beams read the same encoder keys and values. Each row holds `d` key floats and then `d`
    // value floats, hence the offset d and the stride 2 * d.
    sources.assign(beams, KeyValues{memory.row(0), memory.row(0) + d, 2 * d});
    attend(beams, query.row(0), sources, memory.rows, d, w_.decoder_heads, attended.row(0));
    linear(attended.row(0), beams, layer.cross_out, sum.row(0));
    add_into(y.row(0), sum.row(0), beams * d);

    layer_norm(y.row(0), beams, d, layer.ffn_norm, epsilon_, h.row(0));
    inner = Matrix(beams, layer.ffn_in.out);
    linear(h.row(0), beams, layer.ffn_in, inner.row(0));
    relu(inner.row(0), inner.values.size());
    linear(inner.row(0), beams, layer.ffn_out, sum.row(0));
    add_into(y.row(0), sum.row(0), beams * d);
  }
  layer_norm(y.row(0), beams, d, w_.decoder_norm, epsilon_, h.row(0));
  // The caller's matrix is reused from step to step: every entry is written below.
  if (logits.rows != beams || logits.cols != w_.projection.out) logits = Matrix(beams, w_.projection.out);
  linear(h.row(0), beams, w_.projection, logits.row(0));
  // Advanced only once all layers have stored this position, keeping the step count equal to the
  // rows in each cache.
  state.steps_ = t + 1;
  return {};
}

// Example with three beams and origins {2, 0, 2}: beam 0 takes over row 2, beam 1 takes over row
// 0, and beam 2 needs a copy of row 2, written into the storage of the unused row 1. The step
// count stays the same, since every row covers the same positions.
void Transformer::reorder_beams(DecoderState& state, std::span<const std::size_t> origins) const {
  const std::size_t capacity = state.max_steps_ * w_.width;
  // Marks a row without a user; it is one past the last beam index, so it cannot be mistaken for a
  // beam.
  const std::size_t none = origins.size();
  auto reorder = [&](std::vector<std::vector<float>>& rows) {
    // The first beam that goes on from a row takes it over; a second one gets a copy, written
    // into the storage of a row that no beam goes on from where there is one.
    std::vector<std::size_t> first_user(rows.size(), none);
    for (std::size_t b = 0; b < origins.size(); ++b) {
      if (first_user[origins[b]] == none) first_user[origins[b]] = b;
    }
    std::vector<std::vector<float>> spare;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (first_user[r] == none) spare.push_back(std::move(rows[r]));
    }
    std::vector<std::vector<float>> next(origins.size());
    // All takeovers must finish before the copies start, because the copies read from `next`: the
    // rows they come from have been moved there.
    for (std::size_t b = 0; b < origins.size(); ++b) {
      if (first_user[origins[b]] == b) next[b] = std::move(rows[origins[b]]);
    }
    for (std::size_t b = 0; b < origins.size(); ++b) {
      if (first_user[origins[b]] == b) continue;
      std::vector<float> copy;
      if (spare.empty()) {
        // Reserves room for the whole decoding, as start_decoding does, so later steps append
        // without reallocating.
        copy.reserve(capacity);
      } else {
        copy = std::move(spare.back());
        spare.pop_back();
      }
      const std::vector<float>& from = next[first_user[origins[b]]];
      // Assigning reuses the spare row's storage and replaces its old contents.
      copy.assign(from.begin(), from.end());
      next[b] = std::move(copy);
    }
    rows = std::move(next);
  };
  // Keys and values follow the same origins in every layer; otherwise a beam would mix the
  // histories of different hypotheses.
  for (DecoderState::Layer& layer : state.layers_) {
    reorder(layer.keys);
    reorder(layer.values);
  }
  // This is how one beam becomes several: origins {0, 0} turn a single row into two with the same
  // history, and the next step then expects two tokens.
  state.beams_ = origins.size();
}

}  // namespace kivo::nllb
