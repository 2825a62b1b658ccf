// A field's working load on the HTTPS API, bounded in count and time: 50 devices each poll
// GET /api/patients every 2 s over a store of 500 sealed patients while 5 devices each post a
// chat message and consume one unit of stock every second. Every device holds one keep-alive
// TLS connection and a field session it got the way a phone does (a join credential spent at
// POST /api/session). The program's own route table is served on a free loopback port by a
// runtime of one worker per logical CPU, as the listeners run it.
//
// Bars (exit 1 when one is missed): no request fails, no chat message and no unit of stock
// that was answered 200 is missing from the stores at the end, p99 latency of every request
// under 100 ms. Beside the figures, measured in the same run: the baseline of GET /health
// (the transport alone) polled under the same load, and list_patients, send_chat and
// consume_inventory called directly with the server idle, so each figure reads as a ratio to
// its floor. The direct writes count towards what the stores must hold at the end.
//
// A plain program rather than a Google Benchmark: the figure is the tail of one schedule of
// many devices over a fixed time, not the mean of a loop repeated until stable.
//
//   kivo_bench_field_load [SECONDS]    (default 30, at most 90: the chat keeps its newest 500
//                                       messages, and the writers must not outgrow that)
//
// Loopback only; everything lives in a fresh folder under the temporary folder, removed at
// the end. Not run by CI.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "commands/logistics/inventory.hpp"
#include "commands/patient_store.hpp"
#include "commands/setup/certificates.hpp"
#include "commands/patients.hpp"
#include "http/api/api_router.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "http/tls_config.hpp"
#include "json/json_parse.hpp"
#include "json/json_value.hpp"
#include "mesh/chat.hpp"
#include "mesh/join_token.hpp"
#include "mesh/lan_address.hpp"
#include "records/chat_message.hpp"
#include "platform/log.hpp"
#include "platform/process_info.hpp"
#include "storage/record_store.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace fs = std::filesystem;
using asio::awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPatients = 500;
constexpr int kPollers = 50;
constexpr int kWriters = 5;
constexpr auto kPollEvery = 2s;
constexpr auto kWriteEvery = 1s;
constexpr auto kHealthEvery = 100ms;
constexpr auto kRequestLimit = 10s;  // a request not answered by then counts as failed
constexpr std::int64_t kStartStock = 1'000'000;
constexpr std::string_view kItem = "LOAD-GAUZE";
constexpr double kBarMs = 100.0;

enum Kind { kPoll, kChat, kConsume, kHealth, kKinds };
constexpr const char* kKindNames[kKinds] = {"GET /api/patients", "POST /api/mesh/chat",
                                           "POST /api/inventory/{id}/consume", "GET /health (baseline)"};

// What every device reports, under one lock: the latencies and the failures.
struct Tally {
  std::mutex mutex;
  std::vector<double> ms[kKinds];
  int failures[kKinds] = {};
  std::vector<std::string> failure_texts;  // the first few, for the report
  std::set<std::string> chat_sent;         // texts the chat must hold at the end
  std::int64_t consumed = 0;               // units taken out of the stock

  void ok(Kind kind, double latency_ms) {
    std::lock_guard lock(mutex);
    ms[kind].push_back(latency_ms);
  }
  void failed(Kind kind, std::string text) {
    std::lock_guard lock(mutex);
    ++failures[kind];
    if (failure_texts.size() < 10) failure_texts.push_back(fmt::format("{}: {}", kKindNames[kind], text));
  }
};

