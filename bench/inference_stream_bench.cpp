// What the streaming command adds to the language-model service's own socket, on loopback with
// the tiny scripted model (tests/bin/support/tiny_gguf.hpp) served by the real kivo_inference,
// started through the supervisor as the warm-up starts it.
//
// After one uncounted generation of each, each of KIVO_BENCH_ITERATIONS iterations (default
// 10) runs, in alternating order, one generation of KIVO_BENCH_TOKENS tokens (default 256) two
// ways:
//  - Direct, the baseline: a client of ws://127.0.0.1:8000/inference/ws of its own, sending the
//    same request frame and parsing each frame as it arrives;
//  - Stream: run_inference_stream, with the desktop events going to a handle that only notes
//    when each token event arrives.
// Counters: tokens/s of each over the streamed part (first to last token), their ratio (bar:
// at least 0.98), the 99th percentile of the gap between two tokens for each, and what the
// command adds to it (bar: at most 1 ms) and to the median gap. The service's own pace sets
// the noise: on a busy machine its gaps swing by tens of milliseconds, so run it quiet, and
// pinned to a few processors (taskset) so the service's threads do not wait for each other.
// KIVO_BENCH_VERBOSE (any value) prints every generation's rate on standard error.
//
// The run takes a network namespace of its own when the system allows it (as root), so port
// 8000 is free; otherwise port 8000 of this machine must be. Data, models and the event log
// live in a temporary folder removed at the end.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bin/support/tiny_gguf.hpp"
#include "commands/inference/inference_stream.hpp"
#include "commands/inference/service_request.hpp"
#include "commands/setup/onboarding.hpp"
#include "json/json_parse.hpp"
#include "models/inference_sidecar/sidecar_program.hpp"
#include "models/inference_sidecar/sidecar_state.hpp"
#include "models/inference_sidecar/supervisor.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "runtime/app_handle.hpp"
#include "served_router.hpp"
#include "storage/service_token.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using kivo::bench::enter_private_network;
using kivo::bench::env_number;

std::uint32_t bench_tokens() { return env_number("KIVO_BENCH_TOKENS", 256); }

kivo::records::InferenceRequest bench_request() {
  kivo::records::InferenceRequest request;
  request.prompt = "Summarise the casualty's airway findings.";
  request.maxTokens = bench_tokens();
  request.temperature = 0.7f;
  request.modelId = "medgemma";
  request.requestId = "bench";
  return request;
}

// The arrival times of one generation's tokens.
using Arrivals = std::vector<Clock::time_point>;

Arrivals direct_generation(const std::string& token) {
  Arrivals arrivals;
  arrivals.reserve(bench_tokens() + 1);
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8000));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& upgrade) { upgrade.set(beast::http::field::authorization, "Bearer " + token); }));
  ws.handshake("127.0.0.1:8000", "/inference/ws");
  ws.text(true);
  ws.write(asio::buffer(kivo::commands::socket_request_frame(bench_request(), "bench")));
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) break;
    auto frame = kivo::json::parse(beast::buffers_to_string(buffer.data()));
    if (!frame || !frame->as_object()) continue;
    const auto* object = frame->as_object();
    if (object->contains("error") || object->contains("done")) break;
    if (object->find("token")) arrivals.push_back(Clock::now());
  }
  return arrivals;
}

class ArrivalApp final : public kivo::runtime::AppHandle {
 public:
  ArrivalApp() : pool_(1) { arrivals_.reserve(bench_tokens() + 1); }
  void emit_json_text(std::string_view, std::string_view json_text) override {
    if (!json_text.starts_with("{\"done\"")) arrivals_.push_back(Clock::now());
  }
  kivo::runtime::TaskPool& tasks() override { return pool_; }
  Arrivals take() { return std::move(arrivals_); }

 private:
  Arrivals arrivals_;
  kivo::runtime::TaskPool pool_;
};

Arrivals streamed_generation() {
  ArrivalApp app;
  auto result = kivo::commands::run_inference_stream(app, bench_request());
  if (!result) std::fprintf(stderr, "inference_stream failed: %s\n", result.error().c_str());
  return app.take();
}

struct Side {
  explicit Side(const char* label) : name(label) {}
  std::vector<double> tokens_per_sec;
  std::vector<double> gaps_us;
  const char* name;
  void add(const Arrivals& arrivals) {
    if (arrivals.size() < 2) return;
    const double seconds = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
    tokens_per_sec.push_back(static_cast<double>(arrivals.size() - 1) / seconds);
    if (std::getenv("KIVO_BENCH_VERBOSE")) {
      std::fprintf(stderr, "%s: %zu tokens, %.1f tokens/s\n", name, arrivals.size(), tokens_per_sec.back());
    }
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
      gaps_us.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
    }
  }
  static double at(std::vector<double> values, double quantile) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(quantile * static_cast<double>(values.size() - 1))];
  }
};

