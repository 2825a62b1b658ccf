// The mesh hub under a field's worth of devices: serve_mesh_ws on a runtime of this program's
// own (a thread pool of one worker per logical CPU, as the desktop program runs it) and a free
// loopback port, with real WebSocket devices connected to it.
//
//  - FanOut/200: one broadcast_mesh_event until the last of 200 devices has the frame (goals:
//    median under 20 ms, p99 under 100 ms). FanOut/1 is the baseline of the same run: the same
//    path with one device, so the ratio is what the other 199 add.
//  - FanOut also reports how long broadcast_mesh_event took to return to its caller with the
//    hub idle, beside a bare post of an empty task to the same runtime (the floor of any
//    hand-off through the runtime's queue). Goal: under 50 us.
//  - ReturnDuringFanOut: the same return time while a 200-device fan-out is in flight, with
//    the bare post measured at the same moments.
//  - IdleMemory: the growth of this process's resident memory (VmRSS in /proc/self/status)
//    per idle device, 200 devices connected, named and announced, and beside it the growth of
//    the heap in use (mallinfo2), which leaves out pages the allocator keeps after a burst.
//    The devices live in a child process (this program started again with --idle-devices),
//    so only the hub's side counts. "cold" is the first 200 on a fresh hub (it includes what
//    the hub and its threads set up once), "warm" a second 200 after the first have left.
//    Goal: under 64 KB.
//
// Devices in this process run on two client threads of their own. Patient files come from an
// empty data folder of the run's own, so "sync" is small.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <malloc.h>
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "json/json_value.hpp"
#include "mesh/broadcast.hpp"
#include "mesh/client_registry.hpp"
#include "mesh/hub_server.hpp"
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

// KIVO_BENCH_HUB_THREADS and KIVO_BENCH_CLIENT_THREADS override the thread counts.
int threads_from_env(const char* name, int fallback) {
  const char* value = std::getenv(name);
  const int chosen = value ? std::atoi(value) : 0;
  return chosen > 0 ? chosen : fallback;
}
const int kHubThreads = threads_from_env("KIVO_BENCH_HUB_THREADS", static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
const int kClientThreads = threads_from_env("KIVO_BENCH_CLIENT_THREADS", 2);
constexpr auto kArrivalLimit = 10s;

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::uint16_t free_loopback_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// VmRSS of this process in KB.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The hub of the whole run, started on first use and never stopped.
struct Hub {
  Hub() : runtime(static_cast<std::size_t>(kHubThreads)), port(free_loopback_port()) {
    asio::co_spawn(runtime, kivo::mesh::serve_mesh_ws(port), asio::detached);
    // Listening once a connection is taken (this one ends as a failed upgrade).
    asio::io_context io;
    for (int attempt = 0; attempt < 500; ++attempt) {
      tcp::socket socket(io);
      beast::error_code ec;
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  asio::thread_pool runtime;
  std::uint16_t port;
};

Hub& hub() {
  static Hub* instance = new Hub();
  return *instance;
}

bool wait_for(auto done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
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
    Slot& slot = slots[seq % kRing];
    slot.count.store(0);
    slot.last.store(0);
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
  // The moment the last device had frame `seq`; nothing within the limit.
  std::optional<Clock::time_point> last_arrival(std::uint64_t seq) {
    Slot& slot = slots[seq % kRing];
    std::unique_lock lock(mutex);
    if (!all_in.wait_for(lock, kArrivalLimit, [&] { return slot.count.load() >= target; })) return std::nullopt;
    return Clock::time_point(Clock::duration(slot.last.load()));
  }
};

// `count` WebSocket devices on /ws/bench-<n>, named "Bench <n>", each reading every frame.
class Fleet {
 public:
  Fleet(std::uint16_t port, int count, int threads) {
    arrivals_.target = count;
    expected_joins_ = static_cast<long>(count) * (count - 1);
    for (int n = 0; n < count; ++n) {
      auto device = std::make_unique<Device>(io_);
      beast::error_code ec;
      device->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) device->ws.handshake("127.0.0.1", "/ws/bench-" + std::to_string(n), ec);
      // "sync" comes once the hub has the device in its table, so the announcements below reach it.
      if (!ec) device->ws.read(device->buffer, ec);
      device->buffer.clear();
      if (ec) {
        error_ = ec.message();
        return;
      }
      devices_.push_back(std::move(device));
    }
    for (auto& device : devices_) read(*device);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    // Named one after the other, as devices come into a field, each differently: the registry
    // keeps one device per name. The next waits until everyone has seen the last one join.
    for (int n = 0; n < count; ++n) {
      if (!name(*devices_[n], n) ||
          !wait_for([&] { return joined_.load() >= static_cast<long>(n + 1) * (count - 1); }, 10s)) {
        error_ = "naming device " + std::to_string(n);
        return;
      }
    }
  }
  ~Fleet() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  const std::string& error() const { return error_; }
  // Every device has seen every other one join, so the hub is quiet again.
  bool settled() const { return error_.empty() && joined_.load() == expected_joins_; }
  Arrivals& arrivals() { return arrivals_; }
  // Frames that reached a device after a later broadcast had.
  long reordered() const { return reordered_.load(); }

 private:
  struct Device {
    explicit Device(asio::io_context& io) : ws(asio::make_strand(io)) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    std::uint64_t last_seq = 0;
  };

  bool name(Device& device, int n) {
    auto text = std::make_shared<std::string>(R"({"type":"set_name","name":"Bench )" + std::to_string(n) +
                                              R"(","role":"medic"})");
    std::promise<bool> sent;
    asio::post(device.ws.get_executor(), [&device, &sent, text] {
      device.ws.async_write(asio::buffer(*text), [&sent, text](beast::error_code ec, std::size_t) { sent.set_value(!ec); });
    });
    return sent.get_future().get();
  }

  void read(Device& device) {
    device.ws.async_read(device.buffer, [this, &device](beast::error_code ec, std::size_t) {
      if (ec) return;
      const auto at = Clock::now();
      const auto data = device.buffer.cdata();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (const auto key = text.find("\"seq\":"); key != std::string_view::npos) {
        const std::uint64_t seq = std::strtoull(text.data() + key + 6, nullptr, 10);
        if (seq < device.last_seq) reordered_.fetch_add(1);
        device.last_seq = seq;
        arrivals_.arrived(seq, at);
      } else if (text.find("\"type\":\"client_joined\"") != std::string_view::npos) {
        joined_.fetch_add(1);
      }
      device.buffer.consume(device.buffer.size());
      read(device);
    });
  }

  asio::io_context io_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::thread> threads_;
  std::atomic<long> joined_{0};
  std::atomic<long> reordered_{0};
  long expected_joins_ = 0;
  Arrivals arrivals_;
  std::string error_;
};

