// One broadcast reaching a field's worth of phones through the mesh socket proxy over wss, as
// devices reach the hub in the field: the hub (serve_mesh_ws) on a runtime of its own, the
// program's route table on a TLS listener with a runtime of its own, both on free loopback
// ports, and 200 devices that joined with a field session each.
//
//  - Proxied/200: broadcast_mesh_event until the last of 200 devices connected through
//    wss://.../ws/<id> has the frame (goal: p99 under 150 ms).
//  - Direct/200, the baseline of the same run: the same broadcast to 200 devices connected to
//    the hub itself over plain ws, so the ratio is what the proxy and TLS add.
//
// Devices run on two client threads of their own (KIVO_BENCH_CLIENT_THREADS); the runtimes
// have one worker per logical CPU each (KIVO_BENCH_HUB_THREADS). The certificate is made for
// the run by the openssl program; patient files come from an empty data folder of the run.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "http/api/api_router.hpp"
#include "http/api/mesh_proxy.hpp"
#include "http/server.hpp"
#include "http/tls_config.hpp"
#include "json/json_value.hpp"
#include "mesh/broadcast.hpp"
#include "mesh/client_registry.hpp"
#include "mesh/hub_server.hpp"
#include "mesh/join_token.hpp"
#include "platform/log.hpp"
#include "platform/process_info.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDevices = 200;
constexpr auto kArrivalLimit = 10s;

int threads_from_env(const char* name, int fallback) {
  const char* value = std::getenv(name);
  const int chosen = value ? std::atoi(value) : 0;
  return chosen > 0 ? chosen : fallback;
}
const int kServerThreads =
    threads_from_env("KIVO_BENCH_HUB_THREADS", static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
const int kClientThreads = threads_from_env("KIVO_BENCH_CLIENT_THREADS", 2);

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

std::uint16_t free_loopback_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

bool wait_for(auto done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool connects(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// The hub and the TLS listener of the whole run, started on first use and never stopped.
struct Servers {
  Servers()
      : hub_runtime(static_cast<std::size_t>(kServerThreads)),
        tls_runtime(static_cast<std::size_t>(kServerThreads)),
        hub_port(free_loopback_port()),
        proxied(hub_port) {
    asio::co_spawn(hub_runtime, kivo::mesh::serve_mesh_ws(hub_port), asio::detached);
    const fs::path folder = kivo::platform::temp_dir() / ("kivo-proxy-bench-tls-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                             (folder / "key.pem").string() + "' -out '" + (folder / "cert.pem").string() +
                             "' -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      error = "openssl req failed";
      return;
    }
    auto tls = kivo::http::make_tls_context(slurp(folder / "cert.pem"), slurp(folder / "key.pem"));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (!tls) {
      error = "TLS: " + tls.error();
      return;
    }
    tls_port = free_loopback_port();
    auto acceptor =
        kivo::http::bind_listener(tls_runtime.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), tls_port));
    if (!acceptor) {
      error = "bind: " + acceptor.error().message();
      return;
    }
    auto serving = kivo::http::serve_tls(std::move(*acceptor), std::move(*tls), kivo::http::api::build_router());
    asio::co_spawn(tls_runtime, std::move(serving), asio::detached);
    if (!wait_for([&] { return connects(hub_port) && connects(tls_port); }, 5s)) error = "servers did not start";
  }
  asio::thread_pool hub_runtime;
  asio::thread_pool tls_runtime;
  std::uint16_t hub_port;
  std::uint16_t tls_port = 0;
  kivo::http::api::ScopedMeshHubPort proxied;
  std::string error;
};

Servers& servers() {
  static Servers* instance = new Servers();
  return *instance;
}

std::string session_for(const std::string& id) {
  return kivo::mesh::sign_mesh_credential(kivo::records::JoinClaims{
      "Bench " + id, "responder", kivo::mesh::credential_now() + kivo::mesh::kSessionLifetime,
      kivo::records::CredentialKind::session, id, std::nullopt});
}

// Broadcasts carry {"seq":N}; each slot of the ring counts the devices that have frame N and
// keeps the latest arrival.
struct Arrivals {
  static constexpr std::size_t kRing = 1 << 12;
  struct Slot {
    std::atomic<int> count{0};
    std::atomic<Clock::rep> last{0};
  };
  Slot slots[kRing];
  std::mutex mutex;
  std::condition_variable all_in;
  int target = 0;

  void reset(std::uint64_t seq) {
    slots[seq % kRing].count.store(0);
    slots[seq % kRing].last.store(0);
  }
  void arrived(std::uint64_t seq, Clock::time_point at) {
    Slot& slot = slots[seq % kRing];
    Clock::rep seen = slot.last.load();
    const Clock::rep now = at.time_since_epoch().count();
    while (seen < now && !slot.last.compare_exchange_weak(seen, now)) {
    }
    if (slot.count.fetch_add(1) + 1 == target) {
      std::lock_guard lock(mutex);
      all_in.notify_all();
    }
  }
  std::optional<Clock::time_point> last_arrival(std::uint64_t seq) {
    Slot& slot = slots[seq % kRing];
    std::unique_lock lock(mutex);
    if (!all_in.wait_for(lock, kArrivalLimit, [&] { return slot.count.load() >= target; })) return std::nullopt;
    return Clock::time_point(Clock::duration(slot.last.load()));
  }
};

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

// `count` devices, each reading every frame: through the proxy over wss (named by their
// credential, which the proxy announces) or straight to the hub over ws (named by a set_name
// of their own).
template <class Ws>
class Fleet {
 public:
  Fleet(int count, int threads) {
    arrivals_.target = count;
    expected_joins_ = static_cast<long>(count) * (count - 1);
    for (int n = 0; n < count; ++n) {
      const std::string id = "bench-" + std::to_string(n);
      auto device = make_device();
      beast::error_code ec;
      auto& socket = beast::get_lowest_layer(device->ws);
      if constexpr (std::is_same_v<Ws, TlsWs>) {
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), servers().tls_port), ec);
        if (!ec) device->ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
        if (!ec) device->ws.handshake("127.0.0.1", "/ws/" + id + "?join=" + session_for(id), ec);
      } else {
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), servers().hub_port), ec);
        if (!ec) device->ws.handshake("127.0.0.1", "/ws/" + id, ec);
      }
      // "sync" comes once the hub has the device in its table.
      if (!ec) device->ws.read(device->buffer, ec);
      device->buffer.clear();
      if (ec) {
        error_ = ec.message();
        return;
      }
      if constexpr (std::is_same_v<Ws, PlainWs>) {
        const std::string name = R"({"type":"set_name","name":"Bench )" + std::to_string(n) + R"(","role":"medic"})";
        device->ws.write(asio::buffer(name), ec);
        if (ec) {
          error_ = ec.message();
          return;
        }
      }
      devices_.push_back(std::move(device));
    }
    for (auto& device : devices_) read(*device);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Fleet() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  const std::string& error() const { return error_; }
  // Every device has seen every later one join: the hub is quiet again.
  bool settled() const { return error_.empty() && joined_.load() >= expected_joins_ / 2; }
  Arrivals& arrivals() { return arrivals_; }

 private:
  struct Device {
    template <class... Args>
    explicit Device(Args&&... args) : ws(std::forward<Args>(args)...) {}
    Ws ws;
    beast::flat_buffer buffer;
  };

  std::unique_ptr<Device> make_device() {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      return std::make_unique<Device>(asio::make_strand(io_), tls_context_);
    } else {
      return std::make_unique<Device>(asio::make_strand(io_));
    }
  }

  void read(Device& device) {
    device.ws.async_read(device.buffer, [this, &device](beast::error_code ec, std::size_t) {
      if (ec) return;
      const auto at = Clock::now();
      const auto data = device.buffer.cdata();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (const auto key = text.find("\"seq\":"); key != std::string_view::npos) {
        arrivals_.arrived(std::strtoull(text.data() + key + 6, nullptr, 10), at);
      } else if (text.find("\"type\":\"client_joined\"") != std::string_view::npos) {
        joined_.fetch_add(1);
      }
      device.buffer.consume(device.buffer.size());
      read(device);
    });
  }

  static asio::ssl::context client_context() {
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_verify_mode(asio::ssl::verify_none);
    return context;
  }

  asio::io_context io_;
  asio::ssl::context tls_context_ = client_context();
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::thread> threads_;
  std::atomic<long> joined_{0};
  long expected_joins_ = 0;
  Arrivals arrivals_;
  std::string error_;
};

