// A stand-in for the ONNX Runtime library, opened by the speech model's loader like the real
// one, for the failures the real library does not show on demand: the first environment it is
// asked for is refused ("fake environment refused"), later ones are made, session options are
// always refused ("fake options refused"); with FAKE_ORT_NO_API set it offers no API at all.
#include <onnxruntime_c_api.h>

#include <cstdlib>
#include <string>

struct OrtStatus {
  std::string message;
};
struct OrtEnv {
  int unused = 0;
};

namespace {

int environments_asked = 0;

OrtStatus* ORT_API_CALL create_env(OrtLoggingLevel, const char*, OrtEnv** out) noexcept {
  if (environments_asked++ == 0) return new OrtStatus{"fake environment refused"};
  *out = new OrtEnv();
  return nullptr;
}
void ORT_API_CALL release_env(OrtEnv* env) noexcept { delete env; }
OrtStatus* ORT_API_CALL create_session_options(OrtSessionOptions**) noexcept {
  return new OrtStatus{"fake options refused"};
}
const char* ORT_API_CALL error_message(const OrtStatus* status) noexcept { return status->message.c_str(); }
void ORT_API_CALL release_status(OrtStatus* status) noexcept { delete status; }

const OrtApi* ORT_API_CALL get_api(uint32_t) noexcept {
  static const OrtApi* api = [] {
    auto* made = new OrtApi{};
    made->CreateEnv = &create_env;
    made->ReleaseEnv = &release_env;
    made->CreateSessionOptions = &create_session_options;
    made->GetErrorMessage = &error_message;
    made->ReleaseStatus = &release_status;
    return made;
  }();
  return std::getenv("FAKE_ORT_NO_API") != nullptr ? nullptr : api;
}
const char* ORT_API_CALL version_string() noexcept { return "0.0.0-fake"; }

const OrtApiBase kBase{&get_api, &version_string};

}  // namespace

extern "C" const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) noexcept { return &kBase; }
