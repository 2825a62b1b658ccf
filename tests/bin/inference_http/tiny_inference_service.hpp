// The language-model service in the test's own process: the tiny scripted model loaded on a
// state of the test's own, a data folder holding the service token, the seven routes behind
// the token check on a free loopback port of a runtime of the test's own, and every console
// line captured off the test's output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bin/inference/http/inference_routes.hpp"
#include "bin/inference/model_loading.hpp"
#include "bin/inference/service_lines.hpp"
#include "bin/inference/service_state.hpp"
#include "bin/inference/worker.hpp"
#include "bin/service/service_router.hpp"
#include "bin/service/sidecar_auth.hpp"
#include "bin/support/tiny_gguf.hpp"
#include "http/http_test_env.hpp"
#include "http/server.hpp"
#include "model_cpus.hpp"
#include "service_clients.hpp"
#include "storage/service_token.hpp"
#include "support/test_support.hpp"

namespace kivo::inference::test {

inline constexpr const char* kTinyModelName = "tiny-medgemma-test.gguf";

// Members go in reverse order: the listener stops first, then the state waits for its worker.
class TinyInferenceService {
 public:
  // Writes the model with `script`, loads it and starts listening.
  void start(const testing::TinyModelScript& script = {}) {
    load(script);
    if (::testing::Test::HasFatalFailure()) return;
    listen();
  }
  // Writes the model with `script` and loads it, without a listener.
  void load(const testing::TinyModelScript& script = {}) {
    keep_model_to_two_cpus();
    Status loaded = load_backends(KIVO_LLAMA_RUNTIME_DIR);
    ASSERT_TRUE(loaded) << loaded.error();
    Status written = testing::write_tiny_model(models_.path() / kTinyModelName, script);
    ASSERT_TRUE(written) << written.error();
    Status model = load_inference_model(state, models_.path());
    ASSERT_TRUE(model) << model.error();
  }
  // Listens without any model loaded.
  void listen() {
    kivo::testing::put(data_.path() / ".sidecar_token", kToken);
    port = http::testing::free_loopback_port();
    auto acceptor =
        http::bind_listener(runtime_->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error().message();
    http::Handler handler =
        service::build_service_handler(inference_routes(state), std::make_shared<service::SidecarTokenCache>());
    served_ = runtime_->start(http::serve(std::move(*acceptor), std::move(handler), service::service_server_options()));
  }

  std::vector<std::string> lines_starting(std::string_view prefix) const { return lines_.lines_starting(prefix); }

 private:
  kivo::testing::TempFolder models_;
  kivo::testing::TempFolder data_;
  kivo::testing::ScopedEnv env_{{{"KIVO_DATA_DIR", data_.path().string()}}};
  storage::ScopedTokenCell cell_;
  ScopedLineCapture lines_;

 public:
  InferenceServiceState state;
  std::uint16_t port = 0;

 private:
  std::unique_ptr<http::testing::TestRuntime> runtime_ =
      std::make_unique<http::testing::TestRuntime>(http::testing::RuntimeKind::own_runtime, 2);
  std::future<void> served_;
};

// Holds the worker in a job of its own until open(), so that requests can be admitted and
// queued behind it while the test looks at the service.
class WorkerGate {
 public:
  explicit WorkerGate(InferenceServiceState& state) {
    std::shared_future<void> opened = open_.get_future().share();
    sent_ = send_job(state, make_job([opened](llama_context*) { opened.wait(); })) == JobSend::sent;
  }
  ~WorkerGate() { open(); }
  WorkerGate(const WorkerGate&) = delete;
  WorkerGate& operator=(const WorkerGate&) = delete;
  bool sent() const { return sent_; }
  void open() {
    if (!opened_) open_.set_value();
    opened_ = true;
  }

 private:
  std::promise<void> open_;
  bool opened_ = false;
  bool sent_ = false;
};

}  // namespace kivo::inference::test
