// ONNX Runtime, opened at run time: the library is never linked, so kivo-triage starts on a
// machine without it and only speech output fails. The first successful open is kept for the
// process (the library is never closed); a failed one is tried again at the next call.
// Any thread.
#pragma once

#include <onnxruntime_c_api.h>

#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace kivo::models::tts {

struct OnnxRuntime {
  const OrtApi* api = nullptr;  // of ORT_API_VERSION
  std::string version;          // GetVersionString(), e.g. "1.29.0"
};

// The runtime in `library` (a path, or a bare name for the system's library search). Once one
// has opened, later calls return it whatever they name. Errors: "ONNX Runtime library could
// not be loaded: " + the loader's text; "ONNX Runtime library has no entry point OrtGetApiBase:
// " + the loader's text; "ONNX Runtime <version> does not offer API version <N>".
Result<const OnnxRuntime*> open_onnx_runtime(const std::filesystem::path& library);

// The text of a failed call, released; "" for success (nullptr).
std::string ort_status_text(const OrtApi* api, OrtStatus* status);

}  // namespace kivo::models::tts
