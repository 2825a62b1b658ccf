// Live and call speech translation through the program's sockets, on the real services with
// tiny models: kivo_whisper with the random model that always hears German, kivo_nllb with the
// tiny random model ("ending" variant), speech output on the tiny stand-in model with the real
// espeak-ng, and two seconds of noise recorded as the front end records it (WebM with Opus,
// made with /usr/bin/ffmpeg). The routes are served over TLS on loopback with a field session.
//
//  - LiveSegment: one output socket (/translate-live/output) and one input socket
//    (/translate-live/input, target "fr") kept open for the run. Each iteration, in
//    alternating order:
//      (a) the segment: the audio sent, then the time from sending {"type":"segment"} to
//          {"segment_id":N,"type":"segment_done"} on the output socket;
//      (b) the model calls of the same work done directly: whisper_transcribe of the same audio
//          in fast mode, the two translations (de -> en -> fr), one synthesize_stream_audio of
//          the translation.
//    The time shown is (a). Counters: the medians of (a), (b) and of each iteration's
//    (a) - (b), the time beyond the model calls (bar: under 20 ms), with its quartiles to show
//    the spread; the medians of (b)'s three
//    parts; `differing`, the iterations whose words on the sockets were not the direct ones (0
//    unless the services are not deterministic, which would make the comparison unfair).
//    Hearing dominates and its runtime's threads spin, so (b) varies by tens of milliseconds
//    on a loaded machine: run it quiet, with enough iterations for the median to settle.
//  - CallSockets: devices of /call-translate/ws (20; mode "full", target "fr": hearing, two
//    translations and speech per chunk) opened first; then each sends the chunk and
//    {"type":"end_chunk"} at once, all from one thread; a round ends when every socket has its
//    {"type":"chunk_done"} (or an error frame, or its end), and then every session is ended and
//    closed. The time shown is the wall time from the first send to the last answer.
//    Counters: answered and failed sockets over all rounds; the first answer's time; the WAV
//    bytes of one answer; VmRSS of this process before the first round (after a warm-up chunk
//    and a settle of KIVO_BENCH_SETTLE_MS, default 1000), its peak (sampled every 2 ms) and
//    after the last round (the sockets closed, the same settle), and after / before (bar:
//    within 10 %); VmRSS once malloc_trim has run after that, and the allocator's memory in
//    use before and after, which tell memory still in use from memory freed but held. The
//    devices live in this process too, so their TLS buffers are part of the peak.
//
//   kivo_bench_live_translation [--benchmark_filter=LiveSegment|CallSockets]
//   KIVO_BENCH_ITERATIONS    live segments measured (default 10)
//   KIVO_BENCH_CALL_ROUNDS   rounds of call sockets (default 1)
//   KIVO_BENCH_CALL_SOCKETS  call sockets per round (default 20)
//   KIVO_BENCH_CALL_MODE     "full" (default) or "subtitles" (hearing only)
//
// The first request of each kind starts its service and loads its model; all that happens in a
// warm-up not counted. The run takes a network namespace of its own when the system allows it
// (as root), so the services' fixed ports are free; otherwise ports 7781 and 7783 of this
// machine must be. Models (written with Debian's python3 by the test scripts), data, audio and
// the certificate live in a temporary folder removed at the end.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "commands/live_translation/stream_pipeline.hpp"
#include "json/json_parse.hpp"
#include "models/inference_sidecar/sidecar_program.hpp"
#include "models/nllb_sidecar/nllb_client.hpp"
#include "models/nllb_sidecar/nllb_supervisor.hpp"
#include "models/whisper_sidecar/whisper_client.hpp"
#include "models/whisper_sidecar/whisper_supervisor.hpp"
#include "platform/captured_run.hpp"
#include "platform/env_write.hpp"
#include "platform/heap_tuning.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "served_router.hpp"
#include "storage/service_token.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kivo::bench::env_number;
using kivo::bench::WssDevice;

std::size_t call_sockets() { return std::max<std::uint32_t>(1, env_number("KIVO_BENCH_CALL_SOCKETS", 20)); }
std::string call_mode() {
  const char* mode = std::getenv("KIVO_BENCH_CALL_MODE");
  return mode ? mode : "full";
}
constexpr std::string_view kTarget = "fr";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}
double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

// A received frame: text (parsed when it is a JSON object) or binary.
struct Received {
  bool text = false;
  std::string data;
  std::optional<kivo::json::Value> json;
  std::string member(std::string_view key) const {
    const auto* object = json ? json->as_object() : nullptr;
    const auto* value = object ? object->find(key) : nullptr;
    if (value == nullptr) return "";
    if (const auto* s = value->as_string()) return *s;
    if (auto n = value->as_u64()) return std::to_string(*n);
    return "";
  }
};