// A stored patient of about 4 KB, shaped as the front end fills one.
kivo::json::Value patient_document(int n) {
  using kivo::json::Array;
  using kivo::json::Object;
  Array events;
  for (int i = 0; i < 8; ++i) {
    events.emplace_back(Object::from_members(
        {{"id", fmt::format("EVT-{}-{}", n, i)},
         {"timestamp", fmt::format("2025-03-14T{:02}:{:02}:00+01:00", 8 + i, (i * 7) % 60)},
         {"type", i % 3 ? "observation" : "medication"},
         {"summary", "Reassessed airway, breathing and circulation; vitals stable, pain controlled"}}));
  }
  std::string notes;
  while (notes.size() < 1500) notes += "Shrapnel wound left forearm, dressed and elevated. Tetanus status unknown. ";
  return Object::from_members({
      {"id", fmt::format("PAT-LOAD-{:04}", n)},
      {"name", fmt::format("Casualty {}", n)},
      {"age", 20 + n % 60},
      {"sex", n % 2 ? "F" : "M"},
      {"admittedAt", fmt::format("2025-03-14T{:02}:{:02}:{:02}+01:00", n / 3600 % 24, n / 60 % 60, n % 60)},
      {"wardId", fmt::format("ward-{}", n % 4)},
      {"roomNumber", fmt::format("{}", n % 30)},
      {"status", n % 5 ? "active" : "stable"},
      {"triage", Object::from_members({{"priority", fmt::format("T{}", 1 + n % 4)}})},
      {"events", std::move(events)},
      {"notes", notes},
  });
}

using Stream = beast::ssl_stream<beast::tcp_stream>;

struct Answer {
  unsigned status = 0;
  std::string body;
  std::string error;  // set when no answer came
};

awaitable<Answer> exchange(Stream& stream, bhttp::verb verb, std::string target, std::string token, std::string body) {
  bhttp::request<bhttp::string_body> request(verb, target, 11);
  request.set(bhttp::field::host, "127.0.0.1");
  request.keep_alive(true);
  if (!token.empty()) request.set(bhttp::field::authorization, "Bearer " + token);
  if (!body.empty()) {
    request.set(bhttp::field::content_type, "application/json");
    request.body() = std::move(body);
  }
  request.prepare_payload();
  Answer answer;
  try {
    beast::get_lowest_layer(stream).expires_after(kRequestLimit);
    co_await bhttp::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
    answer.status = parser.get().result_int();
    answer.body = std::move(parser.get().body());
  } catch (const std::exception& error) {
    answer.error = error.what();
  }
  co_return answer;
}

struct Server {
  std::uint16_t port = 0;
  fs::path ca_file;
};

// One device: connects, trusts only the run's root, spends its join credential, then keeps
// to its schedule until `until`. `work` is called at each tick with the tick's number.
class Device {
 public:
  Device(asio::any_io_executor executor, asio::ssl::context& tls, const Server& server)
      : stream_(executor, tls), server_(server) {}

  awaitable<bool> join(const std::string& name, const std::string& role, const std::string& client_id,
                       Tally& tally) {
    try {
      auto& socket = beast::get_lowest_layer(stream_);
      socket.expires_after(kRequestLimit);
      co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_.port),
                                    asio::use_awaitable);
      socket.socket().set_option(tcp::no_delay(true));
      co_await stream_.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    } catch (const std::exception& error) {
      tally.failed(kHealth, fmt::format("{} could not connect: {}", client_id, error.what()));
      co_return false;
    }
    const std::string join = kivo::mesh::issue_join_credential(name, role);
    Answer grant = co_await exchange(stream_, bhttp::verb::post, "/api/session", join,
                                     fmt::format(R"({{"client_id":"{}"}})", client_id));
    auto parsed = kivo::json::parse(grant.body);
    const kivo::json::Value* token = parsed && parsed->as_object() ? parsed->as_object()->find("access_token") : nullptr;
    if (grant.status != 200 || token == nullptr || !token->as_string()) {
      tally.failed(kHealth, fmt::format("{} could not join: {} {}{}", client_id, grant.status, grant.body, grant.error));
      co_return false;
    }
    token_ = *token->as_string();
    co_return true;
  }

  // One timed request; a failure is counted and described, a success returns the body.
  awaitable<std::optional<std::string>> timed(Kind kind, bhttp::verb verb, std::string target, std::string body,
                                              Tally& tally) {
    const auto start = Clock::now();
    Answer answer = co_await exchange(stream_, verb, std::move(target), token_, std::move(body));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (answer.status != 200) {
      tally.failed(kind, answer.error.empty() ? fmt::format("{} {}", answer.status, answer.body.substr(0, 200))
                                              : answer.error);
      co_return std::nullopt;
    }
    tally.ok(kind, ms);
    co_return std::move(answer.body);
  }

 private:
  Stream stream_;
  const Server& server_;
  std::string token_;
};

