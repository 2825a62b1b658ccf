// Both programs started as kivo-triage starts them, with the tiny projector beside the tiny
// model: the CPU program answers images through the projector library, a projector that is
// no GGUF file leaves it text-only, and the accelerated program runs on the Vulkan runtime.
// The Vulkan device here is the CPU-backed lavapipe, which the runtime only offers when
// GGML_VK_VISIBLE_DEVICES names it: that is set for the accelerated program alone, and it is
// slow, so it has one smoke test.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bin/support/tiny_png.hpp"
#include "bin/support/tiny_projector.hpp"
#include "inference_process.hpp"

namespace kivo::inference {
namespace {

using namespace kivo::inference::test;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& seen : lines_of(text)) {
    if (seen == line) return true;
  }
  return false;
}

void add_projector(InferenceProcess& service) {
  Status written = testing::write_tiny_projector(service.models() / "mmproj-tiny.gguf");
  ASSERT_TRUE(written) << written.error();
}

std::string image_body() {
  return R"({"prompt":"x","temperature":0,"image_b64":"data:image/png;base64,)" + testing::base64(testing::tiny_png()) +
         R"("})";
}

constexpr const char* kImageAnswer =
    R"({"model":"tiny-medgemma-test.gguf","text":" ok","tokens_generated":1,"vision":true})";

TEST(KivoInferenceVision, TheCpuProgramAnswersAnImage) {
  InferenceProcess service;
  add_projector(service);
  service.start();
  ASSERT_TRUE(service.ready()) << service.err();
  const std::string err = service.err();
  EXPECT_TRUE(has_line(err, "[kivo-inference] Loading vision mmproj: " + (service.models() / "mmproj-tiny.gguf").string()))
      << err;
  EXPECT_TRUE(has_line(err, "[kivo-inference] Vision loaded (supports_vision=true)")) << err;

  const auto health = send(service.port(), bhttp::verb::get, "/health", std::nullopt);
  EXPECT_EQ(health.body,
            R"({"accelerated":false,"busy":false,"model":"tiny-medgemma-test.gguf","performance_tier":"low",)"
            R"("ready":true,"service":"kivo_inference","vision":true})");

  const auto complete = post_json(service.port(), "/inference/complete", image_body());
  EXPECT_EQ(complete.status, 200u);
  EXPECT_EQ(complete.body, kImageAnswer);

  const auto refused = post_json(service.port(), "/inference/complete", R"({"prompt":"x","image_b64":"data:abc"})");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.body, R"({"error":"Base64 decode error: Invalid symbol 58, offset 4.","text":""})");

  const auto stream = post_json(service.port(), "/inference/stream", image_body(), {{"x-request-id", "v1"}});
  EXPECT_EQ(stream.status, 200u);
  EXPECT_EQ(stream.body,
            "data: {\"request_id\":\"v1\",\"seq\":1,\"token\":\" ok\"}\n\n"
            "data: {\"done\":true,\"model\":\"tiny-medgemma-test.gguf\",\"request_id\":\"v1\"}\n\n");
}

TEST(KivoInferenceVision, AProjectorThatIsNoGgufLeavesTheServiceTextOnly) {
  InferenceProcess service;
  service.add_model_file("mmproj-broken.gguf", "not a projector");
  service.start();
  ASSERT_TRUE(service.ready()) << service.err();
  bool failed_line = false;
  for (const std::string& line : lines_of(service.err())) {
    if (line.starts_with("[kivo-inference] Vision mmproj failed (text-only mode): ")) failed_line = true;
  }
  EXPECT_TRUE(failed_line) << service.err();
  const auto health = send(service.port(), bhttp::verb::get, "/health", std::nullopt);
  EXPECT_NE(health.body.find(R"("vision":false)"), std::string::npos) << health.body;
  const auto complete = post_json(service.port(), "/inference/complete", image_body());
  EXPECT_EQ(complete.status, 500u);
  EXPECT_EQ(complete.body,
            R"({"error":"Image inference was requested, but the vision model did not pass startup warmup"})");
}

TEST(KivoInferenceGpu, OnLavapipeInTheHighTierWithVision) {
  InferenceProcess service;
  service.use_program(KIVO_INFERENCE_GPU_PATH);
  service.set_env("KIVO_PERFORMANCE_TIER", "high");
  service.set_env("GGML_VK_VISIBLE_DEVICES", "0");
  add_projector(service);
  service.start();
  ASSERT_TRUE(service.ready()) << service.err();
  const std::vector<std::string> lines = lines_of(service.err());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("[kivo-inference] Runtime plan: tier=High, logical_cpus=")) << lines.front();
  EXPECT_TRUE(lines.front().ends_with(", context=8192")) << lines.front();
  EXPECT_TRUE(has_line(service.err(), "[kivo-inference] Warmup: prompt_tokens=383, physical_batch=1024, context=8192"))
      << service.err();
  EXPECT_TRUE(has_line(service.err(), "[kivo-inference] Vision loaded (supports_vision=true)")) << service.err();

  const auto health = send(service.port(), bhttp::verb::get, "/health", std::nullopt);
  EXPECT_EQ(health.body,
            R"({"accelerated":true,"busy":false,"model":"tiny-medgemma-test.gguf","performance_tier":"high",)"
            R"("ready":true,"service":"kivo_inference","vision":true})");
  // An image answer on this device is left to the CPU program's test above: lavapipe builds
  // its pipelines for the projector at the first image, which takes minutes on a loaded
  // machine.
}

}  // namespace
}  // namespace kivo::inference