std::size_t registered() { return kivo::mesh::mesh_clients().size(); }

// Connected, named and announced to the others; an error text otherwise.
std::optional<std::string> ready(Fleet& fleet, int count) {
  if (!fleet.error().empty()) return "connect: " + fleet.error();
  if (!wait_for([&] { return fleet.settled() && registered() == static_cast<std::size_t>(count); }, 30s)) {
    return "devices not admitted in time";
  }
  return std::nullopt;
}

// After a fleet has gone: the hub has cleaned every connection up (and sent its client_left).
void settle_after_leaving() { (void)wait_for([] { return registered() == 0; }, 20s); }

kivo::json::Value probe(std::uint64_t seq) {
  return kivo::json::Value(
      kivo::json::Object::from_members({{"seq", static_cast<std::int64_t>(seq)}, {"type", "bench_probe"}}));
}

std::uint64_t next_seq() {
  static std::uint64_t seq = 0;
  return ++seq;
}

// A bare post of an empty task to the hub's runtime, as the caller sees it.
double bare_post_us() {
  const auto start = Clock::now();
  asio::post(hub().runtime, [] {});
  return micros(Clock::now() - start);
}

// The idle devices of IdleMemory: this program again, in --idle-devices mode. Writes one line
// once every one has seen all the others join, and keeps them until its standard input closes.
struct IdleDevices {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;