// The service started for the run, ended from a signal handler too: in a network namespace of
// the run's own nobody else could ever reach it.
volatile pid_t g_service_pid = 0;

void end_service_and_exit(int) {
  if (g_service_pid > 0) ::kill(g_service_pid, SIGKILL);
  ::_exit(1);
}

// The service and its folders for the whole run.
struct Service {
  fs::path root;
  std::optional<kivo::models::ScopedSidecarExeDir> exe;
  std::optional<kivo::storage::ScopedTokenCell> cell;
  std::string token;
  bool up = false;
};

Service& service() {
  static Service* running = [] {
    auto* s = new Service;
    s->root = fs::temp_directory_path() / ("kivo-stream-bench-" + kivo::platform::random_uuid_v4().value());
    fs::create_directories(s->root / "data");
    fs::create_directories(s->root / "models");
    ::setenv("KIVO_DATA_DIR", (s->root / "data").c_str(), 1);
    ::setenv("KIVO_MODELS_DIR", (s->root / "models").c_str(), 1);
    // "abab...": one endless word, so no stop rule of the service ends it before its limit.
    const kivo::testing::TinyModelScript script{{{"\n", "<0x61>"}, {"<0x61>", "<0x62>"}, {"<0x62>", "<0x61>"}}};
    if (!kivo::testing::write_tiny_model(s->root / "models" / "tiny-medgemma-bench.gguf", script)) return s;
    s->cell.emplace();
    if (!kivo::storage::create_sidecar_token()) return s;
    s->token = kivo::storage::sidecar_token().value_or("");
    s->exe.emplace(fs::path(KIVO_SERVICE_DIR));
    kivo::setup::ONBOARDING_COMPLETE.store(true);
    auto started = kivo::models::ensure_inference_sidecar();
    if (!started) std::fprintf(stderr, "the service did not start: %s\n", started.error().c_str());
    s->up = started.has_value();
    {
      std::lock_guard lock(kivo::models::INFERENCE_PROCESS.mutex);
      if (kivo::models::INFERENCE_PROCESS.child) g_service_pid = static_cast<pid_t>(kivo::models::INFERENCE_PROCESS.child->pid());
    }
    return s;
  }();
  return *running;
}

void BM_StreamBesideDirect(benchmark::State& state) {
  Service& running = service();
  if (!running.up) {
    state.SkipWithError("the language-model service did not start");
    return;
  }
  // One generation of each, not counted: the service's first answers after its start are slow.
  (void)direct_generation(running.token);
  (void)streamed_generation();
  Side direct{"direct"};
  Side stream{"stream"};
  // KIVO_BENCH_SAME_SIDE: the baseline on both sides, to show how far the service's own pace
  // moves the figures between two identical clients.
  const bool same_side = std::getenv("KIVO_BENCH_SAME_SIDE") != nullptr;
  auto other_side = [&] { return same_side ? direct_generation(running.token) : streamed_generation(); };
  bool stream_first = false;
  for (auto _ : state) {
    if (stream_first) {
      stream.add(other_side());
      direct.add(direct_generation(running.token));
    } else {
      direct.add(direct_generation(running.token));
      stream.add(other_side());
    }
    stream_first = !stream_first;
  }
  const double direct_rate = Side::at(direct.tokens_per_sec, 0.5);
  const double stream_rate = Side::at(stream.tokens_per_sec, 0.5);
  const double direct_p99 = Side::at(direct.gaps_us, 0.99);
  const double stream_p99 = Side::at(stream.gaps_us, 0.99);
  state.counters["direct_tok_s"] = direct_rate;
  state.counters["stream_tok_s"] = stream_rate;
  state.counters["ratio"] = direct_rate > 0 ? stream_rate / direct_rate : 0;
  state.counters["direct_gap_p99_us"] = direct_p99;
  state.counters["stream_gap_p99_us"] = stream_p99;
  state.counters["added_p99_us"] = stream_p99 - direct_p99;
  state.counters["added_median_us"] = Side::at(stream.gaps_us, 0.5) - Side::at(direct.gaps_us, 0.5);
  state.counters["tokens"] = static_cast<double>(bench_tokens());
}
BENCHMARK(BM_StreamBesideDirect)->Iterations(env_number("KIVO_BENCH_ITERATIONS", 10))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const bool private_network = enter_private_network();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, end_service_and_exit);
  kivo::log::init({.console = kivo::log::Config::Console::none});
  benchmark::Initialize(&argc, argv);
  std::printf("network namespace of its own: %s\n", private_network ? "yes" : "no (port 8000 of this machine)");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kivo::models::stop_inference_sidecar();
  std::error_code ec;
  fs::remove_all(service().root, ec);
  return 0;
}
