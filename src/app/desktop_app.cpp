/*
 * Takes the program from its command line to its exit code, as either the language-model benchmark
 * or the desktop application. run_desktop_app() creates one application object and one dispatcher,
 * then hands the web view callbacks that serve assets, answer commands, begin start-up and clean
 * up. Calls from the page go through answer_bridge_call() to the dispatcher, and events travel
 * back through emit_json_text(). Without a display the same objects are used, but start-up and
 * clean-up are called directly, because no web view is run to trigger them.
 */
#include "app/desktop_app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/app_config.hpp"
#include "app/app_threads.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "runtime/event_tap.hpp"
#include "app/exit_cleanup.hpp"
#include "app/identity.hpp"
#include "app/panic.hpp"
#include "models/inference_sidecar/supervisor.hpp"
#include "models/nllb_sidecar/nllb_supervisor.hpp"
#include "models/warmup/probe_thread.hpp"
#include "models/whisper_sidecar/whisper_supervisor.hpp"
#include "platform/env.hpp"
#include "platform/self_process.hpp"
#include "platform/termination_signals.hpp"
#include "platform/webview/webview.hpp"
#include "platform/webview/webview_env.hpp"
#include "json/json_write.hpp"
#include "records/query_string.hpp"
#include "startup/event_log.hpp"
#include "startup/startup_sequence.hpp"
#include "storage/data_dirs.hpp"

namespace kivo::app {
namespace {

using runtime::AppHandle;
using runtime::TaskPool;
using runtime::tap_desktop_event;

constexpr std::string_view kLog = "kivo_triage";

// The running application as the window's operations see it.
class DesktopApp final : public AppHandle {
 public:
  // A processor count of 0 or 1 still asks for two, so that one long command does not take up the
  // whole pool; a count of 8 asks for 8.
  DesktopApp() : pool_(std::max(2u, platform::logical_cpu_count())) {}

  void emit_json_text(std::string_view event, std::string_view json_text) override {
    tap_desktop_event(event, json_text);
    platform::webview::emit_event(std::string(event), std::string(json_text));
  }
  TaskPool& tasks() override { return pool_; }

