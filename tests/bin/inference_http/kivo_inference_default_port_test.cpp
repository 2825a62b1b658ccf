// kivo_inference without KIVO_INFERENCE_PORT listens on 127.0.0.1:8000, the port kivo-triage
// passes. (Its own executable: it takes the lock of the fixed ports.)
#include <gtest/gtest.h>

#include "inference_process.hpp"

namespace kivo::inference {
namespace {

using namespace kivo::inference::test;

TEST(KivoInferenceDefaultPort, UnsetItListensOnEightThousand) {
  InferenceProcess service;
  service.start(std::nullopt);
  ASSERT_TRUE(service.ready()) << service.err();
  EXPECT_NE(service.err().find("[kivo-inference] Ready on 127.0.0.1:8000\n"), std::string::npos) << service.err();
  const auto health = send(8000, bhttp::verb::get, "/health", std::nullopt);
  EXPECT_EQ(health.status, 200u);
  EXPECT_NE(health.body.find(R"("ready":true)"), std::string::npos) << health.body;
}

}  // namespace
}  // namespace kivo::inference
