/*
 * Resolves OrtGetApiBase in a library loaded at run time, asks it for the function table of the
 * compiled-in API version and publishes the result through one static pointer. One mutex is held
 * for the whole open, so concurrent first callers wait and then get the same pointer.
 * ort_status_text turns a status into text and uses it up.
 */
#include "models/tts/onnx_runtime.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/shared_library.hpp"

namespace kivo::models::tts {
namespace {

std::mutex& runtime_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Result<const OnnxRuntime*> open_onnx_runtime(const std::filesystem::path& library) {
  std::lock_guard lock(runtime_mutex());
  static const OnnxRuntime* opened = nullptr;
  if (opened != nullptr) return opened;
  auto handle = platform::SharedLibrary::open(library);
  if (!handle) return fail("ONNX Runtime library could not be loaded: " + handle.error());
  auto entry = handle->symbol("OrtGetApiBase");
  if (!entry) return fail("ONNX Runtime library has no entry point OrtGetApiBase: " + entry.error());
  using GetApiBase = const OrtApiBase* (*)();
  const OrtApiBase* base = reinterpret_cast<GetApiBase>(*entry)();
  if (base == nullptr) return fail("ONNX Runtime library has no entry point OrtGetApiBase: it gave no API");
  const char* version = base->GetVersionString != nullptr ? base->GetVersionString() : nullptr;
  auto runtime = std::make_unique<OnnxRuntime>();
  runtime->version = version != nullptr ? version : "";
  // GetApi returns null when the library is older than ORT_API_VERSION asks for; the version text
  // is stored first so that the error can name it.
  runtime->api = base->GetApi != nullptr ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (runtime->api == nullptr) {
    return fail(fmt::format("ONNX Runtime {} does not offer API version {}", runtime->version, ORT_API_VERSION));
  }
  opened = runtime.release();  // lives with the library, for the rest of the process
  return opened;
}

std::string ort_status_text(const OrtApi* api, OrtStatus* status) {
  if (status == nullptr) return {};
  // The message belongs to the status, so it is copied before the release.
  const char* message = api->GetErrorMessage(status);
  std::string text = message != nullptr ? message : "";
  api->ReleaseStatus(status);
  return text;
}

}  // namespace kivo::models::tts
