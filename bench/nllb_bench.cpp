// The translation engine on a random model of the translation pack's shape (12 + 12 layers,
// width 1024, 16 heads, feed-forward width 4096, vocabulary 256,206, float32, tied embeddings),
// written to a temporary folder at start and removed at the end (about 2.5 GB of disk).
//
// Goal: one beam-2 decoding step (both beams through every decoder layer and the output
// projection, then the caches reordered) within 1.5 times one read, in the same run and on the
// engine's threads, of every weight a step reads (the decoder's layers without the
// cross-attention keys and values, which are computed once per input, and the projection):
// decoding is bound by that read. Sentence30 translates a 30-token source to 30 tokens (beam 2,
// the output held to 31 tokens with the language code, since a random model rarely stops).
// After the run the resident memory is reported beside the size of model.bin (goal: at most 1.2
// times).
//
// The folder is $KIVO_BENCH_DIR when set, else a fresh one under the temporary folder.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_random.hpp"
#include "bin/kivo_nllb/matmul.hpp"
#include "bin/kivo_nllb/translation_model.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::nllb::DecoderState;
using kivo::nllb::DecodingOptions;
using kivo::nllb::Linear;
using kivo::nllb::Matrix;
using kivo::nllb::TranslationModel;

constexpr std::uint32_t kWidth = 1024;
constexpr std::uint32_t kFfn = 4096;
constexpr std::uint32_t kLayers = 12;
constexpr std::uint32_t kVocabulary = 256206;
constexpr std::uint32_t kPositions = 1024;
constexpr std::size_t kSourceTokens = 30;

// ---- writing the random model

struct Planned {
  std::vector<std::uint32_t> shape;
  std::uint8_t dtype = 0;
  float fill = 0;      // for float32: a constant when spread is 0
  float spread = 0;    // for float32: uniform in [-spread, spread]
  std::int64_t integer = 0;
};

std::map<std::string, Planned> planned_variables() {
  std::map<std::string, Planned> v;
  const float w = 0.03F;
  auto linear = [&](const std::string& p, std::uint32_t out, std::uint32_t in) {
    v[p + "/weight"] = Planned{{out, in}, 0, 0, w};
    v[p + "/bias"] = Planned{{out}, 0, 0, 0.01F};
  };
  auto norm = [&](const std::string& p) {
    v[p + "/gamma"] = Planned{{kWidth}, 0, 1.0F, 0};
    v[p + "/beta"] = Planned{{kWidth}, 0, 0, 0.01F};
  };
  v["decoder/embeddings/weight"] = Planned{{kVocabulary, kWidth}, 0, 0, 0.05F};
  v["decoder/position_encodings/encodings"] = Planned{{kPositions, kWidth}, 0, 0, 1.0F};
  for (const std::string side : {"encoder", "decoder"}) {
    v[side + "/num_heads"] = Planned{{}, 2, 0, 0, 16};
    v[side + "/pre_norm"] = Planned{{}, 1, 0, 0, 1};
    v[side + "/activation"] = Planned{{}, 1, 0, 0, 0};
    v[side + "/scale_embeddings"] = Planned{{}, 0, 32.0F, 0};
    norm(side + "/layer_norm");
    for (std::uint32_t l = 0; l < kLayers; ++l) {
      const std::string p = fmt::format("{}/layer_{}", side, l);
      norm(p + "/self_attention/layer_norm");
      linear(p + "/self_attention/linear_0", 3 * kWidth, kWidth);
      linear(p + "/self_attention/linear_1", kWidth, kWidth);
      if (side == "decoder") {
        norm(p + "/attention/layer_norm");
        linear(p + "/attention/linear_0", kWidth, kWidth);
        linear(p + "/attention/linear_1", 2 * kWidth, kWidth);
        linear(p + "/attention/linear_2", kWidth, kWidth);
      }
      norm(p + "/ffn/layer_norm");
      linear(p + "/ffn/linear_0", kFfn, kWidth);
      linear(p + "/ffn/linear_1", kWidth, kFfn);
    }
  }
  return v;
}