awaitable<void> wait_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(at);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<void> poller(asio::ssl::context& tls, const Server& server, int n, Clock::time_point start,
                       Clock::time_point until, Tally& tally) {
  Device device(co_await asio::this_coro::executor, tls, server);
  if (!co_await device.join(fmt::format("Poller {:02}", n), "medic", fmt::format("poll-{:02}", n), tally)) co_return;
  // Spread over the period, as devices that joined at different moments are.
  bool checked = false;
  for (auto at = start + kPollEvery * n / kPollers; at < until; at += kPollEvery) {
    co_await wait_until(at);
    auto body = co_await device.timed(kPoll, bhttp::verb::get, "/api/patients", "", tally);
    // The first list of each device is read through, the later ones only timed: parsing every
    // answer would make the clients, not the server, the bottleneck of the run.
    if (!body || std::exchange(checked, true)) continue;
    auto rows = kivo::json::parse(*body);
    const std::size_t count = rows && rows->as_array() ? rows->as_array()->size() : 0;
    if (count != kPatients) tally.failed(kPoll, fmt::format("{} patients listed, not {}", count, kPatients));
  }
}

awaitable<void> writer(asio::ssl::context& tls, const Server& server, int n, Clock::time_point start,
                       Clock::time_point until, Tally& tally) {
  Device device(co_await asio::this_coro::executor, tls, server);
  if (!co_await device.join(fmt::format("Writer {}", n), "responder", fmt::format("write-{}", n), tally)) co_return;
  int tick = 0;
  for (auto at = start + kWriteEvery * n / kWriters; at < until; at += kWriteEvery, ++tick) {
    co_await wait_until(at);
    const std::string text = fmt::format("load w{} #{}", n, tick);
    if (co_await device.timed(kChat, bhttp::verb::post, "/api/mesh/chat", fmt::format(R"({{"message":"{}"}})", text),
                              tally)) {
      std::lock_guard lock(tally.mutex);
      tally.chat_sent.insert(text);
    }
    if (co_await device.timed(kConsume, bhttp::verb::post, fmt::format("/api/inventory/{}/consume", kItem),
                              R"({"amount":1})", tally)) {
      std::lock_guard lock(tally.mutex);
      ++tally.consumed;
    }
  }
}