std::size_t registered() { return kivo::mesh::mesh_clients().size(); }

kivo::json::Value probe(std::uint64_t seq) {
  return kivo::json::Value(
      kivo::json::Object::from_members({{"seq", static_cast<std::int64_t>(seq)}, {"type", "bench_probe"}}));
}

std::uint64_t next_seq() {
  static std::uint64_t seq = 0;
  return ++seq;
}

template <class Ws>
void FanOut(benchmark::State& state) {
  if (!servers().error.empty()) {
    state.SkipWithError(servers().error.c_str());
    return;
  }
  const int count = static_cast<int>(state.range(0));
  std::vector<double> fan_out_ms;
  {
    Fleet<Ws> fleet(count, kClientThreads);
    if (!fleet.error().empty()) {
      state.SkipWithError(("connect: " + fleet.error()).c_str());
      return;
    }
    // Joined, announced to the devices already there, and the announcements delivered.
    if (!wait_for([&] { return fleet.settled() && registered() == static_cast<std::size_t>(count); }, 60s)) {
      state.SkipWithError("devices not admitted in time");
      return;
    }
    std::this_thread::sleep_for(500ms);
    for (auto _ : state) {
      const std::uint64_t seq = next_seq();
      fleet.arrivals().reset(seq);
      kivo::json::Value event = probe(seq);
      const auto start = Clock::now();
      kivo::mesh::broadcast_mesh_event(std::move(event));
      const auto last = fleet.arrivals().last_arrival(seq);
      if (!last) {
        state.SkipWithError("a device missed a broadcast");
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(*last - start).count());
      fan_out_ms.push_back(std::chrono::duration<double, std::milli>(*last - start).count());
    }
  }
  (void)wait_for([] { return registered() == 0; }, 30s);
  state.counters["fanout_med_ms"] = percentile(fan_out_ms, 0.5);
  state.counters["fanout_p99_ms"] = percentile(fan_out_ms, 0.99);
  state.counters["fanout_max_ms"] = percentile(fan_out_ms, 1.0);
}

void Direct(benchmark::State& state) { FanOut<PlainWs>(state); }
void Proxied(benchmark::State& state) { FanOut<TlsWs>(state); }
BENCHMARK(Direct)->Arg(kDevices)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Proxied)->Arg(kDevices)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kivo::log::init({.console = kivo::log::Config::Console::none, .default_level = kivo::log::Level::warn});
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path data = kivo::platform::temp_dir() / ("kivo-proxy-bench-" + std::to_string(::getpid()));
  fs::create_directories(data);
  ::setenv("KIVO_DATA_DIR", data.c_str(), 1);
  ::unsetenv("KIVO_FRONTEND_DIR");

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(data, ignored);
  return 0;
}
