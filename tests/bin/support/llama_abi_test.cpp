// Our llama.cpp headers against the prebuilt runtime they are linked with: the runtime is the
// release the headers come from, the parameter structs read back the library's defaults (a
// layout that drifted would read other fields' bytes), and the CPU backends load from the
// runtime folder the services use.
#include <ggml-backend.h>
#include <gtest/gtest.h>
#include <llama.h>

#include <filesystem>
#include <string>

#include "json/json_parse.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

TEST(LlamaRuntime, BuildMetadataNamesTheRelease) {
  const std::string text = kivo::testing::slurp(fs::path(KIVO_LLAMA_RUNTIME_DIR) / "_nlcBuildMetadata.json");
  ASSERT_FALSE(text.empty());
  const auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  const json::Value* options = parsed->as_object() ? parsed->as_object()->find("buildOptions") : nullptr;
  ASSERT_NE(options, nullptr);
  ASSERT_TRUE(options->as_object());
  const json::Value* llama = options->as_object()->find("llamaCpp");
  ASSERT_NE(llama, nullptr);
  ASSERT_TRUE(llama->as_object());
  const json::Value* release = llama->as_object()->find("release");
  ASSERT_NE(release, nullptr);
  ASSERT_NE(release->as_string(), nullptr);
  EXPECT_EQ(*release->as_string(), "v0.4.0");
  const json::Value* gpu = options->as_object()->find("gpu");
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(gpu->as_bool(), std::optional<bool>(false));
}

TEST(LlamaRuntime, DefaultModelParameters) {
  const llama_model_params params = llama_model_default_params();
  EXPECT_EQ(params.n_gpu_layers, -1);
  // Fields before and after it: a struct that drifted shows as wrong values at its tail.
  EXPECT_EQ(params.devices, nullptr);
  EXPECT_EQ(params.split_mode, LLAMA_SPLIT_MODE_LAYER);
  EXPECT_EQ(params.load_mode, LLAMA_LOAD_MODE_AUTO);
  EXPECT_EQ(params.main_gpu, 0);
  EXPECT_FALSE(params.vocab_only);
  EXPECT_TRUE(params.use_extra_bufts);
  EXPECT_FALSE(params.no_alloc);
  EXPECT_FALSE(params.load_mtp);
}

TEST(LlamaRuntime, DefaultContextParameters) {
  const llama_context_params params = llama_context_default_params();
  EXPECT_EQ(params.n_batch, 2048u);
  EXPECT_EQ(params.n_ubatch, 512u);
  EXPECT_EQ(params.n_seq_max, 1u);
  EXPECT_EQ(params.flash_attn_type, LLAMA_FLASH_ATTN_TYPE_AUTO);
  EXPECT_EQ(std::string(llama_flash_attn_type_name(params.flash_attn_type)), "auto");
  EXPECT_EQ(params.n_ctx, 512u);
  EXPECT_EQ(params.type_k, GGML_TYPE_F16);
  EXPECT_EQ(params.type_v, GGML_TYPE_F16);
  EXPECT_EQ(params.abort_callback, nullptr);
  EXPECT_TRUE(params.no_perf);
  EXPECT_TRUE(params.swa_full);
  EXPECT_FALSE(params.kv_unified);
  EXPECT_EQ(params.samplers, nullptr);
  EXPECT_EQ(params.n_samplers, 0u);
  EXPECT_EQ(params.ctx_other, nullptr);
}

TEST(LlamaRuntime, CpuBackendLoadsFromTheRuntimeFolder) {
  ggml_backend_load_all_from_path(KIVO_LLAMA_RUNTIME_DIR);
  bool cpu = false;
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_CPU) cpu = true;
  }
  EXPECT_TRUE(cpu);
}

}  // namespace
