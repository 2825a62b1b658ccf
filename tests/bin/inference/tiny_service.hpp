// A whole engine on its own state with the tiny scripted model: the model file written into a
// fresh folder, the runtime's backends loaded, the worker warmed up, and every console line
// captured (kept off the test's output).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <llama.h>

#include "bin/inference/model_loading.hpp"
#include "bin/inference/runtime_plan.hpp"
#include "bin/inference/service_lines.hpp"
#include "bin/inference/service_state.hpp"
#include "bin/inference/stream_events.hpp"
#include "bin/support/tiny_gguf.hpp"
#include "bin/support/tiny_projector.hpp"
#include "support/test_support.hpp"

namespace kivo::inference::test {

inline constexpr const char* kTinyModelName = "tiny-medgemma-test.gguf";
inline constexpr const char* kTinyProjectorName = "mmproj-tiny-test.gguf";

inline void load_runtime_backends() {
  Status loaded = load_backends(KIVO_LLAMA_RUNTIME_DIR);
  ASSERT_TRUE(loaded) << loaded.error();
}

// Members go in reverse order: the state waits for its worker, which may still write lines.
// The worker runs on one thread: many threads of a tiny model only wait on each other.
struct TinyService {
  explicit TinyService(unsigned cpus = 1) : cpus_(cpus) {}
  ScopedCpuCount cpus_;
  testing::TempFolder folder;
  ScopedLineCapture lines;
  InferenceServiceState state;

  // Writes the model (and any other files named) and loads it; the load's result.
  Status load(const testing::TinyModelScript& script = {}, const std::vector<std::string>& other_files = {}) {
    if (Status written = testing::write_tiny_model(folder / kTinyModelName, script); !written) return written;
    for (const std::string& name : other_files) testing::put(folder / name, "not a model");
    return load_inference_model(state, folder.path());
  }

  // The same with the tiny projector beside the model.
  Status load_with_projector(const testing::TinyModelScript& script = {}) {
    if (Status written = testing::write_tiny_projector(folder / kTinyProjectorName); !written) return written;
    return load(script);
  }
};

// Every event until the stream ends, as text: "token <seq> <text>", "error <message>", "done".
inline std::vector<std::string> drain(EventReceiver& events) {
  std::vector<std::string> seen;
  while (std::optional<StreamEvent> event = events.next_blocking()) {
    if (const auto* token = std::get_if<StreamToken>(&*event)) {
      seen.push_back("token " + std::to_string(token->seq) + " " + token->text);
    } else if (const auto* error = std::get_if<StreamError>(&*event)) {
      seen.push_back("error " + error->message);
    } else {
      seen.push_back("done");
    }
  }
  return seen;
}

}  // namespace kivo::inference::test