void put_string(std::FILE* f, const std::string& s) {
  const auto n = static_cast<std::uint16_t>(s.size() + 1);
  std::fwrite(&n, 2, 1, f);
  std::fwrite(s.c_str(), 1, s.size() + 1, f);
}

void put_u32(std::FILE* f, std::uint32_t v) { std::fwrite(&v, 4, 1, f); }

void write_model_bin(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  const auto planned = planned_variables();
  put_u32(f, 6);
  put_string(f, "TransformerSpec");
  put_u32(f, 7);
  put_u32(f, static_cast<std::uint32_t>(planned.size()));
  kivo::bench::Lcg random(20240611);
  std::vector<float> chunk(1 << 20);
  for (const auto& [name, s] : planned) {
    put_string(f, name);
    const auto rank = static_cast<std::uint8_t>(s.shape.size());
    std::fwrite(&rank, 1, 1, f);
    std::uint64_t count = 1;
    for (std::uint32_t d : s.shape) {
      put_u32(f, d);
      count *= d;
    }
    std::fwrite(&s.dtype, 1, 1, f);
    if (s.dtype == 1 || s.dtype == 2) {
      const std::size_t size = s.dtype == 1 ? 1 : 2;
      put_u32(f, static_cast<std::uint32_t>(size));
      const auto v16 = static_cast<std::int16_t>(s.integer);
      const auto v8 = static_cast<std::int8_t>(s.integer);
      std::fwrite(size == 1 ? static_cast<const void*>(&v8) : static_cast<const void*>(&v16), size, 1, f);
      continue;
    }
    put_u32(f, static_cast<std::uint32_t>(count * 4));
    for (std::uint64_t done = 0; done < count;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), count - done));
      for (std::size_t i = 0; i < n; ++i) {
        chunk[i] = s.spread == 0 ? s.fill : s.spread * static_cast<float>(static_cast<double>(random.next() % 2000001) / 1e6 - 1.0);
      }
      std::fwrite(chunk.data(), 4, n, f);
      done += n;
    }
  }
  const std::vector<std::pair<std::string, std::string>> aliases = {
      {"decoder/projection/weight", "decoder/embeddings/weight"},
      {"encoder/embeddings_0/weight", "decoder/embeddings/weight"},
      {"encoder/position_encodings/encodings", "decoder/position_encodings/encodings"},
  };
  put_u32(f, static_cast<std::uint32_t>(aliases.size()));
  for (const auto& [alias, target] : aliases) {
    put_string(f, alias);
    put_string(f, target);
  }
  if (std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void write_text_files(const fs::path& folder) {
  std::ofstream(folder / "config.json")
      << R"({"add_source_bos": false, "add_source_eos": false, "bos_token": "<s>", "decoder_start_token": "</s>",)"
      << R"( "eos_token": "</s>", "layer_norm_epsilon": null, "unk_token": "<unk>"})";
  std::ofstream vocabulary(folder / "shared_vocabulary.json");
  vocabulary << R"(["<s>", "<pad>", "</s>", "<unk>")";
  for (std::uint32_t i = 4; i < kVocabulary; ++i) vocabulary << ", \"t" << i << '"';
  vocabulary << "]";
}

// ---- the run

struct Run {
  fs::path folder;
  bool remove_folder = false;
  std::unique_ptr<TranslationModel> model;
  std::unique_ptr<Matrix> memory;
  std::vector<std::string> source;
  std::vector<const Linear*> step_weights;
  double weight_read_seconds = 0;
  double beam_step_seconds = 0;
  std::vector<double> paired_ratios;  // each step over the read just before it
  std::size_t sentence_tokens = 0;
};

Run& run() {
  static Run r;
  return r;
}

// The median of step / read over the iterations: each pair is measured within a fraction of a
// second, so a load that comes and goes on the machine weighs on both of a pair alike.
double median_ratio() {
  std::vector<double> ratios = run().paired_ratios;
  if (ratios.empty()) return 0;
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  return n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

long resident_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

typedef float Floats8 __attribute__((vector_size(32)));

// Sums every float of the block, four vectors at a time: only the read counts. Built for AVX2
// where the machine has it, as the engine's kernel is, so that the floor is as fast a read as
// the machine gives.
inline __attribute__((always_inline)) float sum_floats(const float* data, std::size_t n) {
  Floats8 a = {}, b = {}, c = {}, d = {};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    Floats8 x, y, z, w;
    std::memcpy(&x, data + i, 32);
    std::memcpy(&y, data + i + 8, 32);
    std::memcpy(&z, data + i + 16, 32);
    std::memcpy(&w, data + i + 24, 32);
    a += x;
    b += y;
    c += z;
    d += w;
  }
  Floats8 all = a + b + c + d;
  float s = 0;
  for (int k = 0; k < 8; ++k) s += all[k];
  for (; i < n; ++i) s += data[i];
  return s;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) float sum_floats_avx2(const float* data, std::size_t n) { return sum_floats(data, n); }
#endif

float sum_block(const float* data, std::size_t n) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return sum_floats_avx2(data, n);
#endif
  return sum_floats(data, n);
}

