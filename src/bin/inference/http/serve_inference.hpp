// The start-up of the language-model service, in this order, every line on standard error:
//   1. the port text from KIVO_INFERENCE_PORT (default "8000");
//   2. "[kivo-inference] Runtime plan: tier=Low, logical_cpus=..., ..., context=4096";
//   3. the models folder (storage::models_dir(), not-UTF-8 bytes shown as U+FFFD);
//   4. no entry with the extension "gguf" there: "[kivo-inference] No .gguf model found in
//      <folder>", exit code 2;
//   5. the runtime's backends from the "llama-runtime" folder beside the program, then the
//      model, its worker and warm-up; a failure: "[kivo-inference] Model startup contract
//      failed: <text>", exit code 3;
//   6. the routes behind the token check, "[kivo-inference] Ready on 127.0.0.1:<port>", the
//      bind and the listener until the process ends (service_listener.hpp: exit code 1 when
//      the bind or the listener fails).
// Nothing listens before the model has warmed up, so a client that probes /health meanwhile
// has its connection refused.
#pragma once

#include "bin/service/service_identity.hpp"

namespace kivo::inference {

inline constexpr service::ServiceIdentity kInferenceIdentity{"[kivo-inference] ", "KIVO_INFERENCE_PORT", "8000"};

// The program's exit code; runs on the calling thread for the life of the service.
int serve_inference();

}  // namespace kivo::inference