Received take(beast::flat_buffer& buffer, bool text) {
  Received got{text, beast::buffers_to_string(buffer.data()), std::nullopt};
  buffer.clear();
  if (text) {
    if (auto parsed = kivo::json::parse(got.data)) got.json = std::move(*parsed);
  }
  return got;
}

// Blocking read of the next frame; none when the connection ended.
template <class Ws>
std::optional<Received> read_frame(Ws& ws) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws.read(buffer, ec);
  if (ec) return std::nullopt;
  return take(buffer, ws.got_text());
}

template <class Ws>
bool write_frame(Ws& ws, std::string_view data, bool binary) {
  beast::error_code ec;
  ws.binary(binary);
  ws.write(asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

// The services started for the run, ended from a signal handler too.
volatile pid_t g_whisper_pid = 0;
volatile pid_t g_nllb_pid = 0;

void end_services_and_exit(int) {
  if (g_whisper_pid > 0) ::kill(g_whisper_pid, SIGKILL);
  if (g_nllb_pid > 0) ::kill(g_nllb_pid, SIGKILL);
  ::_exit(1);
}

void note_service_pids() {
  {
    std::lock_guard lock(kivo::models::WHISPER_PROCESS.mutex);
    if (kivo::models::WHISPER_PROCESS.child) g_whisper_pid = static_cast<pid_t>(kivo::models::WHISPER_PROCESS.child->pid());
  }
  std::lock_guard lock(kivo::models::NLLB_PROCESS.mutex);
  if (kivo::models::NLLB_PROCESS.child) g_nllb_pid = static_cast<pid_t>(kivo::models::NLLB_PROCESS.child->pid());
}

// The folders, the models, the audio, the token and the routes for the whole run.
struct Setup {
  fs::path root;
  std::optional<kivo::models::ScopedSidecarExeDir> exe;
  std::optional<kivo::storage::ScopedTokenCell> cell;
  kivo::bench::ServedRouter router;
  std::string audio;  // the WebM/Opus recording
  std::string error;
};

// `program` with `args` run to its end; what failed, "" when it succeeded.
std::string run_step(const std::string& program, const std::vector<std::string>& args) {
  auto run = kivo::platform::run_captured(program, args);
  if (!run) return program + " did not start: " + run.error().text();
  if (!run->succeeded()) return program + " failed: " + run->err;
  return "";
}

std::string prepare(Setup& s) {
  const fs::path models = s.root / "models";
  const fs::path made = s.root / "made";
  fs::create_directories(s.root / "data");
  fs::create_directories(models);
  fs::create_directories(made);
  if (!kivo::platform::set_env("KIVO_DATA_DIR", (s.root / "data").string()) ||
      !kivo::platform::set_env("KIVO_MODELS_DIR", models.string()) ||
      !kivo::platform::set_env("KIVO_ORT_LIBRARY", KIVO_ORT_RUNTIME_LIBRARY)) {
    return "the environment could not be set";
  }
  const std::string python = "/usr/bin/python3";
  for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {python, {KIVO_WHISPER_MODEL_SCRIPT, (models / "ggml-base.bin").string(), "--dims", "tiny", "--seed", "2",
                     "--language", "de"}},
           {python, {KIVO_NLLB_MODEL_SCRIPT, (made / "nllb").string()}},
           {python, {KIVO_TTS_TINY_SCRIPT, (made / "tts").string()}},
           {"/usr/bin/ffmpeg",
            {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
             "anoisesrc=d=2:c=white:r=48000:a=0.6:seed=11", "-ac", "1", "-ar", "48000", "-c:a", "libopus", "-b:a",
             "32k", "-f", "webm", (made / "noise.webm").string()}}}) {
    if (auto failed = run_step(program, args); !failed.empty()) return failed;
  }
  std::error_code ec;
  fs::create_directory_symlink(made / "nllb" / "ending" / kivo::models::kNllbModelFolder,
                               models / kivo::models::kNllbModelFolder, ec);
  for (const char* file : {"kokoro-v1.0.onnx", "voices-v1.0.bin"}) {
    if (!ec) fs::copy_file(made / "tts" / file, models / file, ec);
  }
  if (ec) return "the models could not be laid out: " + ec.message();
  s.audio = kivo::bench::slurp(made / "noise.webm");
  if (s.audio.size() < 500) return "the recording is too short";

  s.cell.emplace();
  if (!kivo::storage::create_sidecar_token()) return "no service token";
  s.exe.emplace(fs::path(KIVO_SERVICE_DIR));
  return s.router.start(s.root / "tls");
}

