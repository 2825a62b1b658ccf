// kivo-triage --benchmark-llm: how long the language-model service takes to become ready and
// how fast it answers one short fixed question, printed on standard output. No window, no
// crash-record handler, no log output (the supervision's lines go nowhere), no folders of its
// own and no new service token: the service and the request use the token the last desktop
// run left. A service it started ends with it, as every service this program starts does.
// The onboarding marker is loaded as the start-up loads it, so a completed setup lets the
// request through and an uncompleted one shows the refusal in line 3.
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "app/desktop_app.hpp"
#include "commands/inference/inference_oneshot.hpp"
#include "commands/setup/onboarding.hpp"
#include "models/inference_sidecar/supervisor.hpp"
#include "platform/log.hpp"
#include "platform/steady_clock.hpp"
#include "records/inference_request.hpp"
#include "text/unicode_text.hpp"

namespace kivo::app {
namespace {

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

float seconds_since(platform::SteadyTime start) {
  return std::chrono::duration<float>(platform::steady_now() - start).count();
}

records::InferenceRequest benchmark_request() {
  records::InferenceRequest request;
  request.prompt = "What are the 5 phases of triage?";
  request.system = "You are a combat medic. Keep it very short.";
  request.maxTokens = 128;
  request.temperature = 0.1f;
  request.modelId = "medgemma";
  return request;
}

}  // namespace

int run_llm_benchmark() {
  log::init({.console = log::Config::Console::none});
  print_line("KIVO language-model benchmark through the kivo-inference service on 127.0.0.1:8000");

  const platform::SteadyTime t0 = platform::steady_now();
  if (Status ready = models::ensure_inference_sidecar(); !ready) {
    print_line("Sidecar failed to start: " + ready.error());
    return 0;
  }
  print_line(fmt::format("Sidecar ready in {:.2f}s", seconds_since(t0)));

  setup::load_onboarding_receipt();
  const records::InferenceRequest request = benchmark_request();
  const platform::SteadyTime t1 = platform::steady_now();
  auto answer = commands::inference_complete(request);
  if (!answer) {
    print_line("Inference failed: " + answer.error());
    return 0;
  }
  const float generation = seconds_since(t1);
  const float rate = static_cast<float>(answer->tokens_generated) / generation;
  print_line(fmt::format("Generated {} tokens in {:.2f}s ({:.2f} tokens/sec)", answer->tokens_generated, generation,
                         rate));
  print_line("Response: " + std::string(text::trim_white_space(answer->text)));
  return 0;
}

}  // namespace kivo::app
