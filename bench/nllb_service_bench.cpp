// What the translation service adds to a translation: POST /translate on a running kivo_nllb
// over one keep-alive loopback connection, beside the same translation called in this process
// on the same model folder (the translator slot's translate, as the service's blocking thread
// calls it). A 10-word English text to Spanish on the tiny model of the engine's tests.
//
// The two sides alternate call by call, so load from elsewhere on the machine falls on both
// alike. Bar: the median round trip at most 1 ms above the median engine call, 1,000 of each.
// The service's answer must carry the text the engine gives here.
//
// A plain program rather than a Google Benchmark: the service is another process and the
// figure is a difference checked here (exit 1 when the bar is missed, 2 when the run failed).
//
//   kivo_bench_nllb_service MODELS_DIR PORT TOKEN_FILE [CALLS]   (default 1000 a side)
//
// bench/nllb_service_bench.sh makes the model and starts the service. Not run by CI.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "bin/kivo_nllb/nllb_engine.hpp"
#include "json/json_parse.hpp"
#include "platform/files.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Clock = std::chrono::steady_clock;
using namespace kivo;

constexpr const char* kText = "Good morning, the patient is resting in the tent today.";

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[noreturn]] void give_up(const std::string& why) {
  fmt::print(stderr, "{}\n", why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) give_up("usage: kivo_bench_nllb_service MODELS_DIR PORT TOKEN_FILE [CALLS]");
  const std::string port = argv[2];
  const std::size_t calls = argc > 4 ? std::stoul(argv[4]) : 1000;
  auto token_file = platform::read_file(argv[3]);
  if (!token_file) give_up("cannot read the token: " + token_file.error().text());
  std::string token = *token_file;
  while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();

  auto translator = nllb::nllb_load_models_in(argv[1]);
  if (!translator) give_up("cannot load the model: " + translator.error());
  nllb::TranslatorState state;
  (void)state.fill(std::move(*translator));

  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  stream.connect(resolver.resolve("127.0.0.1", port));
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  bhttp::request<bhttp::string_body> request(bhttp::verb::post, "/translate", 11);
  request.set(bhttp::field::host, "127.0.0.1:" + port);
  request.set(bhttp::field::content_type, "application/json");
  request.set(bhttp::field::authorization, "Bearer " + token);
  request.keep_alive(true);
  request.body() = fmt::format(R"({{"text":"{}","source":"en","target":"es"}})", kText);
  request.prepare_payload();
  beast::flat_buffer buffer;

  std::string expected;
  std::vector<double> engine;
  std::vector<double> service;
  engine.reserve(calls);
  service.reserve(calls);
  for (std::size_t i = 0; i < calls; ++i) {
    auto start = Clock::now();
    auto translated = state.translate(kText, "en", "es");
    engine.push_back(micros_since(start));
    if (!translated) give_up("the engine failed: " + translated.error());
    if (i == 0) expected = translated->translated;

    start = Clock::now();
    bhttp::write(stream, request);
    bhttp::response<bhttp::string_body> response;
    bhttp::read(stream, buffer, response);
    service.push_back(micros_since(start));
    if (response.result_int() != 200 || !response.keep_alive()) {
      give_up(fmt::format("the service answered {}: {}", response.result_int(), response.body()));
    }
    if (i == 0) {
      auto reply = json::parse(response.body());
      const json::Value* text = reply && reply->as_object() ? reply->as_object()->find("translated") : nullptr;
      if (text == nullptr || text->as_string() == nullptr || *text->as_string() != expected) {
        give_up("the service's translation differs from the engine's: " + response.body());
      }
    }
  }

  const double engine_median = median(engine);
  const double service_median = median(service);
  const double overhead = service_median - engine_median;
  fmt::print("translation of {} words ({} output characters), {} calls a side\n", 10, expected.size(), calls);
  fmt::print("  engine call alone    median {:9.1f} us\n", engine_median);
  fmt::print("  /translate round trip median {:9.1f} us\n", service_median);
  fmt::print("  service overhead     {:9.1f} us  (bar: at most 1000 us)  {}\n", overhead,
             overhead <= 1000.0 ? "met" : "MISSED");
  return overhead <= 1000.0 ? 0 : 1;
}
