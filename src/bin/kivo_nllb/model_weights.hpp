// The weights of a pre-norm encoder-decoder transformer with ReLU feed-forward layers, bound by
// name from a read model.bin and checked before any translation runs: every variable the forward
// pass reads must be there, stored as float32, with the shape the model's width implies. Any
// other stored type, a missing variable, a wrong shape or a feature this engine does not compute
// (post-norm, another activation, relative or rotary positions, ALiBi, ...) is an error text.
//
// The pointers point into the ModelFile's buffers, which the weights own, so they stay valid for
// the weights' lifetime; moving the weights keeps them valid. Read-only after binding: any
// number of threads may read one instance.
#pragma once

#include <cstddef>
#include <vector>

#include "bin/kivo_nllb/model_file.hpp"
#include "platform/result.hpp"

namespace kivo::nllb {

// y = x * weight^T + bias, weight stored [out, in] row-major; bias may be absent (nullptr).
struct Linear {
  const float* weight = nullptr;
  const float* bias = nullptr;
  std::size_t out = 0;
  std::size_t in = 0;
};

struct LayerNorm {
  const float* gamma = nullptr;
  const float* beta = nullptr;
};

struct Embeddings {
  const float* table = nullptr;  // [rows, width]
  std::size_t rows = 0;
  float scale = 1.0F;
  const float* positions = nullptr;  // [position_rows, width], row p added at position p
  std::size_t position_rows = 0;
};

struct EncoderLayer {
  LayerNorm self_norm;
  Linear self_qkv;  // [3 * width, width]: query, key and value rows in that order
  Linear self_out;
  LayerNorm ffn_norm;
  Linear ffn_in;
  Linear ffn_out;
};

struct DecoderLayer {
  LayerNorm self_norm;
  Linear self_qkv;
  Linear self_out;
  LayerNorm cross_norm;
  Linear cross_query;
  Linear cross_kv;  // [2 * width, width]: key rows, then value rows, applied to the encoder output
  Linear cross_out;
  LayerNorm ffn_norm;
  Linear ffn_in;
  Linear ffn_out;
};

struct TransformerWeights {
  std::size_t width = 0;
  std::size_t encoder_heads = 0;
  std::size_t decoder_heads = 0;
  Embeddings encoder_embeddings;
  std::vector<EncoderLayer> encoder_layers;
  LayerNorm encoder_norm;
  Embeddings decoder_embeddings;
  std::vector<DecoderLayer> decoder_layers;
  LayerNorm decoder_norm;
  Linear projection;  // [vocabulary rows, width], bias optional

  ModelFile file;  // owns every buffer the pointers above point into
};

// Errors name the variable, e.g. "missing variable decoder/layer_1/ffn/linear_0/bias" or
// "decoder/embeddings/weight is stored as int8; only float32 weights are read".
Result<TransformerWeights> bind_transformer_weights(ModelFile file);

}  // namespace kivo::nllb
