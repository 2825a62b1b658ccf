// The sampler of one generation, chosen by the requested temperature: a lone greedy sampler
// at 0.01 and below, otherwise the chain top-k 40, top-p 0.95 (at least 1 kept), temperature,
// and a draw seeded afresh for every sampler. Worker thread; the sampler is never shared.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <llama.h>

namespace kivo::inference {

struct SamplerChoice {
  bool greedy;
  float temperature;  // the chain's temperature (unused for greedy)
  friend bool operator==(const SamplerChoice&, const SamplerChoice&) = default;
};

// NaN or infinite: the chain at 0.7; below 0: 0; above 2.0: 2.0; then at most 0.01f: greedy.
SamplerChoice choose_sampler(float requested);

struct SamplerFree {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerFree>;

SamplerPtr build_sampler(float temperature);

// The token of the first highest logit (0 for none): the runtime's greedy choice.
llama_token first_highest_logit(std::span<const float> logits);

// The sampler of one generation, drawing each token from one output's logits. Greedy reads
// the logits where the runtime left them and takes the first highest, the token the
// runtime's greedy sampler picks, without first copying the whole vocabulary into candidates
// as the runtime's sampling call does for every token; the chain is the runtime's own.
class TokenSampler {
 public:
  explicit TokenSampler(float temperature);
  // `index` as llama_get_logits_ith takes it (-1: the last output).
  llama_token sample(llama_context* context, std::int32_t index);

 private:
  bool greedy_;
  SamplerPtr sampler_;
};

// Test seam: while alive, every sampler built draws with `seed` instead of a fresh one, so a
// run at a temperature gives one answer. Not nested.
class ScopedSamplerSeed {
 public:
  explicit ScopedSamplerSeed(std::uint32_t seed);
  ~ScopedSamplerSeed();
  ScopedSamplerSeed(const ScopedSamplerSeed&) = delete;
  ScopedSamplerSeed& operator=(const ScopedSamplerSeed&) = delete;
};

}  // namespace kivo::inference