  bool start(std::uint16_t port, int count) {
    int down[2], up[2];
    if (::pipe(down) != 0) return false;
    if (::pipe(up) != 0) return false;
    const std::string port_text = std::to_string(port), count_text = std::to_string(count);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(down[0], 0);
      ::dup2(up[1], 1);
      ::close(down[1]);
      ::close(up[0]);
      const char* argv[] = {"kivo_bench_mesh", "--idle-devices", port_text.c_str(), count_text.c_str(), nullptr};
      ::execv("/proc/self/exe", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_child = down[1];
    from_child = up[0];
    char line[8] = {};
    return pid > 0 && ::read(from_child, line, sizeof line) > 0 && line[0] == 'r';
  }
  ~IdleDevices() {
    if (to_child >= 0) ::close(to_child);
    if (from_child >= 0) ::close(from_child);
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

int run_idle_devices(std::uint16_t port, int count) {
  Fleet fleet(port, count, 1);
  if (!fleet.error().empty() || !wait_for([&] { return fleet.settled(); }, 30s)) return 1;
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}

// The heap in use (all malloc arenas), in KB.
double heap_in_use_kb() { return static_cast<double>(::mallinfo2().uordblks) / 1024; }

struct Growth {
  double resident_kb = 0;  // per device
  double heap_kb = 0;      // per device
};

// The growth of one round of kDevices idle devices.
std::optional<Growth> idle_round() {
  const long resident_before = resident_kb();
  const double heap_before = heap_in_use_kb();
  IdleDevices devices;
  if (!devices.start(hub().port, kDevices)) return std::nullopt;
  if (!wait_for([] { return registered() == kDevices; }, 20s)) return std::nullopt;
  std::this_thread::sleep_for(300ms);  // the last announcements' sends have finished
  return Growth{static_cast<double>(resident_kb() - resident_before) / kDevices,
                (heap_in_use_kb() - heap_before) / kDevices};
}

// After a round: every device gone and the hub done announcing it (the heap holds still).
void settle_after_round() {
  settle_after_leaving();
  double last = heap_in_use_kb();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(200ms);
    const double now = heap_in_use_kb();
    if (std::abs(now - last) < 16) return;
    last = now;
  }
}

void IdleMemory(benchmark::State& state) {
  std::optional<Growth> cold, warm;
  for (auto _ : state) {
    cold = idle_round();
    settle_after_round();
    warm = idle_round();
    settle_after_round();
  }
  if (!cold || !warm) {
    state.SkipWithError("idle devices not admitted");
    return;
  }
  state.counters["cold_rss_kb_per_device"] = cold->resident_kb;
  state.counters["warm_rss_kb_per_device"] = warm->resident_kb;
  state.counters["cold_heap_kb_per_device"] = cold->heap_kb;
  state.counters["warm_heap_kb_per_device"] = warm->heap_kb;
}
// First, so "cold" meets a hub that has had no device yet.
BENCHMARK(IdleMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void FanOut(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<double> fan_out_ms, return_us, post_us;
  {
    Fleet fleet(hub().port, count, kClientThreads);
    if (auto error = ready(fleet, count)) {
      state.SkipWithError(error->c_str());
      return;
    }
    for (auto _ : state) {
      const std::uint64_t seq = next_seq();
      fleet.arrivals().reset(seq);
      kivo::json::Value event = probe(seq);
      const auto start = Clock::now();
      kivo::mesh::broadcast_mesh_event(std::move(event));
      const auto returned = Clock::now();
      const auto last = fleet.arrivals().last_arrival(seq);
      if (!last) {
        state.SkipWithError("a device missed a broadcast");
        break;
      }
      post_us.push_back(bare_post_us());
      state.SetIterationTime(std::chrono::duration<double>(*last - start).count());
      fan_out_ms.push_back(std::chrono::duration<double, std::milli>(*last - start).count());
      return_us.push_back(micros(returned - start));
    }
  }
  settle_after_leaving();
  state.counters["fanout_med_ms"] = percentile(fan_out_ms, 0.5);
  state.counters["fanout_p99_ms"] = percentile(fan_out_ms, 0.99);
  state.counters["return_med_us"] = percentile(return_us, 0.5);
  state.counters["return_p99_us"] = percentile(return_us, 0.99);
  state.counters["post_med_us"] = percentile(post_us, 0.5);
  state.counters["post_p99_us"] = percentile(post_us, 0.99);
}
BENCHMARK(FanOut)->Arg(1)->Arg(kDevices)->Iterations(500)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each round: one broadcast starts a fan-out, then four more are timed 200 us apart while it
// is in flight, each beside a bare post; the round ends when all five reached every device.
// "reordered" counts frames a device got after a later one (the order of the calls is kept).
void ReturnDuringFanOut(benchmark::State& state) {
  constexpr int kTimed = 4;
  std::vector<double> return_us, post_us;
  double reordered = 0;
  {
    Fleet fleet(hub().port, kDevices, kClientThreads);
    if (auto error = ready(fleet, kDevices)) {
      state.SkipWithError(error->c_str());
      return;
    }
    for (auto _ : state) {
      const std::uint64_t first = next_seq();
      fleet.arrivals().reset(first);
      kivo::mesh::broadcast_mesh_event(probe(first));
      std::uint64_t seq = first;
      double round_us = 0;
      for (int i = 0; i < kTimed; ++i) {
        const auto pause_until = Clock::now() + 200us;
        while (Clock::now() < pause_until) {
        }
        seq = next_seq();
        fleet.arrivals().reset(seq);
        kivo::json::Value event = probe(seq);
        const auto start = Clock::now();
        kivo::mesh::broadcast_mesh_event(std::move(event));
        const double took = micros(Clock::now() - start);
        return_us.push_back(took);
        round_us += took;
        post_us.push_back(bare_post_us());
      }
      bool all = true;
      for (std::uint64_t s = first; s <= seq; ++s) all = all && fleet.arrivals().last_arrival(s).has_value();
      if (!all) {
        state.SkipWithError("a device missed a broadcast");
        break;
      }
      state.SetIterationTime(round_us / kTimed / 1e6);
    }
    reordered = static_cast<double>(fleet.reordered());
  }
  settle_after_leaving();
  state.counters["return_med_us"] = percentile(return_us, 0.5);
  state.counters["return_p99_us"] = percentile(return_us, 0.99);
  state.counters["return_max_us"] = percentile(return_us, 1.0);
  state.counters["reordered"] = reordered;
  state.counters["post_med_us"] = percentile(post_us, 0.5);
  state.counters["post_p99_us"] = percentile(post_us, 0.99);
}
BENCHMARK(ReturnDuringFanOut)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  kivo::log::init({.console = kivo::log::Config::Console::none, .default_level = kivo::log::Level::warn});
  if (argc == 4 && std::string_view(argv[1]) == "--idle-devices") {
    return run_idle_devices(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  }
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path data = kivo::platform::temp_dir() / ("kivo-mesh-bench-" + std::to_string(::getpid()));
  fs::create_directories(data);
  ::setenv("KIVO_DATA_DIR", data.c_str(), 1);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(data, ignored);
  return 0;
}
