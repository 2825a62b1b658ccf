// What the device socket bridge adds to the language-model service's own socket, on loopback
// with the tiny scripted model (tests/bin/support/tiny_gguf.hpp) served by the real
// kivo_inference, started through the supervisor as the warm-up starts it.
//
// After one uncounted generation of each, each of KIVO_BENCH_ITERATIONS iterations (default
// 10) runs, in alternating order, one generation of KIVO_BENCH_TOKENS tokens (default 256, at
// most the bridge's 2048) two ways:
//  - Direct, the baseline: a client of ws://127.0.0.1:8000/inference/ws of its own, sending the
//    frame the bridge would forward and parsing each frame as it arrives;
//  - Bridge: a device of wss://127.0.0.1:<port>/inference/ws?session=... on the program's route
//    table (TLS listener, runtime of its own), sending the front end's request and parsing each
//    relayed frame the same way.
// Counters: tokens/s of each over the streamed part (first to last token), their ratio (bar:
// at least 0.98), the 99th percentile of the gap between two tokens for each, and what the
// bridge adds to it (bar: at most 1 ms) and to the median gap. The service's own pace sets the
// noise, so run it quiet and pinned (taskset) to at least two processors more than the
// service's generation threads (its runtime plan: all of them up to 4, so 6 or more): its
// thread pool keeps polling between steps, and on a set it fills the relay's and the TLS
// layer's work preempts one of the pool's threads, so every step waits at the pool's barrier
// for it (milliseconds per stall). Pinned to 4 the figure shows that contention rather than
// the bridge, and the worst gap (`*_gap_max_us`) shows the stalls. KIVO_BENCH_VERBOSE (any
// value) prints every generation's rate on standard error; KIVO_BENCH_SAME_SIDE runs the
// baseline on both sides, to show how far two identical clients drift apart.
//
// The run takes a network namespace of its own when the system allows it (as root), so port
// 8000 is free; otherwise port 8000 of this machine must be. Data, models, the certificate and
// the event log live in a temporary folder removed at the end; the certificate is made by the
// openssl program.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bin/support/tiny_gguf.hpp"
#include "commands/setup/onboarding.hpp"
#include "json/json_parse.hpp"
#include "models/inference_sidecar/sidecar_program.hpp"
#include "models/inference_sidecar/sidecar_state.hpp"
#include "models/inference_sidecar/supervisor.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "served_router.hpp"
#include "storage/service_token.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kivo::bench::env_number;

std::uint32_t bench_tokens() { return std::min<std::uint32_t>(env_number("KIVO_BENCH_TOKENS", 256), 2048); }

constexpr std::string_view kPrompt = "Summarise the casualty's airway findings.";

// The service's frame as the bridge forwards the device's request below.
std::string direct_frame() {
  return R"({"image_b64":null,"max_tokens":)" + std::to_string(bench_tokens()) + R"(,"model_id":"medgemma","prompt":")" +
         std::string(kPrompt) + R"(","request_id":"bench","system":"","temperature":0.7})";
}
std::string device_frame() {
  return R"({"prompt":")" + std::string(kPrompt) + R"(","maxTokens":)" + std::to_string(bench_tokens()) +
         R"(,"requestId":"bench"})";
}

// The arrival times of one generation's tokens.
using Arrivals = std::vector<Clock::time_point>;

// Reads frames until the completion or an error, noting when each token frame arrived.
template <class Ws>
Arrivals read_tokens(Ws& ws) {
  Arrivals arrivals;
  arrivals.reserve(bench_tokens() + 1);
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

Arrivals direct_generation(const std::string& token) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  beast::error_code ec;
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8000), ec);
  if (ec) return {};
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& upgrade) { upgrade.set(beast::http::field::authorization, "Bearer " + token); }));
  ws.handshake("127.0.0.1:8000", "/inference/ws", ec);
  if (ec) return {};
  ws.text(true);
  ws.write(asio::buffer(direct_frame()), ec);
  if (ec) return {};
  return read_tokens(ws);
}