awaitable<void> health_prober(asio::ssl::context& tls, const Server& server, Clock::time_point start,
                              Clock::time_point until, Tally& tally) {
  Device device(co_await asio::this_coro::executor, tls, server);
  if (!co_await device.join("Baseline", "medic", "baseline", tally)) co_return;
  for (auto at = start; at < until; at += kHealthEvery) {
    co_await wait_until(at);
    (void)co_await device.timed(kHealth, bhttp::verb::get, "/health", "", tally);
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

void fill_store(const fs::path& data) {
  for (int n = 0; n < kPatients; ++n) {
    const kivo::json::Value document = patient_document(n);
    const std::string id = *document.as_object()->find("id")->as_string();
    if (!kivo::storage::write_json_secure(kivo::commands::patient_file_path(id), document)) {
      std::fprintf(stderr, "could not write patient %s under %s\n", id.c_str(), data.c_str());
      std::exit(2);
    }
  }
  kivo::records::InventoryItem item;
  item.id = std::string(kItem);
  item.name = "Gauze roll";
  item.quantity = kStartStock;
  item.category = "dressing";
  item.unit = "roll";
  if (!kivo::commands::save_inventory({item})) {
    std::fprintf(stderr, "could not write the inventory\n");
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 90) : 30;
  const fs::path root = kivo::platform::temp_dir() / fmt::format("kivo-field-load-{}", ::getpid());
  ::setenv("KIVO_DATA_DIR", (root / "data").c_str(), 1);
  ::setenv("KIVO_MODELS_DIR", (root / "models").c_str(), 1);
  ::setenv("KIVO_FRONTEND_DIR", (root / "no-front-end").c_str(), 1);
  ::unsetenv("KIVO_DEV_SSL");
  fs::create_directories(root / "data");
  struct RemoveRoot {
    fs::path path;
    ~RemoveRoot() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove_root{root};
  kivo::mesh::ScopedLanProbeTarget lan("127.0.0.1");
  kivo::log::init({.console = kivo::log::Config::Console::err, .default_level = kivo::log::Level::warn});

  if (auto made = kivo::setup::regenerate_certs(); !made) {
    std::fprintf(stderr, "certificates: %s\n", made.error().c_str());
    return 2;
  }
  const fs::path ssl = kivo::setup::ssl_dir();
  fill_store(root / "data");

  // The operation alone, the server idle: the floor the poll cannot go below.
  std::vector<double> direct;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    const kivo::commands::PatientList rows = kivo::commands::list_patients(std::nullopt, std::nullopt);
    direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!rows->as_array() || rows->as_array()->size() != kPatients) {
      std::fprintf(stderr, "list_patients does not see the %d patients\n", kPatients);
      return 2;
    }
  }

  // The writes alone, the server idle; what they store counts like the devices' writes.
  Tally tally;
  std::vector<double> direct_chat;
  std::vector<double> direct_consume;
  for (int i = 0; i < 10; ++i) {
    kivo::records::ChatMessage message;
    message.sender_name = "Direct";
    message.sender_role = "medic";
    message.message = fmt::format("direct #{}", i);
    auto t0 = Clock::now();
    const bool sent = static_cast<bool>(kivo::mesh::send_chat(message));
    direct_chat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    const bool consumed = static_cast<bool>(kivo::commands::consume_inventory(kItem, 1, std::string("Direct")));
    direct_consume.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!sent || !consumed) {
      std::fprintf(stderr, "the writes fail with the server idle\n");
      return 2;
    }
    tally.chat_sent.insert(message.message);
    ++tally.consumed;
  }

  // The server: the program's table over TLS on a runtime of one worker per logical CPU.
  const unsigned workers = kivo::http::default_worker_count();
  asio::thread_pool server_pool(workers);
  auto read_file = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  auto server_tls = kivo::http::make_tls_context(read_file(ssl / "cert.pem"), read_file(ssl / "key.pem"));
  if (!server_tls) {
    std::fprintf(stderr, "TLS: %s\n", server_tls.error().c_str());
    return 2;
  }
  auto acceptor = kivo::http::bind_listener(server_pool.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!acceptor) {
    std::fprintf(stderr, "bind: %s\n", acceptor.error().message().c_str());
    return 2;
  }
  Server server{acceptor->local_endpoint().port(), ssl / "rootCA.pem"};
  asio::co_spawn(server_pool, kivo::http::serve_tls(std::move(*acceptor), std::move(*server_tls),
                                                    kivo::http::api::build_router()),
                 [](std::exception_ptr, auto&&...) {});

  // The devices: coroutines on a client pool of their own, trusting only the run's root.
  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  client_tls.load_verify_file(server.ca_file.string());
  client_tls.set_verify_mode(asio::ssl::verify_peer);
  asio::thread_pool client_pool(8);
  const auto start = Clock::now() + 2s;  // time to connect and join first
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<std::future<void>> done;
  auto launch = [&](awaitable<void> device) {
    done.push_back(asio::co_spawn(client_pool, std::move(device), asio::use_future));
  };
  for (int n = 0; n < kPollers; ++n) launch(poller(client_tls, server, n, start, until, tally));
  for (int n = 0; n < kWriters; ++n) launch(writer(client_tls, server, n, start, until, tally));
  launch(health_prober(client_tls, server, start, until, tally));

  bool finished = true;
  const auto give_up = until + kRequestLimit + 5s;
  for (auto& device : done) {
    if (device.wait_for(give_up - Clock::now()) != std::future_status::ready) {
      finished = false;
      break;
    }
    try {
      device.get();
    } catch (const std::exception& error) {
      tally.failed(kHealth, fmt::format("a device stopped: {}", error.what()));
    }
  }
  if (!finished) {
    std::fprintf(stderr, "the devices did not finish within the run's bound\n");
    server_pool.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
    std::_Exit(1);
  }
  client_pool.join();

  // What was answered 200 must be in the stores.
  auto chat_now = kivo::mesh::get_chat(1000);
  std::size_t chat_found = 0;
  if (chat_now && chat_now->as_array()) {
    for (const kivo::json::Value& message : *chat_now->as_array()) {
      const kivo::json::Value* text = message.as_object() ? message.as_object()->find("message") : nullptr;
      if (text && text->as_string() && tally.chat_sent.count(*text->as_string())) ++chat_found;
    }
  }
  std::int64_t stock = -1;
  if (auto stored = kivo::commands::get_inventory()) {
    for (const auto& item : *stored) {
      if (item.id == kItem) stock = item.quantity;
    }
  }
  server_pool.stop();
  server_pool.join();

  std::printf("%d s, %d patients, %d pollers every %lld s, %d writers (chat + consume every %lld s), %u server "
              "workers, %u CPUs, HTTPS keep-alive on loopback\n",
              seconds, kPatients, kPollers, static_cast<long long>(kPollEvery.count()), kWriters,
              static_cast<long long>(kWriteEvery.count()), workers, kivo::http::default_worker_count());
  std::printf("%-34s %8s %8s %9s %9s %9s\n", "request", "answered", "failed", "p50 ms", "p99 ms", "max ms");
  std::vector<double> all;
  int failures = 0;
  for (int kind = 0; kind < kKinds; ++kind) {
    const auto& values = tally.ms[kind];
    std::printf("%-34s %8zu %8d %9.2f %9.2f %9.2f\n", kKindNames[kind], values.size(), tally.failures[kind],
                percentile(values, 50), percentile(values, 99), percentile(values, 100));
    all.insert(all.end(), values.begin(), values.end());
    failures += tally.failures[kind];
  }
  const double p99 = percentile(all, 99);
  const double poll_p99 = percentile(tally.ms[kPoll], 99);
  std::printf("%-34s %8zu %8d %9.2f %9.2f %9.2f\n", "every request", all.size(), failures, percentile(all, 50), p99,
              percentile(all, 100));
  std::printf("list_patients alone, server idle: p50 %.2f ms, p99 %.2f ms; poll p99 / that p99 = %.2f; "
              "poll p99 / /health p99 = %.2f\n",
              percentile(direct, 50), percentile(direct, 99), poll_p99 / std::max(percentile(direct, 99), 1e-9),
              poll_p99 / std::max(percentile(tally.ms[kHealth], 99), 1e-9));
  std::printf("alone, server idle: send_chat p50 %.2f ms, max %.2f ms; consume_inventory p50 %.2f ms, max %.2f ms\n",
              percentile(direct_chat, 50), percentile(direct_chat, 100), percentile(direct_consume, 50),
              percentile(direct_consume, 100));
  std::printf("chat: %zu sent (answered 200, or sent directly), %zu found in the chat store; stock: %lld consumed, %lld left of %lld "
              "(expected %lld)\n",
              tally.chat_sent.size(), chat_found, static_cast<long long>(tally.consumed), static_cast<long long>(stock),
              static_cast<long long>(kStartStock), static_cast<long long>(kStartStock - tally.consumed));
  for (const std::string& text : tally.failure_texts) std::printf("  failure: %s\n", text.c_str());

  const bool lost = chat_found != tally.chat_sent.size() || stock != kStartStock - tally.consumed;
  const bool slow = p99 >= kBarMs;
  const bool empty = tally.ms[kPoll].empty() || tally.ms[kChat].empty() || tally.ms[kConsume].empty();
  std::printf("%s\n", failures == 0 && !lost && !slow && !empty ? "ok: no failure, nothing lost, p99 under 100 ms"
                                                                  : "BELOW THE BAR");
  return failures == 0 && !lost && !slow && !empty ? 0 : 1;
}
