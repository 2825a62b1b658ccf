// The forward pass of the pre-norm encoder-decoder transformer: the encoder over a whole input,
// and the decoder one position at a time for every live beam, with the self-attention keys and
// values of past positions kept per beam and the cross-attention keys and values of the encoder
// output computed once.
//
// An id outside an embedding table or a position beyond a position table is an error text, found
// before anything is read out of bounds. A Transformer is read-only once built and any number of
// threads may use one; a DecoderState belongs to one decoding on one thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "bin/kivo_nllb/model_weights.hpp"
#include "platform/result.hpp"

namespace kivo::nllb {

// Row-major, packed.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> values;

  Matrix() = default;
  Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), values(r * c) {}
  float* row(std::size_t i) { return values.data() + i * cols; }
  const float* row(std::size_t i) const { return values.data() + i * cols; }
};

class DecoderState {
 public:
  std::size_t beams() const { return beams_; }
  // Positions already fed; the next decode_step feeds this one.
  std::size_t steps() const { return steps_; }

 private:
  friend class Transformer;
  struct Layer {
    std::vector<std::vector<float>> keys;    // per beam: steps x width
    std::vector<std::vector<float>> values;  // per beam: steps x width
    Matrix memory_kv;                        // memory rows x (2 * width): keys, then values
  };
  std::vector<Layer> layers_;
  std::size_t beams_ = 0;
  std::size_t steps_ = 0;
  std::size_t max_steps_ = 0;
};

class Transformer {
 public:
  Transformer(TransformerWeights weights, float layer_norm_epsilon);

  const TransformerWeights& weights() const { return w_; }
  // Logits per decoded row: the rows of the output projection.
  std::size_t output_size() const { return w_.projection.out; }

  // The encoder output, one row per id, after the final layer norm.
  Result<Matrix> encode(std::span<const std::size_t> ids) const;

  // A decoding of `beams` rows over `memory` (an encode() result) with room for `max_steps`
  // positions.
  DecoderState start_decoding(const Matrix& memory, std::size_t beams, std::size_t max_steps) const;

  // Feeds tokens[b] to beam b at position state.steps() and writes the raw logits, one row per
  // beam, into `logits`.
  Status decode_step(DecoderState& state, std::span<const std::size_t> tokens, Matrix& logits) const;

  // Beam b goes on from what beam origins[b] has seen; the beam count becomes origins.size()
  // (one row grows into a beam this way). Every origin must be below state.beams().
  void reorder_beams(DecoderState& state, std::span<const std::size_t> origins) const;

 private:
  TransformerWeights w_;
  float epsilon_;
};

}  // namespace kivo::nllb
