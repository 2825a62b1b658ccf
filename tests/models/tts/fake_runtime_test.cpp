// What a load reports when the runtime library is missing, is not ONNX Runtime, offers another
// API, or refuses its environment: every failure named, the state left empty, and the next load
// trying again. A stand-in library plays the runtime; once one has opened it stays the
// process's runtime, so the cases that must not open one come first.
#include <string>

#include <gtest/gtest.h>

#include "models/tts/kokoro.hpp"
#include "models/tts/tts_test_env.hpp"

namespace kivo::models::tts {
namespace {

using kivo::testing::ScopedEnv;
using kivo::testing::TinyModelsDir;

std::string load_failure() {
  auto loaded = load_kokoro();
  return loaded ? "loaded" : loaded.error();
}

class FakeRuntime : public ::testing::Test {
 protected:
  TinyModelsDir models_;
  ScopedKokoroState fresh_;
};

TEST_F(FakeRuntime, A_LibraryThatCannotBeOpened) {
  ScopedEnv env(kivo::testing::EnvChanges{{"KIVO_ORT_LIBRARY", "/nonexistent-kivo/libonnxruntime.so.1"}});
  EXPECT_EQ(load_failure(),
            "ONNX Runtime library could not be loaded: /nonexistent-kivo/libonnxruntime.so.1: cannot open shared object "
            "file: No such file or directory");
  EXPECT_FALSE(kokoro_loaded());
}

TEST_F(FakeRuntime, B_ALibraryWithoutTheEntryPoint) {
  ScopedEnv env(kivo::testing::EnvChanges{{"KIVO_ORT_LIBRARY", KIVO_FAKE_NO_ENTRY_LIBRARY}});
  const std::string failure = load_failure();
  EXPECT_TRUE(failure.starts_with("ONNX Runtime library has no entry point OrtGetApiBase: ")) << failure;
  EXPECT_NE(failure.find("OrtGetApiBase"), failure.rfind("OrtGetApiBase")) << "the loader's own text follows";
  EXPECT_FALSE(kokoro_loaded());
}

TEST_F(FakeRuntime, C_ALibraryWithoutOurApiVersion) {
  ScopedEnv env(kivo::testing::EnvChanges{{"KIVO_ORT_LIBRARY", KIVO_FAKE_ORT_LIBRARY}, {"FAKE_ORT_NO_API", "1"}});
  EXPECT_EQ(load_failure(), "ONNX Runtime 0.0.0-fake does not offer API version 29");
  EXPECT_FALSE(kokoro_loaded());
}

TEST_F(FakeRuntime, D_ARefusedEnvironmentIsAnErrorAndTheNextLoadTriesAgain) {
  ScopedEnv env(kivo::testing::EnvChanges{{"KIVO_ORT_LIBRARY", KIVO_FAKE_ORT_LIBRARY}});
  EXPECT_EQ(load_failure(), "ORT builder error: fake environment refused");
  EXPECT_FALSE(kokoro_loaded());
  EXPECT_EQ(tts_session().error(), "Kokoro model not loaded");
  // The next load starts over and gets further: the environment now comes, the options not.
  EXPECT_EQ(load_failure(), "ORT builder error: fake options refused");
  EXPECT_FALSE(kokoro_loaded());
}

}  // namespace
}  // namespace kivo::models::tts
