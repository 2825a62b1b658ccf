// One ONNX Runtime session of the speech model, and one run of it: phoneme ids, a voice's style
// row and a speed in, 24 kHz mono samples out. The model's interface: inputs "tokens" (int64,
// [1, n]), "style" (float, [1, 256]) and "speed" (float, [1]); output "audio" (float).
// A session is shared (the model state hands out references); its own mutex lets one run at a
// time use it. Runs block for the model's time; any thread.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "models/tts/onnx_runtime.hpp"
#include "platform/result.hpp"

namespace kivo::models::tts {

inline constexpr std::size_t kStyleWidth = 256;

class KokoroSession {
 public:
  // Creates the environment "kokoro", session options and the session from `model` with the
  // default options. Errors: "ORT builder error: " + the runtime's text (the environment or the
  // options could not be made); "ORT load error: " + the runtime's text (the model).
  static Result<std::shared_ptr<KokoroSession>> open(const OnnxRuntime& runtime, const std::filesystem::path& model);

  ~KokoroSession();
  KokoroSession(const KokoroSession&) = delete;
  KokoroSession& operator=(const KokoroSession&) = delete;

  // One run under the session's mutex; all of the output's values, in order. Errors:
  // "Tokens tensor err: ", "Style shape err: " (a style of another length than 256), "Style
  // tensor err: ", "Speed tensor err: ", "ORT Run error: ", "Tensor error: ", each followed by
  // the cause.
  Result<std::vector<float>> run(std::span<const std::int64_t> ids, std::span<const float> style, float speed);

 private:
  KokoroSession() = default;

  const OrtApi* api_ = nullptr;
  OrtEnv* env_ = nullptr;
  OrtSession* session_ = nullptr;
  std::mutex mutex_;
};

}  // namespace kivo::models::tts