double read_step_weights(std::vector<float>& sums) {
  Run& r = run();
  // As many parts per thread as the engine's products have, for the same reason: a thread
  // the system runs late does not hold up the read.
  const std::size_t parts = sums.size();
  const auto start = std::chrono::steady_clock::now();
  for (const Linear* layer : r.step_weights) {
    const std::size_t n = layer->out * layer->in;
    kivo::nllb::parallel_for(parts, [&](std::size_t p) {
      const std::size_t begin = n * p / parts;
      const std::size_t end = n * (p + 1) / parts;
      sums[p] += sum_block(layer->weight + begin, end - begin);
    });
  }
  benchmark::DoNotOptimize(sums.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The two alternate within each iteration, so that a load that comes and goes on the machine
// weighs on both alike; the best of each is kept, and the median of the paired ratios.
void BeamStepBesideWeightRead(benchmark::State& state) {
  Run& r = run();
  const auto& t = r.model->transformer();
  DecoderState decoding = t.start_decoding(*r.memory, 2, kPositions);
  const std::size_t start = r.model->decoder_start_id();
  std::vector<std::size_t> tokens{start, start};
  const std::vector<std::size_t> both_from_first{0, 0};  // the usual case: one beam copied
  std::vector<float> sums(kivo::nllb::compute_threads() * 8);
  Matrix logits;
  for (auto _ : state) {
    const double read = read_step_weights(sums);
    r.weight_read_seconds = r.weight_read_seconds == 0 ? read : std::min(r.weight_read_seconds, read);
    const auto begin = std::chrono::steady_clock::now();
    if (!t.decode_step(decoding, tokens, logits)) {
      state.SkipWithError("decode_step failed");
      return;
    }
    t.reorder_beams(decoding, both_from_first);
    const double step = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    r.beam_step_seconds = r.beam_step_seconds == 0 ? step : std::min(r.beam_step_seconds, step);
    r.paired_ratios.push_back(step / read);
    tokens = {static_cast<std::size_t>(5 + decoding.steps()), static_cast<std::size_t>(7 + decoding.steps())};
  }
  double bytes = 0;
  for (const Linear* layer : r.step_weights) bytes += static_cast<double>(layer->out * layer->in * 4);
  state.counters["weights_GB"] = bytes / 1e9;
  state.counters["read_ms"] = r.weight_read_seconds * 1e3;
  state.counters["step_ms"] = r.beam_step_seconds * 1e3;
  state.counters["step_per_read"] = r.beam_step_seconds / r.weight_read_seconds;
  state.counters["median_pair_ratio"] = median_ratio();
}

void Sentence30(benchmark::State& state) {
  Run& r = run();
  DecodingOptions options;
  options.max_decoding_length = kSourceTokens + 1;
  const std::vector<std::string> prefix{"t256047"};
  for (auto _ : state) {
    auto ids = r.model->translate_ids(r.source, prefix, options);
    if (!ids) {
      state.SkipWithError(ids.error().c_str());
      return;
    }
    r.sentence_tokens = ids->size();
  }
  state.counters["output_tokens"] = static_cast<double>(r.sentence_tokens);
}

BENCHMARK(BeamStepBesideWeightRead)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(Sentence30)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Run& r = run();
  if (const char* dir = std::getenv("KIVO_BENCH_DIR")) {
    r.folder = fs::path(dir) / "nllb-600m-shape";
  } else {
    r.folder = fs::temp_directory_path() / fmt::format("kivo-nllb-bench-{}", ::getpid());
    r.remove_folder = true;
  }
  fs::create_directories(r.folder);
  const fs::path bin = r.folder / "model.bin";
  auto t0 = std::chrono::steady_clock::now();
  if (!fs::exists(bin)) write_model_bin(bin);
  write_text_files(r.folder);
  auto t1 = std::chrono::steady_clock::now();
  const long before_load = resident_kib("VmRSS:");
  auto opened = TranslationModel::open(r.folder);
  auto t2 = std::chrono::steady_clock::now();
  if (!opened) {
    std::fprintf(stderr, "cannot open the model: %s\n", opened.error().c_str());
    return 1;
  }
  r.model = std::make_unique<TranslationModel>(std::move(*opened));
  for (std::size_t i = 0; i < kSourceTokens - 1; ++i) r.source.push_back(fmt::format("t{}", 1000 + 37 * i));
  r.source.emplace_back("</s>");
  auto memory = r.model->transformer().encode(r.model->source_ids(r.source, DecodingOptions{}));
  if (!memory) {
    std::fprintf(stderr, "cannot encode: %s\n", memory.error().c_str());
    return 1;
  }
  r.memory = std::make_unique<Matrix>(std::move(*memory));
  const auto& w = r.model->transformer().weights();
  for (const auto& layer : w.decoder_layers) {
    for (const Linear* l : {&layer.self_qkv, &layer.self_out, &layer.cross_query, &layer.cross_out, &layer.ffn_in, &layer.ffn_out})
      r.step_weights.push_back(l);
  }
  r.step_weights.push_back(&w.projection);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Where a sentence's time goes besides its steps: the encoder and the cross-attention keys
  // and values, once each.
  const auto e0 = std::chrono::steady_clock::now();
  auto encoded = r.model->transformer().encode(r.model->source_ids(r.source, DecodingOptions{}));
  const auto e1 = std::chrono::steady_clock::now();
  if (encoded) (void)r.model->transformer().start_decoding(*encoded, 1, kSourceTokens + 1);
  const auto e2 = std::chrono::steady_clock::now();

  const double file_bytes = static_cast<double>(fs::file_size(bin));
  const long rss = resident_kib("VmRSS:");
  const long peak = resident_kib("VmHWM:");
  std::printf("\nthreads: %zu\n", kivo::nllb::compute_threads());
  std::printf("write model: %.1f s, load: %.1f s (resident before load %.0f MB)\n",
              std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
              static_cast<double>(before_load) / 1024.0);
  std::printf("best weight read %.1f ms, best beam-2 step %.1f ms: step / read = %.2f; median of paired step / read = %.2f"
              " (goal <= 1.5)\n",
              r.weight_read_seconds * 1e3, r.beam_step_seconds * 1e3, r.beam_step_seconds / r.weight_read_seconds, median_ratio());
  std::printf("Sentence30: %zu output tokens; encoder %.1f ms, cross-attention keys and values %.1f ms\n", r.sentence_tokens,
              std::chrono::duration<double, std::milli>(e1 - e0).count(), std::chrono::duration<double, std::milli>(e2 - e1).count());
  std::printf("model.bin %.0f MB, resident %.0f MB (%.3f x), peak %.0f MB (%.3f x) (goal <= 1.2)\n", file_bytes / 1e6,
              static_cast<double>(rss) * 1024 / 1e6, static_cast<double>(rss) * 1024 / file_bytes,
              static_cast<double>(peak) * 1024 / 1e6, static_cast<double>(peak) * 1024 / file_bytes);
  r.model.reset();
  if (r.remove_folder) {
    std::error_code ec;
    fs::remove_all(r.folder, ec);
  }
  return 0;
}