Setup& setup() {
  static Setup* running = [] {
    auto* s = new Setup;
    s->root = fs::temp_directory_path() / ("kivo-live-bench-" + kivo::platform::random_uuid_v4().value());
    s->error = prepare(*s);
    return s;
  }();
  return *running;
}

// What the model calls of one segment answer, and how long each took.
struct Direct {
  std::string error;
  std::string transcript;
  std::string translation;
  double stt_ms = 0, translate_ms = 0, tts_ms = 0;
  double total_ms() const { return stt_ms + translate_ms + tts_ms; }
  static Direct failed(std::string why) {
    Direct out;
    out.error = std::move(why);
    return out;
  }
};

Direct direct_segment(const std::string& audio) {
  namespace models = kivo::models;
  Direct out;
  auto start = Clock::now();
  auto heard = models::whisper_transcribe(audio, "auto", true);
  out.stt_ms = ms(Clock::now() - start);
  if (!heard) return Direct::failed(heard.error());
  start = Clock::now();
  auto english = models::nllb::translate(heard->text, heard->language, "en");
  auto translated = english ? models::nllb::translate(*english, "en", kTarget) : english;
  out.translate_ms = ms(Clock::now() - start);
  if (!translated) return Direct::failed(translated.error());
  start = Clock::now();
  auto spoken = kivo::commands::live::synthesize_stream_audio(*translated, kTarget, 1.0f);
  out.tts_ms = ms(Clock::now() - start);
  if (!spoken) return Direct::failed(spoken.error());
  out.transcript = std::move(heard->text);
  out.translation = std::move(*translated);
  return out;
}

// The live session's two sockets, open for the run.
struct LiveSession {
  asio::io_context io;
  WssDevice output{io};
  WssDevice input{io};
  std::uint32_t segments = 0;
  std::string error;

  LiveSession(std::uint16_t port, const std::string& session) {
    const std::string query = "?session=" + session;
    if (!output.open(port, "/translate-live/output" + query) ||
        !write_frame(output.ws, R"({"session_id":"bench"})", false) || !read_frame(output.ws)) {
      error = "the output socket did not open";
      return;
    }
    std::string config = R"({"session_id":"bench","target_lang":")" + std::string(kTarget) + R"("})";
    if (!input.open(port, "/translate-live/input" + query) || !write_frame(input.ws, config, false)) {
      error = "the input socket did not open";
      return;
    }
    auto ready = read_frame(input.ws);
    if (!ready || ready->member("status") != "ready") error = "the input socket was not ready";
  }

  struct Segment {
    std::string error;
    double ms = 0;
    std::string transcript;
    std::string translation;
    static Segment failed(std::string why) {
      Segment out;
      out.error = std::move(why);
      return out;
    }
  };
  // The audio, then the mark timed until the segment's segment_done.
  Segment run(const std::string& audio) {
    Segment out;
    const std::string id = std::to_string(++segments);
    if (!write_frame(input.ws, audio, true)) return Segment::failed("the audio could not be sent");
    const auto start = Clock::now();
    if (!write_frame(input.ws, R"({"type":"segment"})", false)) return Segment::failed("the mark could not be sent");
    for (;;) {
      auto frame = read_frame(output.ws);
      if (!frame) return Segment::failed("the output socket ended");
      if (!frame->text) continue;
      const std::string type = frame->member("type");
      if (type == "error") return Segment::failed("error frame: " + frame->data);
      if (frame->member("segment_id") != id) continue;
      if (type == "transcript") out.transcript = frame->member("text");
      if (type == "translation") out.translation = frame->member("text");
      if (type == "segment_done") break;
    }
    out.ms = ms(Clock::now() - start);
    return out;
  }
};

