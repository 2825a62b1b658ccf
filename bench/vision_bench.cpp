// What an image request adds before the model runs: the base64 of a data URL decoded, the
// bitmap built from the encoded file (the library decodes it) and the media prompt tokenized
// with it (the library resizes it to the projector's input), on the tiny projector. Beside it,
// in the same run, the text path's own preparation: tokenizing the same prompt without the
// image. The bar: the image preparation under 5 ms for a 512 px JPEG, as the front end sends.
// Evaluation and the token loop are the model's time and are not part of either figure.
//
//   kivo_bench_vision <image.jpg> [benchmark options]    (bench/vision_bench.sh makes the JPEG)
//   kivo_bench_vision model <folder>                     the tiny model (an answer that runs to
//                                                        its token limit) and projector, for
//                                                        the programs' tokens/s in the script
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <ggml-backend.h>
#include <llama.h>
#include <mtmd-helper.h>
#include <mtmd.h>
#include <openssl/evp.h>

#include "bin/inference/llama_calls.hpp"
#include "bin/inference/prompt_format.hpp"
#include "bin/inference/vision.hpp"
#include "bin/support/tiny_gguf.hpp"
#include "bin/support/tiny_projector.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

const testing::TinyModelScript kEndless{{{"\n", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "▁hello"}}};

struct Loaded {
  llama_model* model = nullptr;
  mtmd_context* vision = nullptr;
  std::string data_url;
  std::string prompt = inference::image_turn_prompt("", "Describe the wound.");
};

Loaded& loaded() {
  static Loaded state;
  return state;
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void BM_ImagePreparation(benchmark::State& state) {
  Loaded& s = loaded();
  for (auto _ : state) {
    auto bytes = inference::decode_image_base64(inference::image_base64_text(s.data_url));
    if (!bytes) {
      state.SkipWithError(bytes.error().c_str());
      return;
    }
    mtmd_helper_bitmap_wrapper bitmap = mtmd_helper_bitmap_init_from_buf(
        s.vision, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), false,
        mtmd_helper_init_opt_default());
    if (bitmap.bitmap == nullptr) {
      state.SkipWithError("the image did not decode");
      return;
    }
    mtmd_input_chunks* chunks = mtmd_input_chunks_init();
    const mtmd_input_text text{s.prompt.c_str(), s.prompt.size(), true, true};
    const mtmd_bitmap* bitmaps[] = {bitmap.bitmap};
    const std::int32_t code = mtmd_tokenize(s.vision, chunks, &text, bitmaps, 1);
    benchmark::DoNotOptimize(mtmd_input_chunks_size(chunks));
    mtmd_input_chunks_free(chunks);
    mtmd_bitmap_free(bitmap.bitmap);
    if (code != 0) {
      state.SkipWithError("tokenize failed");
      return;
    }
  }
}
BENCHMARK(BM_ImagePreparation)->Unit(benchmark::kMillisecond);

void BM_TextPromptTokenize(benchmark::State& state) {
  Loaded& s = loaded();
  const std::string prompt = inference::turn_prompt("", "Describe the wound.");
  const llama_vocab* vocab = llama_model_get_vocab(s.model);
  for (auto _ : state) {
    auto tokens = inference::tokenize_text(vocab, prompt);
    benchmark::DoNotOptimize(tokens);
  }
}
BENCHMARK(BM_TextPromptTokenize)->Unit(benchmark::kMillisecond);

int write_models(const fs::path& folder) {
  fs::create_directories(folder);
  if (Status model = testing::write_tiny_model(folder / "tiny-medgemma-bench.gguf", kEndless); !model) {
    std::fprintf(stderr, "%s\n", model.error().c_str());
    return 2;
  }
  if (Status projector = testing::write_tiny_projector(folder / "mmproj-tiny-bench.gguf"); !projector) {
    std::fprintf(stderr, "%s\n", projector.error().c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "model") return write_models(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: kivo_bench_vision <image.jpg> [benchmark options] | model <folder>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (image.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  inference::install_runtime_log_sink();
  ggml_backend_load_all_from_path(KIVO_LLAMA_RUNTIME_DIR);
  llama_backend_init();
  const fs::path folder = fs::temp_directory_path() / "kivo-vision-bench";
  if (write_models(folder) != 0) return 2;
  Loaded& s = loaded();
  s.model = llama_model_load_from_file((folder / "tiny-medgemma-bench.gguf").c_str(), llama_model_default_params());
  mtmd_context_params params = mtmd_context_params_default();
  params.use_gpu = false;
  if (s.model != nullptr) s.vision = mtmd_init_from_file((folder / "mmproj-tiny-bench.gguf").c_str(), s.model, params);
  if (s.vision == nullptr) {
    std::fprintf(stderr, "the tiny model or projector did not load\n");
    return 2;
  }
  s.data_url = "data:image/jpeg;base64," + base64(image);
  std::printf("image: %zu bytes, data URL %zu bytes\n", image.size(), s.data_url.size());

  int bench_argc = argc - 1;
  argv[1] = argv[0];
  benchmark::Initialize(&bench_argc, argv + 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  mtmd_free(s.vision);
  llama_model_free(s.model);
  fs::remove_all(folder);
  return 0;
}
