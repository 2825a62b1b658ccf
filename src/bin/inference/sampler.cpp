#include "bin/inference/sampler.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "platform/random.hpp"

namespace kivo::inference {
namespace {

// Above 32 bits: no seed is forced.
constexpr std::uint64_t kNoForcedSeed = std::uint64_t{1} << 32;
std::atomic<std::uint64_t> g_forced_seed{kNoForcedSeed};

// Equal requests must give different answers; the seed needs no secrecy, so a failed draw
// falls back to the clock.
std::uint32_t fresh_seed() {
  if (const std::uint64_t forced = g_forced_seed.load(); forced != kNoForcedSeed) {
    return static_cast<std::uint32_t>(forced);
  }
  std::array<std::uint8_t, 4> bytes{};
  if (platform::random_bytes(bytes)) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  }
  return static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

ScopedSamplerSeed::ScopedSamplerSeed(std::uint32_t seed) { g_forced_seed.store(seed); }
ScopedSamplerSeed::~ScopedSamplerSeed() { g_forced_seed.store(kNoForcedSeed); }

SamplerChoice choose_sampler(float requested) {
  if (!std::isfinite(requested)) return SamplerChoice{false, 0.7f};
  float t = requested;
  if (t < 0.0f) t = 0.0f;
  if (t > 2.0f) t = 2.0f;
  if (t <= 0.01f) return SamplerChoice{true, t};
  return SamplerChoice{false, t};
}

SamplerPtr build_sampler(float temperature) {
  const SamplerChoice choice = choose_sampler(temperature);
  if (choice.greedy) return SamplerPtr(llama_sampler_init_greedy());
  SamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(40));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(0.95f, 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(choice.temperature));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(fresh_seed()));
  return chain;
}

llama_token first_highest_logit(std::span<const float> logits) {
  // Strictly greater: ties keep the lowest token id, as the runtime's greedy sampler does (and
  // a NaN is never taken, nor left once it is the first).
  if (logits.empty()) return 0;
  std::size_t best = 0;
  float highest = logits[0];
  for (std::size_t i = 1; i < logits.size(); ++i) {
    if (logits[i] > highest) {
      best = i;
      highest = logits[i];
    }
  }
  return static_cast<llama_token>(best);
}

TokenSampler::TokenSampler(float temperature)
    : greedy_(choose_sampler(temperature).greedy), sampler_(build_sampler(temperature)) {}

llama_token TokenSampler::sample(llama_context* context, std::int32_t index) {
  if (greedy_) {
    const float* logits = llama_get_logits_ith(context, index);
    const std::int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(llama_get_model(context)));
    // The greedy sampler keeps no state, so nothing is accepted.
    if (logits != nullptr && n_vocab > 0) return first_highest_logit({logits, static_cast<std::size_t>(n_vocab)});
  }
  return llama_sampler_sample(sampler_.get(), context, index);
}

}  // namespace kivo::inference
