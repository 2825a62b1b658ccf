// What the language-model service does for each generated token outside llama_decode, step by
// step, each beside the way it was done before or the runtime's own call, so the figures are
// ratios (llama-bench does none of it: it decodes and draws nothing):
//  - the greedy draw over a vocabulary of 32,000 (the benchmark model's) and 262,144 logits:
//    the runtime's sampling call (every logit copied into a fresh candidate array, then its
//    greedy sampler) beside first_highest_logit on the logits in place;
//  - the temperature chain (top-k 40, top-p 0.95, temperature 0.7, draw) over the same sizes,
//    candidates refilled into the chain's kept array as the runtime's call does;
//  - the repetition rule on an answer of 128, 512 and 2,048 pieces;
//  - one piece from its bytes to its server-sent event (UTF-8 streaming, the event document
//    and its framing).
// No model: the logits are a fixed pseudo-random sequence. Run it pinned to one processor
// (taskset -c N) for steady figures.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <llama.h>

#include "bench_random.hpp"
#include "bin/inference/http/event_documents.hpp"
#include "bin/inference/http/sse_stream.hpp"
#include "bin/inference/sampler.hpp"
#include "bin/inference/stop_rules.hpp"
#include "bin/inference/utf8_stream.hpp"

namespace {

using namespace kivo::inference;

std::vector<float> logits_of(std::size_t n) {
  kivo::bench::Lcg random(64);
  std::vector<float> logits(n);
  for (float& logit : logits) logit = static_cast<float>(random.unit() * 20.0 - 10.0);
  return logits;
}

// The runtime's sampling call for a lone sampler: a candidate array made for the call.
void BM_GreedyThroughCandidates(benchmark::State& state) {
  const std::vector<float> logits = logits_of(static_cast<std::size_t>(state.range(0)));
  SamplerPtr greedy(llama_sampler_init_greedy());
  for (auto _ : state) {
    std::vector<llama_token_data> candidates(logits.size());
    for (std::size_t i = 0; i < logits.size(); ++i) {
      candidates[i] = llama_token_data{static_cast<llama_token>(i), logits[i], 0.0f};
    }
    llama_token_data_array array{candidates.data(), candidates.size(), -1, false};
    llama_sampler_apply(greedy.get(), &array);
    benchmark::DoNotOptimize(array.selected);
  }
}
BENCHMARK(BM_GreedyThroughCandidates)->Arg(32000)->Arg(262144);

void BM_GreedyInPlace(benchmark::State& state) {
  const std::vector<float> logits = logits_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(first_highest_logit(logits));
}
BENCHMARK(BM_GreedyInPlace)->Arg(32000)->Arg(262144);

// The chain keeps its candidate array between calls; the runtime's call refills it.
void BM_TemperatureChain(benchmark::State& state) {
  const std::vector<float> logits = logits_of(static_cast<std::size_t>(state.range(0)));
  ScopedSamplerSeed seed(7);
  SamplerPtr chain = build_sampler(0.7f);
  std::vector<llama_token_data> candidates(logits.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < logits.size(); ++i) {
      candidates[i] = llama_token_data{static_cast<llama_token>(i), logits[i], 0.0f};
    }
    llama_token_data_array array{candidates.data(), candidates.size(), -1, false};
    llama_sampler_apply(chain.get(), &array);
    benchmark::DoNotOptimize(array.selected);
  }
}
BENCHMARK(BM_TemperatureChain)->Arg(32000)->Arg(262144);

// An answer of ordinary words that never repeats 20 in a row, so the rule reads all of it.
std::string answer_of(int pieces) {
  static const char* const kWords[] = {" airway",   " breathing", " circulation", " disability", " exposure",
                                       " history",  " scene",     " hazards",     " the",        " and",
                                       " patient",  " pulse",     " rate",        " of",         " is"};
  kivo::bench::Lcg random(3);
  std::string text;
  for (int i = 0; i < pieces; ++i) text += kWords[random.below(15)];
  return text;
}

void BM_RepetitionRule(benchmark::State& state) {
  const std::string answer = answer_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(repetition_detected(answer));
}
BENCHMARK(BM_RepetitionRule)->Arg(128)->Arg(512)->Arg(2048);

void BM_PieceToEvent(benchmark::State& state) {
  Utf8StreamDecoder decoder;
  std::uint32_t seq = 0;
  for (auto _ : state) {
    auto text = decoder.push(" circulation");
    std::string event = sse_event(event_document(StreamToken{std::move(*text), ++seq}, "bench-1", "medgemma"));
    benchmark::DoNotOptimize(event.data());
  }
}
BENCHMARK(BM_PieceToEvent);

}  // namespace

BENCHMARK_MAIN();