void BM_LiveSegment(benchmark::State& state) {
  Setup& running = setup();
  if (!running.error.empty()) {
    state.SkipWithError(running.error.c_str());
    return;
  }
  // Not counted: the services start, the speech model loads.
  const Direct warm = direct_segment(running.audio);
  note_service_pids();
  if (!warm.error.empty()) {
    state.SkipWithError(("direct model calls: " + warm.error).c_str());
    return;
  }
  LiveSession live(running.router.port, running.router.session);
  if (!live.error.empty()) {
    state.SkipWithError(live.error.c_str());
    return;
  }
  if (auto first = live.run(running.audio); !first.error.empty()) {
    state.SkipWithError(first.error.c_str());
    return;
  }

  std::vector<double> socket_ms, direct_ms, overhead_ms, stt_ms, translate_ms, tts_ms;
  std::size_t differing = 0;
  bool socket_first = true;
  for (auto _ : state) {
    LiveSession::Segment segment;
    Direct direct;
    if (socket_first) {
      segment = live.run(running.audio);
      direct = direct_segment(running.audio);
    } else {
      direct = direct_segment(running.audio);
      segment = live.run(running.audio);
    }
    socket_first = !socket_first;
    if (!segment.error.empty() || !direct.error.empty()) {
      state.SkipWithError((segment.error.empty() ? "direct model calls: " + direct.error : segment.error).c_str());
      return;
    }
    if (segment.transcript != direct.transcript || segment.translation != direct.translation) ++differing;
    state.SetIterationTime(segment.ms / 1000.0);
    socket_ms.push_back(segment.ms);
    direct_ms.push_back(direct.total_ms());
    overhead_ms.push_back(segment.ms - direct.total_ms());
    stt_ms.push_back(direct.stt_ms);
    translate_ms.push_back(direct.translate_ms);
    tts_ms.push_back(direct.tts_ms);
  }
  state.counters["segment_ms"] = median(socket_ms);
  state.counters["model_calls_ms"] = median(direct_ms);
  state.counters["overhead_ms"] = median(overhead_ms);
  state.counters["overhead_p25_ms"] = quantile(overhead_ms, 0.25);
  state.counters["overhead_p75_ms"] = quantile(overhead_ms, 0.75);
  state.counters["stt_ms"] = median(stt_ms);
  state.counters["translate_ms"] = median(translate_ms);
  state.counters["tts_ms"] = median(tts_ms);
  state.counters["differing"] = static_cast<double>(differing);
}
BENCHMARK(BM_LiveSegment)->Iterations(env_number("KIVO_BENCH_ITERATIONS", 10))->UseManualTime()->Unit(benchmark::kMillisecond);