 private:
  TaskPool pool_;
};

void start_background_startup() {
  startup::spawn_startup_thread([] { run_guarded(startup::run_startup_sequence); });
}

}  // namespace

bool wants_llm_benchmark(std::span<char* const> args) {
  // The whole argument has to match, so "--benchmark-llm=1" does not count. The null test comes
  // first because strcmp must not be given a null pointer.
  return std::any_of(args.begin(), args.end(),
                     [](const char* arg) { return arg && std::strcmp(arg, "--benchmark-llm") == 0; });
}

int program_entry(int argc, char** argv) {
  if (wants_llm_benchmark(std::span<char* const>(argv, static_cast<std::size_t>(argc)))) return run_llm_benchmark();
  return run_desktop_app(argc, argv);
}

// The first branch that applies wins. With LOCALAPPDATA unset, a relative XDG_DATA_HOME such as
// "data" is passed over, and HOME=/home/u gives /home/u/.local/share, to which the identifier and
// "logs" are added. When no variable serves, the logs go under the install directory.
std::filesystem::path app_log_dir() {
  std::filesystem::path base;
  if (auto local = platform::read_env("LOCALAPPDATA"); local.present) {
    base = local.value;
  } else if (auto xdg = platform::read_env("XDG_DATA_HOME");
             xdg.present && !xdg.value.empty() && std::filesystem::path(xdg.value).is_absolute()) {
    base = xdg.value;
  } else if (auto home = platform::read_env("HOME"); home.present && !home.value.empty()) {
    base = std::filesystem::path(home.value) / ".local" / "share";
  } else {
    base = storage::install_dir();
  }
  return base / kAppIdentifier / "logs";
}

log::Config desktop_log_config() {
  const auto dir = app_log_dir();
  return {.console = log::Config::Console::out,
          .default_level = log::Level::info,
          .debug_targets = {"kivo_triage", "app_lib"},
          .debug_level = log::Level::debug,
          .files = {dir / "KIVO.log", dir / (std::string(kProductName) + ".log")},
          .max_file_bytes = 5'000'000,
          .max_rotated_files = 3};
}

int run_desktop_app(int argc, char** argv) {
  // The TLS layer (OpenSSL 3) sets up its process-wide provider itself on first use.
  install_panic_handler();
  platform::install_termination_signals();
  // First of all: the event log, the logs and every later step expect these folders.
  storage::ensure_data_dirs();
  startup::log_session_start();
  log::init(desktop_log_config());
  log::info(kLog, "[KIVO] kivo-triage {} starting", kAppVersion);

  // Static pointers let the callbacks below use both objects without capturing them. The
  // dispatcher keeps a reference to *app, so app has to be created first.
  static DesktopApp* app = new DesktopApp;  // lives as long as the process, like its tasks
  static Dispatcher* dispatcher = new Dispatcher(app_commands(), *app);
  install_sidecar_stops({.stop_warmup = [] { models::warmup::stop_warmup_probes(std::chrono::seconds(2)); },
                         .stop_nllb = &models::stop_nllb,
                         .stop_whisper = &models::stop_whisper,
                         .stop_inference_sidecar = &models::stop_inference_sidecar});

  platform::webview::ShellConfig config;
  config.app_identifier = std::string(kAppIdentifier);
  config.product_name = std::string(kProductName);
  config.version = std::string(kAppVersion);
  // page_scripts() is given config, so the identifier, name and version must be filled in before
  // this call; the window fields are set only afterwards, from the context it returns.
  const std::optional<AppContext> context = build_context_on_thread(
      [&] { return generated_app_context(embedded_assets(), platform::webview::page_scripts(config)); });
  if (!context) {
    std::fputs("the generated application context failed during creation\n", stderr);
    return kFaultExitCode;
  }

  config.window.label = context->window.label;
  config.window.title = context->window.title;
  config.window.width = context->window.width;
  config.window.height = context->window.height;
  config.window.icon = context->default_icon;
  config.start_path = context->window.start_path;
  for (auto op : granted_shell_operations()) config.granted_shell_ops.emplace_back(op);
  // The serve callback keeps this plain pointer to a local object, so it must not be called once
  // this function has returned.
  const AppContext* ctx = &*context;
  config.serve = [ctx](const std::string& path) -> std::optional<platform::webview::Response> {
    // The policy is looked up by the decoded path, "a b" for "a%20b", while serve_asset() gets the
    // path as it came.
    auto served = serve_asset(*ctx->assets, path, ctx->policy_for_page(records::percent_decode(path)));
    if (!served) return std::nullopt;
    return platform::webview::Response{std::move(served->content_type), std::move(served->body)};
  };
  config.on_command = [](platform::webview::Call call, platform::webview::Reply reply) {
    answer_bridge_call(*dispatcher, BridgeCall{std::move(call.name), call.bytes_payload, std::move(call.payload)},
                       ReplyChannel(std::move(reply)));
  };
  config.setup_hook = start_background_startup;
  // The pool goes first: a command still waiting for a worker is answered that it was not run.
  config.on_exit = [] {
    app->tasks().stop();
    kill_sidecars_on_exit(RunEvent::exit);
  };

  if (!platform::display_available()) {
    log::info(kLog, "[KIVO] No display (DISPLAY and WAYLAND_DISPLAY are unset): the window is not available; "
                    "running without it until SIGINT or SIGTERM");
    start_background_startup();
    const int sig = platform::wait_for_termination();
    log::info(kLog, "[KIVO] signal {} received; stopping", sig);
    // run() is not reached on this path, so on_exit does not fire. These are its two steps in the
    // same order, and a change to one place has to be made in the other.
    app->tasks().stop();
    kill_sidecars_on_exit(RunEvent::exit);
    return 0;
  }

  if (platform::settle_webview_sandbox()) {
    log::info(kLog, "[KIVO] running as root: the web engine's sandbox is switched off");
  }
  // SIGINT and SIGTERM close the window, which runs the same clean-up as closing it by hand.
  spawn_signal_thread([] {
    // run() below holds the main thread until the window is done, so waiting for a signal needs a
    // thread of its own.
    const int sig = platform::wait_for_termination();
    log::info(kLog, "[KIVO] signal {} received; closing the window", sig);
    platform::webview::quit();
  });
  const int code = platform::webview::run(config, argc, argv);
  return code;
}

}  // namespace kivo::app