Arrivals bridged_generation(std::uint16_t port, const std::string& session) {
  asio::io_context io;
  kivo::bench::WssDevice device(io);
  if (!device.open(port, "/inference/ws?session=" + session)) return {};
  beast::error_code ec;
  device.ws.text(true);
  device.ws.write(asio::buffer(device_frame()), ec);
  if (ec) return {};
  return read_tokens(device.ws);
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

// The service started for the run, ended from a signal handler too.
volatile pid_t g_service_pid = 0;

void end_service_and_exit(int) {
  if (g_service_pid > 0) ::kill(g_service_pid, SIGKILL);
  ::_exit(1);
}

// The service, the TLS listener and their folders for the whole run.
struct Setup {
  fs::path root;
  std::optional<kivo::models::ScopedSidecarExeDir> exe;
  std::optional<kivo::storage::ScopedTokenCell> cell;
  kivo::bench::ServedRouter router;
  std::string token;
  std::string error;
};

Setup& setup() {
  static Setup* running = [] {
    auto* s = new Setup;
    s->root = fs::temp_directory_path() / ("kivo-bridge-bench-" + kivo::platform::random_uuid_v4().value());
    fs::create_directories(s->root / "data");
    fs::create_directories(s->root / "models");
    ::setenv("KIVO_DATA_DIR", (s->root / "data").c_str(), 1);
    ::setenv("KIVO_MODELS_DIR", (s->root / "models").c_str(), 1);
    // "abab...": one endless word, so no stop rule of the service ends it before its limit.
    const kivo::testing::TinyModelScript script{{{"\n", "<0x61>"}, {"<0x61>", "<0x62>"}, {"<0x62>", "<0x61>"}}};
    if (!kivo::testing::write_tiny_model(s->root / "models" / "tiny-medgemma-bench.gguf", script)) {
      s->error = "the tiny model could not be written";
      return s;
    }
    s->cell.emplace();
    if (!kivo::storage::create_sidecar_token()) {
      s->error = "no service token";
      return s;
    }
    s->token = kivo::storage::sidecar_token().value_or("");
    s->exe.emplace(fs::path(KIVO_SERVICE_DIR));
    kivo::setup::ONBOARDING_COMPLETE.store(true);
    auto started = kivo::models::ensure_inference_sidecar();
    if (!started) {
      s->error = "the service did not start: " + started.error();
      return s;
    }
    {
      std::lock_guard lock(kivo::models::INFERENCE_PROCESS.mutex);
      if (kivo::models::INFERENCE_PROCESS.child) g_service_pid = static_cast<pid_t>(kivo::models::INFERENCE_PROCESS.child->pid());
    }
    s->error = s->router.start(s->root / "tls");
    return s;
  }();
  return *running;
}

void BM_BridgeBesideDirect(benchmark::State& state) {
  Setup& running = setup();
  if (!running.error.empty()) {
    state.SkipWithError(running.error.c_str());
    return;
  }
  const auto bridged = [&] { return bridged_generation(running.router.port, running.router.session); };
  // One generation of each, not counted: the service's first answers after its start are slow.
  (void)direct_generation(running.token);
  if (bridged().size() < 2) {
    state.SkipWithError("no tokens came through the bridge");
    return;
  }
  Side direct{"direct"};
  Side bridge{"bridge"};
  const bool same_side = std::getenv("KIVO_BENCH_SAME_SIDE") != nullptr;
  auto other_side = [&] { return same_side ? direct_generation(running.token) : bridged(); };
  bool bridge_first = false;
  for (auto _ : state) {
    if (bridge_first) {
      bridge.add(other_side());
      direct.add(direct_generation(running.token));
    } else {
      direct.add(direct_generation(running.token));
      bridge.add(other_side());
    }
    bridge_first = !bridge_first;
  }
  const double direct_rate = Side::at(direct.tokens_per_sec, 0.5);
  const double bridge_rate = Side::at(bridge.tokens_per_sec, 0.5);
  const double direct_p99 = Side::at(direct.gaps_us, 0.99);
  const double bridge_p99 = Side::at(bridge.gaps_us, 0.99);
  state.counters["direct_tok_s"] = direct_rate;
  state.counters["bridge_tok_s"] = bridge_rate;
  state.counters["ratio"] = direct_rate > 0 ? bridge_rate / direct_rate : 0;
  state.counters["direct_gap_p99_us"] = direct_p99;
  state.counters["bridge_gap_p99_us"] = bridge_p99;
  state.counters["added_p99_us"] = bridge_p99 - direct_p99;
  state.counters["direct_gap_max_us"] = Side::at(direct.gaps_us, 1.0);
  state.counters["bridge_gap_max_us"] = Side::at(bridge.gaps_us, 1.0);
  state.counters["added_median_us"] = Side::at(bridge.gaps_us, 0.5) - Side::at(direct.gaps_us, 0.5);
  state.counters["tokens"] = static_cast<double>(bench_tokens());
}
BENCHMARK(BM_BridgeBesideDirect)->Iterations(env_number("KIVO_BENCH_ITERATIONS", 10))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const bool private_network = kivo::bench::enter_private_network();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, end_service_and_exit);
  kivo::log::init({.console = kivo::log::Config::Console::none});
  benchmark::Initialize(&argc, argv);
  std::printf("network namespace of its own: %s\n", private_network ? "yes" : "no (port 8000 of this machine)");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kivo::models::stop_inference_sidecar();
  std::error_code ec;
  fs::remove_all(setup().root, ec);
  return 0;
}
