// With KIVO_WHISPER_PORT unset the service listens on the fixed port 7783 (this case holds
// the port lock that every test of a fixed port takes).
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"
#include "whisper_process.hpp"
#include "whisper_test_support.hpp"

namespace kivo::whisper {
namespace {

TEST(WhisperProgram, ListensOn7783WhenNoPortIsSet) {
  testing::ServiceFolders folders;
  auto env = folders.env();
  env["KIVO_WHISPER_PORT"] = std::nullopt;
  testing::WhisperProcess process(env);
  ASSERT_TRUE(process.wait_for("[kivo-whisper] Ready on 127.0.0.1:7783\n")) << process.err();
  std::string body;
  ASSERT_TRUE(kivo::testing::wait_until(
      [&] {
        body = kivo::testing::run_program("/usr/bin/curl", {"-s", "--max-time", "5", "http://127.0.0.1:7783/health"}).out;
        return !body.empty();
      },
      std::chrono::seconds(20)))
      << process.err();
  EXPECT_EQ(body, R"({"ready":true,"service":"kivo_whisper"})");
}

}  // namespace
}  // namespace kivo::whisper
