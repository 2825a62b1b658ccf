// Our llama.cpp headers against the prebuilt runtime they are linked with (built twice: the
// CPU runtime, and the Vulkan one with KIVO_RUNTIME_GPU defined to its name): the runtime is
// the release the headers come from, the parameter structs read back the library's defaults
// (a layout that drifted would read other fields' bytes), the projector library built for the
// runtime gives the defaults the image path relies on, and the backends load from the
// runtime folder the services use.
#include <ggml-backend.h>
#include <gtest/gtest.h>
#include <llama.h>
#include <mtmd-helper.h>
#include <mtmd.h>

#include <cstdlib>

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
#ifdef KIVO_RUNTIME_GPU
  ASSERT_NE(gpu->as_string(), nullptr);
  EXPECT_EQ(*gpu->as_string(), KIVO_RUNTIME_GPU);
#else
  EXPECT_EQ(gpu->as_bool(), std::optional<bool>(false));
#endif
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

TEST(LlamaRuntime, ProjectorDefaults) {
  const mtmd_context_params params = mtmd_context_params_default();
  EXPECT_EQ(params.n_threads, 4);
  ASSERT_NE(params.media_marker, nullptr);
  EXPECT_EQ(std::string(params.media_marker), "<__media__>");
  EXPECT_EQ(std::string(mtmd_default_marker()), "<__media__>");
  EXPECT_EQ(params.image_marker, nullptr);
  // GPU use is on by default: the CPU tier turns it off.
  EXPECT_TRUE(params.use_gpu);
  EXPECT_EQ(params.device, nullptr);
  EXPECT_TRUE(params.warmup);
  EXPECT_EQ(params.flash_attn_type, LLAMA_FLASH_ATTN_TYPE_AUTO);
  EXPECT_EQ(params.image_min_tokens, -1);
  EXPECT_EQ(params.image_max_tokens, -1);
  EXPECT_EQ(params.batch_max_tokens, 1024);
  EXPECT_EQ(params.progress_callback, nullptr);
  EXPECT_EQ(params.progress_callback_user_data, nullptr);
  // Video is built out: the bitmap helper has no video options to run.
  EXPECT_FALSE(mtmd_helper_support_video(nullptr));
}

TEST(LlamaRuntime, TheProjectorEntryPointsTheImagePathCalls) {
  // Taken by address: each must resolve against the library built for this runtime.
  const void* entries[] = {
      reinterpret_cast<const void*>(&mtmd_init_from_file),       reinterpret_cast<const void*>(&mtmd_free),
      reinterpret_cast<const void*>(&mtmd_support_vision),       reinterpret_cast<const void*>(&mtmd_input_chunks_init),
      reinterpret_cast<const void*>(&mtmd_input_chunks_free),    reinterpret_cast<const void*>(&mtmd_tokenize),
      reinterpret_cast<const void*>(&mtmd_bitmap_free),          reinterpret_cast<const void*>(&mtmd_helper_eval_chunks),
      reinterpret_cast<const void*>(&mtmd_helper_bitmap_init_from_buf),
      reinterpret_cast<const void*>(&mtmd_helper_init_opt_default),
      reinterpret_cast<const void*>(&mtmd_helper_video_free),    reinterpret_cast<const void*>(&mtmd_helper_log_set),
  };
  for (const void* entry : entries) EXPECT_NE(entry, nullptr);
  // A buffer that is no image gives the wrapper with no bitmap.
  const unsigned char not_an_image[] = "hello world";
  const mtmd_helper_bitmap_wrapper wrapped =
      mtmd_helper_bitmap_init_from_buf(nullptr, not_an_image, sizeof not_an_image, false, mtmd_helper_init_opt_default());
  EXPECT_EQ(wrapped.bitmap, nullptr);
  EXPECT_EQ(wrapped.video_ctx, nullptr);
}

TEST(LlamaRuntime, CpuBackendLoadsFromTheRuntimeFolder) {
#ifdef KIVO_RUNTIME_GPU
  // The Vulkan backend offers the CPU-backed lavapipe device only when it is named.
  ASSERT_EQ(::setenv("GGML_VK_VISIBLE_DEVICES", "0", 1), 0);
#endif
  ggml_backend_load_all_from_path(KIVO_LLAMA_RUNTIME_DIR);
  bool cpu = false;
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_CPU) cpu = true;
  }
  EXPECT_TRUE(cpu);
#ifdef KIVO_RUNTIME_GPU
  ggml_backend_reg_t vulkan = ggml_backend_reg_by_name("Vulkan");
  ASSERT_NE(vulkan, nullptr);
  EXPECT_GE(ggml_backend_reg_dev_count(vulkan), 1u);
#endif
}

}  // namespace