// What the allocator has handed out and not taken back, in KiB: live memory, unlike VmRSS,
// which also counts what was freed but is still held.
long heap_in_use_kib() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// VmRSS sampled on a thread of its own until stopped; the highest seen.
class RssSampler {
 public:
  RssSampler() : thread_([this] {
      while (!stop_.load()) {
        const long now = kivo::bench::status_kib("VmRSS:");
        long seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(2ms);
      }
    }) {}
  ~RssSampler() {
    stop_.store(true);
    thread_.join();
  }
  long peak() const { return peak_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

struct CallOutcome {
  bool answered = false;
  bool failed = false;
  std::size_t wav_bytes = 0;
  Clock::time_point at;
};

// One device's chunk, sent at once, and its frames until chunk_done, an error or the end.
asio::awaitable<void> call_chunk(WssDevice& device, const std::string& audio, CallOutcome& outcome) {
  auto& ws = device.ws;
  try {
    ws.binary(true);
    co_await ws.async_write(asio::buffer(audio), asio::use_awaitable);
    ws.binary(false);
    co_await ws.async_write(asio::buffer(std::string_view(R"({"type":"end_chunk"})")), asio::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws.async_read(buffer, asio::use_awaitable);
      const Received frame = take(buffer, ws.got_text());
      if (!frame.text) {
        outcome.wav_bytes += frame.data.size();
        continue;
      }
      const std::string type = frame.member("type");
      if (type == "error") {
        std::fprintf(stderr, "call socket: %s\n", frame.data.c_str());
        break;
      }
      if (type == "chunk_done") {
        outcome.answered = true;
        break;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "call socket: %s\n", e.what());
  }
  outcome.failed = !outcome.answered;
  outcome.at = Clock::now();
}

// A call device past its ready frame; none when it could not open.
std::unique_ptr<WssDevice> open_call(asio::io_context& io, const kivo::bench::ServedRouter& router) {
  auto device = std::make_unique<WssDevice>(io);
  if (!device->open(router.port, "/call-translate/ws?session=" + router.session)) return nullptr;
  const std::string config = R"({"mode":")" + call_mode() + R"(","target_lang":")" + std::string(kTarget) + R"("})";
  if (!write_frame(device->ws, config, false)) return nullptr;
  auto ready = read_frame(device->ws);
  if (!ready || ready->member("status") != "ready") return nullptr;
  return device;
}

// The session ended as the front end ends it, then the connection closed.
void end_call(WssDevice& device) {
  if (write_frame(device.ws, R"({"type":"end_session"})", false)) {
    while (auto frame = read_frame(device.ws)) {
      if (frame->member("type") == "session_ended") break;
    }
  }
  beast::error_code ec;
  device.ws.close(beast::websocket::close_code::normal, ec);
}

void BM_CallSockets(benchmark::State& state) {
  Setup& running = setup();
  if (!running.error.empty()) {
    state.SkipWithError(running.error.c_str());
    return;
  }
  {
    // Not counted: the services start, the speech model loads.
    asio::io_context io;
    auto warm = open_call(io, running.router);
    CallOutcome outcome;
    if (warm) {
      asio::co_spawn(io, call_chunk(*warm, running.audio, outcome), asio::detached);
      io.run();
      end_call(*warm);
    }
    note_service_pids();
    if (!outcome.answered) {
      state.SkipWithError("the warm-up chunk was not answered");
      return;
    }
  }
  const auto settle = std::chrono::milliseconds(env_number("KIVO_BENCH_SETTLE_MS", 1000));
  RssSampler sampler;
  std::this_thread::sleep_for(settle);
  const long before = kivo::bench::status_kib("VmRSS:");
  const long heap_before = heap_in_use_kib();
  std::size_t answered = 0, failed = 0, wav_bytes = 0;
  std::vector<double> first_answer_ms;
  for (auto _ : state) {
    asio::io_context io;
    std::vector<std::unique_ptr<WssDevice>> devices;
    for (std::size_t i = 0; i < call_sockets(); ++i) {
      auto device = open_call(io, running.router);
      if (!device) {
        state.SkipWithError("a call socket did not open");
        return;
      }
      devices.push_back(std::move(device));
    }
    std::vector<CallOutcome> outcomes(call_sockets());
    const auto start = Clock::now();
    for (std::size_t i = 0; i < call_sockets(); ++i) {
      asio::co_spawn(io, call_chunk(*devices[i], running.audio, outcomes[i]), asio::detached);
    }
    io.run();
    Clock::time_point first = Clock::time_point::max(), last = start;
    for (const CallOutcome& outcome : outcomes) {
      if (outcome.answered) first = std::min(first, outcome.at);
      answered += outcome.answered ? 1 : 0;
      failed += outcome.failed ? 1 : 0;
      wav_bytes = std::max(wav_bytes, outcome.wav_bytes);
      last = std::max(last, outcome.at);
    }
    state.SetIterationTime(std::chrono::duration<double>(last - start).count());
    if (first != Clock::time_point::max()) first_answer_ms.push_back(ms(first - start));
    for (auto& device : devices) end_call(*device);
  }
  std::this_thread::sleep_for(settle);
  const long after = kivo::bench::status_kib("VmRSS:");
  const long heap_after = heap_in_use_kib();
  // What of `after` is memory freed but still held by the allocator's arenas.
  ::malloc_trim(0);
  const long trimmed = kivo::bench::status_kib("VmRSS:");
  state.counters["sockets"] = static_cast<double>(call_sockets());
  state.counters["answered"] = static_cast<double>(answered);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["wav_bytes"] = static_cast<double>(wav_bytes);
  state.counters["first_answer_ms"] = median(first_answer_ms);
  state.counters["heap_before_kib"] = static_cast<double>(heap_before);
  state.counters["heap_after_kib"] = static_cast<double>(heap_after);
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["rss_peak_kib"] = static_cast<double>(std::max(sampler.peak(), before));
  state.counters["rss_after_kib"] = static_cast<double>(after);
  state.counters["rss_after_trim_kib"] = static_cast<double>(trimmed);
  state.counters["after_over_before"] = before > 0 ? static_cast<double>(after) / static_cast<double>(before) : 0;
}
BENCHMARK(BM_CallSockets)->Iterations(env_number("KIVO_BENCH_CALL_ROUNDS", 1))->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The heap as kivo-triage sets it up, so what is measured is what the program does.
  kivo::platform::release_large_blocks_promptly();
  const bool private_network = kivo::bench::enter_private_network();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, end_services_and_exit);
  kivo::log::init({.console = kivo::log::Config::Console::none});
  benchmark::Initialize(&argc, argv);
  std::printf("network namespace of its own: %s\n", private_network ? "yes" : "no (ports 7781 and 7783 of this machine)");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kivo::models::stop_whisper();
  kivo::models::stop_nllb();
  std::error_code ec;
  fs::remove_all(setup().root, ec);
  return 0;
}
