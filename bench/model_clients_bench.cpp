// What kivo-triage's clients of the translation and speech-to-text services add to a request,
// against the real kivo_nllb and kivo_whisper (started by the clients themselves, on first
// use) on tiny random models, each beside the same requests made directly with libcurl in the
// same run, interleaved round by round so the machine's load falls on both alike:
//   1. translate_batch of 50 short texts beside 50 direct POST /translate calls (a fresh
//      connection each, as the client makes): goal at most 1.1 times its time (median round).
//   2. stt_listen of a 10 s WAV (base64, as the front end sends it) beside the direct POST
//      /listen of the same bytes: goal at most 5 ms more (median of the rounds).
// A plain program: the figures are ratios of medians and a difference, printed with the goals;
// exits 1 when a goal is missed.
//
//   kivo_bench_model_clients MODELS_DIR [ROUNDS]
//
// MODELS_DIR holds nllb-200-distilled-600M-ct2 and ggml-tiny.bin (bench/model_clients_bench.sh
// makes one). The ports 7781 and 7783 must be free.
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/stt/stt_commands.hpp"
#include "commands/translation/translate_commands.hpp"
#include "models/inference_sidecar/sidecar_program.hpp"
#include "models/nllb_sidecar/nllb_supervisor.hpp"
#include "models/whisper_sidecar/whisper_supervisor.hpp"
#include "storage/service_token.hpp"
#include "text/base64.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t keep(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One POST on a fresh handle, as the command-line curl would send it; the status.
long direct_post(const std::string& url, const std::string& body, const std::string& token, bool json) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, json ? "Content-Type: application/json" : "Content-Type:");
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A 16 kHz mono 16-bit WAV of `seconds` of silence.
std::string silent_wav(unsigned seconds) {
  const std::uint32_t data = 16000u * 2u * seconds;
  std::string out = "RIFF";
  auto le = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  le(36 + data, 4);
  out += "WAVEfmt ";
  le(16, 4), le(1, 2), le(1, 2), le(16000, 4), le(32000, 4), le(2, 2), le(16, 2);
  out += "data";
  le(data, 4);
  out.append(data, '\0');
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODELS_DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const fs::path data = fs::temp_directory_path() / fmt::format("kivo-client-bench-{}", ::getpid());
  fs::create_directories(data);
  ::setenv("KIVO_MODELS_DIR", argv[1], 1);
  ::setenv("KIVO_DATA_DIR", data.c_str(), 1);
  if (!kivo::storage::create_sidecar_token()) return 1;
  const std::string token = kivo::storage::sidecar_token().value();
  kivo::models::ScopedSidecarExeDir programs{KIVO_SERVICE_DIR};
  curl_global_init(CURL_GLOBAL_DEFAULT);

  int missed = 0;
  {
    if (auto ensured = kivo::models::nllb::ensure(); !ensured) {
      std::fprintf(stderr, "kivo_nllb: %s\n", ensured.error().c_str());
      return 1;
    }
    kivo::records::BatchTranslateRequest batch{{}, "en", "es"};
    std::vector<std::string> bodies;
    for (int i = 0; i < 50; ++i) {
      batch.texts.push_back(fmt::format("Patient {} needs water.", i));
      bodies.push_back(fmt::format(R"({{"source":"en","target":"es","text":"Patient {} needs water."}})", i));
    }
    (void)kivo::commands::translate_batch(batch);  // warm
    std::vector<double> client, direct;
    for (int r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      for (const auto& body : bodies) {
        if (direct_post("http://127.0.0.1:7781/translate", body, token, true) != 200) return 1;
      }
      direct.push_back(ms_since(start));
      start = Clock::now();
      auto translated = kivo::commands::translate_batch(batch);
      client.push_back(ms_since(start));
      if (!translated) {
        std::fprintf(stderr, "translate_batch: %s\n", translated.error().c_str());
        return 1;
      }
    }
    const double ratio = median(client) / median(direct);
    std::printf("translate_batch(50): %.2f ms, 50 direct POST /translate: %.2f ms, ratio %.3f (goal <= 1.1)\n",
                median(client), median(direct), ratio);
    missed += ratio > 1.1;
    kivo::models::stop_nllb();
  }
  {
    const std::string wav = silent_wav(10);
    const std::string b64 = kivo::text::base64_encode(wav);
    if (auto ensured = kivo::models::ensure_whisper(); !ensured) {
      std::fprintf(stderr, "kivo_whisper: %s\n", ensured.error().c_str());
      return 1;
    }
    (void)kivo::commands::stt_listen(b64, std::nullopt);  // warm
    std::vector<double> client, direct;
    for (int r = 0; r < rounds * 2; ++r) {
      auto start = Clock::now();
      if (direct_post("http://127.0.0.1:7783/listen?lang=auto&fast=false", wav, token, false) != 200) return 1;
      direct.push_back(ms_since(start));
      start = Clock::now();
      auto heard = kivo::commands::stt_listen(b64, std::nullopt);
      client.push_back(ms_since(start));
      if (!heard) {
        std::fprintf(stderr, "stt_listen: %s\n", heard.error().c_str());
        return 1;
      }
    }
    const double added = median(client) - median(direct);
    std::printf("stt_listen(10 s WAV): %.2f ms, direct POST /listen: %.2f ms, added %.2f ms (goal <= 5)\n",
                median(client), median(direct), added);
    missed += added > 5.0;
    kivo::models::stop_whisper();
  }
  fs::remove_all(data);
  return missed == 0 ? 0 : 1;
}
