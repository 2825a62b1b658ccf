// The speech-to-text service's two speed bars, each beside its baseline in the same run:
//
//   model   end-to-end POST /listen (fast off, default threads) on a running kivo_whisper,
//           against the bare runtime: a state made and whisper_full_with_state run in this
//           process on the same 16 kHz samples with the same parameters. Bar: the service's
//           audio seconds per wall second at least 0.95 of the runtime's.
//   decode  decoding and resampling a recording to 16 kHz mono in this process (what the
//           service does before the model), against
//           `ffmpeg -i FILE -f f32le -ac 1 -ar 16000 -` writing to /dev/null. Bar: at most
//           1.3 times ffmpeg's wall time.
//
// Runs alternate between the two sides and the best of each counts, so a burst of load from
// elsewhere on the machine does not count against one side only; the median of each run's
// own ratio is printed beside it. A plain program rather than a Google
// Benchmark: one run takes many seconds, the service is another process, and the figure
// is a ratio checked here (exit 1 when a bar is missed, 2 when the run itself failed).
//
//   kivo_bench_whisper model MODEL WAV PORT TOKEN_FILE [RUNS]   (default 5 runs a side)
//   kivo_bench_whisper decode FILE [RUNS]                       (default 5 runs a side)
//
// bench/whisper_bench.sh makes the model, the recordings and the service. Not run by CI.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <whisper.h>

#include "bin/kivo_whisper/audio_decode.hpp"
#include "bin/kivo_whisper/transcription.hpp"
#include "bin/kivo_whisper/whisper_model.hpp"
#include "platform/files.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Clock = std::chrono::steady_clock;
using namespace kivo;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string read_or_exit(const std::string& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    fmt::print(stderr, "cannot read {}: {}\n", path, bytes.error().text());
    std::exit(2);
  }
  return std::move(*bytes);
}

// One POST /listen?lang=en on a fresh connection; the status and body.
std::pair<unsigned, std::string> post_listen(unsigned short port, const std::string& token, const std::string& wav) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> request(bhttp::verb::post, "/listen?lang=en", 11);
  request.set(bhttp::field::host, "127.0.0.1");
  request.set(bhttp::field::authorization, "Bearer " + token);
  request.set(bhttp::field::content_type, "audio/wav");
  request.body() = wav;
  request.prepare_payload();
  bhttp::write(socket, request);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(1 << 20);
  bhttp::read(socket, buffer, parser);
  return {parser.get().result_int(), parser.get().body()};
}

struct Best {
  double seconds = 0.0;
  bool any = false;
  void take(double s) {
    if (!any || s < seconds) seconds = s;
    any = true;
  }
};

int model_bench(const std::string& model_path, const std::string& wav_path, unsigned short port,
                const std::string& token_path, int runs) {
  const std::string wav = read_or_exit(wav_path);
  std::string token = read_or_exit(token_path);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();

  // The samples the service gets from the same file.
  auto samples = whisper::decode_audio(wav);
  if (!samples) {
    fmt::print(stderr, "cannot decode {}: {}\n", wav_path, samples.error().text);
    return 2;
  }
  const double audio_seconds = static_cast<double>(samples->size()) / 16000.0;
  auto context = whisper::load_model_file(model_path);
  if (!context) {
    fmt::print(stderr, "{}\n", context.error());
    return 2;
  }
  auto choice = whisper::decide_language("en");
  if (!choice) return 2;
  const whisper_full_params params = whisper::run_parameters(false, *choice);

  Best bare, service;
  std::vector<double> pair_ratios;  // service speed over runtime speed, run by run
  for (int run = 0; run < runs; ++run) {
    const auto bare_start = Clock::now();
    whisper_state* state = whisper_init_state(context->get());
    if (state == nullptr) return 2;
    const int code = whisper_full_with_state(context->get(), state, params, samples->data(), static_cast<int>(samples->size()));
    whisper_free_state(state);
    const double bare_seconds = seconds_since(bare_start);
    if (code != 0) {
      fmt::print(stderr, "the runtime failed with code {}\n", code);
      return 2;
    }
    bare.take(bare_seconds);

    const auto service_start = Clock::now();
    const auto [status, body] = post_listen(port, token, wav);
    const double service_seconds = seconds_since(service_start);
    if (status != 200) {
      fmt::print(stderr, "POST /listen answered {}: {}\n", status, body);
      return 2;
    }
    service.take(service_seconds);
    pair_ratios.push_back(bare_seconds / service_seconds);
    fmt::print("run {}: runtime {:.2f} s, service {:.2f} s\n", run + 1, bare_seconds, service_seconds);
  }
  std::sort(pair_ratios.begin(), pair_ratios.end());
  const double median_pair = pair_ratios[pair_ratios.size() / 2];
  const double bare_speed = audio_seconds / bare.seconds;
  const double service_speed = audio_seconds / service.seconds;
  const double ratio = service_speed / bare_speed;
  fmt::print("audio {:.1f} s; best runtime {:.3f} audio s per s, best service {:.3f} audio s per s; ratio {:.3f} (bar 0.95); "
             "median of the runs' own ratios {:.3f}\n",
             audio_seconds, bare_speed, service_speed, ratio, median_pair);
  return ratio >= 0.95 ? 0 : 1;
}

int decode_bench(const std::string& path, int runs) {
  const std::string bytes = read_or_exit(path);
  const std::string command =
      "ffmpeg -nostdin -hide_banner -loglevel error -i '" + path + "' -f f32le -ac 1 -ar 16000 - > /dev/null";
  Best ours, ffmpeg;
  std::size_t samples = 0;
  for (int run = 0; run < runs; ++run) {
    const auto ours_start = Clock::now();
    auto decoded = whisper::decode_audio(bytes);
    const double ours_seconds = seconds_since(ours_start);
    if (!decoded) {
      fmt::print(stderr, "cannot decode {}: {}\n", path, decoded.error().text);
      return 2;
    }
    samples = decoded->size();
    ours.take(ours_seconds);

    const auto ffmpeg_start = Clock::now();
    const int status = std::system(command.c_str());
    const double ffmpeg_seconds = seconds_since(ffmpeg_start);
    if (status != 0) {
      fmt::print(stderr, "ffmpeg failed: {}\n", status);
      return 2;
    }
    ffmpeg.take(ffmpeg_seconds);
    fmt::print("run {}: ours {:.3f} s, ffmpeg {:.3f} s\n", run + 1, ours_seconds, ffmpeg_seconds);
  }
  const double ratio = ours.seconds / ffmpeg.seconds;
  fmt::print("{} samples at 16 kHz; best ours {:.3f} s, best ffmpeg {:.3f} s; ratio {:.3f} (bar 1.3)\n", samples,
             ours.seconds, ffmpeg.seconds, ratio);
  return ratio <= 1.3 ? 0 : 1;
}

int usage() {
  fmt::print(stderr,
             "usage: kivo_bench_whisper model MODEL WAV PORT TOKEN_FILE [RUNS]\n"
             "       kivo_bench_whisper decode FILE [RUNS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 5 && args[0] == "model") {
    const int runs = args.size() > 5 ? std::max(1, std::atoi(args[5].c_str())) : 5;
    return model_bench(args[1], args[2], static_cast<unsigned short>(std::atoi(args[3].c_str())), args[4], runs);
  }
  if (args.size() >= 2 && args[0] == "decode") {
    const int runs = args.size() > 2 ? std::max(1, std::atoi(args[2].c_str())) : 5;
    return decode_bench(args[1], runs);
  }
  return usage();
}
