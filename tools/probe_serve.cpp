// kivo-probe serve: kivo-triage's start-up sequence and its two listeners (and the mesh hub)
// without a window, so tests and benchmarks reach the real HTTP API of a running program.
// Standard input is read line by line, each "COMMAND ARGS-JSON" (ARGS-JSON after the first
// space); each line is answered on standard output with one line as `kivo-probe cmd` answers:
// the reply's compact JSON, or "error: " and the rejection's JSON string. Output is flushed
// after every answer; at the end of input the process ends, listeners and all. Logs go to
// standard error.
//
// KIVO_PROBE_BENCH_ROUTE (any value) adds GET /api/bench/whoami to the protected routes of
// both listeners: {"client_id","name","role"} of the caller's session, the small
// authenticated JSON answer the HTTP benchmark measures. The program never has it.
//
// For tests that run the real model services beside it: KIVO_PROBE_SERVICE_DIR is the folder
// the services' programs are started from (kivo-probe is not installed beside them), and
// KIVO_PROBE_WARMUP (model names joined by commas, as "whisper,llm") limits the start-up
// warm-up to the services the test has models for, in their usual order.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "http/answers.hpp"
#include "http/api/api_router.hpp"
#include "http/api/field_session.hpp"
#include "http/runtime.hpp"
#include "json/json_value.hpp"
#include "models/inference_sidecar/sidecar_program.hpp"
#include "platform/env.hpp"
#include "probe.hpp"
#include "startup/event_log.hpp"
#include "startup/listeners.hpp"
#include "startup/startup_sequence.hpp"
#include "startup/warmup.hpp"
#include "storage/data_dirs.hpp"

namespace kivo::probe {
namespace {

boost::asio::awaitable<http::Reply> bench_whoami(http::RouteRequest& request) {
  auto claims = http::api::extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  json::Object answer;
  answer.set("client_id", claims->client_id ? json::Value(*claims->client_id) : json::Value());
  answer.set("name", claims->name);
  answer.set("role", claims->role);
  co_return http::json_value_response(answer);
}

http::Handler bench_router() {
  return http::api::build_router(
      [](http::RouteGroup& protected_group) { protected_group.add(http::Verb::get, "/api/bench/whoami", bench_whoami); });
}

startup::StartupSteps serve_steps() {
  startup::StartupSteps steps = startup::default_startup_steps();
  if (platform::read_env("KIVO_PROBE_BENCH_ROUTE").present) {
    steps.http_listener = [] {
      startup::HttpRestSettings settings;
      settings.build_handler = bench_router;
      startup::run_http_listener(std::move(settings), http::default_worker_count());
    };
    steps.https_listener = [] {
      startup::HttpsFieldSettings settings;
      settings.build_handler = bench_router;
      startup::run_https_listener(std::move(settings), http::default_worker_count());
    };
  }
  if (const platform::EnvVar only = platform::read_env("KIVO_PROBE_WARMUP"); only.present) {
    steps.run_model_warmup = [names = std::string(1, ',').append(only.value).append(1, ',')] {
      std::vector<startup::WarmupStep> chosen;
      for (const startup::WarmupStep& step : startup::warmup_steps()) {
        std::string needle(1, ',');
        needle.append(step.model).push_back(',');
        if (names.find(needle) != std::string::npos) chosen.push_back(step);
      }
      return startup::run_model_warmup(chosen);
    };
  }
  return steps;
}

void answer_line(const std::string& line) {
  const std::size_t space = line.find(' ');
  const std::string name = line.substr(0, space);
  CommandAnswer answer = space == std::string::npos
                             ? CommandAnswer{false, "\"usage: COMMAND 'ARGS-JSON'\""}
                             : answer_desktop_command(name, std::string_view(line).substr(space + 1));
  std::string out = answer.ok ? std::move(answer.json) : "error: " + answer.json;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int run_serve(Args args) {
  if (!args.empty()) return print_error("usage: kivo-probe serve");
  // As kivo-triage starts: its folders and the event log's session line before anything else.
  storage::ensure_data_dirs();
  startup::log_session_start();
  std::optional<models::ScopedSidecarExeDir> services;
  if (const platform::EnvVar dir = platform::read_env("KIVO_PROBE_SERVICE_DIR"); dir.present && !dir.value.empty()) {
    services.emplace(dir.value);
  }
  const startup::StartupSteps steps = serve_steps();
  startup::spawn_startup_thread([steps] { startup::run_startup_steps(steps); });

  std::string line;
  while (std::getline(std::cin, line)) answer_line(line);
  // The start-up, listener and hub threads are detached and still at work: the process ends
  // without running exit handlers under them, as kivo-triage does.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace kivo::probe
