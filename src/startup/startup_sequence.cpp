/*
 * Carries a launch from the file migration to the model warm-up in one straight line on the
 * calling thread. A step that must succeed stops what follows by publishing "failed" and returning
 * early; other steps may be absent, or fail with a warning, and the line goes on. The listener
 * threads are detached and never joined, so the sequence learns of them only by trying their
 * ports. After core_ready, trouble with the models is published as "degraded" and the core stays
 * marked ready.
 */
#include "startup/startup_sequence.hpp"

#include <exception>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "commands/patient_store.hpp"
#include "platform/clock.hpp"
#include "platform/local_connect.hpp"
#include "platform/log.hpp"
#include "platform/threads.hpp"
#include "startup/startup_state.hpp"
#include "storage/data_dirs.hpp"
#include "storage/install_key.hpp"
#include "storage/legacy_migration.hpp"
#include "storage/record_store.hpp"
#include "storage/service_token.hpp"

namespace kivo::startup {
namespace {

constexpr std::string_view kLog = "app_lib::startup";

using Clock = std::chrono::steady_clock;

const char* flag(bool value) { return value ? "true" : "false"; }

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The three flags are core_ready, accepting_onboarding and ready, in that order; swapped ones
// still compile. A warning is added to the list in the shared status, so it stays visible in the
// phases that follow.
void publish(const char* phase, const char* detail, bool core_ready, bool accepting_onboarding, bool ready,
             const std::optional<std::string>& warning = {}) {
  set_startup_phase(phase, detail, core_ready, accepting_onboarding, ready, warning);
}

// An empty body starts no thread, which lets a test leave a listener out; the wait for its port
// still runs.
void start_listener_thread(const char* name, const std::function<void()>& body) {
  if (!body) return;
  auto started = platform::spawn_detached_thread(name, kListenerThreadStack, body);
  // Not fatal here: the port then never answers, and the wait that follows reports it.
  if (!started) log::warn(kLog, "[startup] could not start the {} thread: {}", name, started.error().text());
}

// Only feeds one log line. A result that is not an object, or has no string under "ip", shows "?",
// and any action other than "regenerated" is logged as ready.
void report_certificates(const json::Value& result) {
  const json::Object* object = result.as_object();
  const json::Value* action = object ? object->find("action") : nullptr;
  const json::Value* ip = object ? object->find("ip") : nullptr;
  const std::string ip_text = ip && ip->is_string() ? *ip->as_string() : "?";
  if (action && action->is_string() && *action->as_string() == "regenerated") {
    log::info(kLog, "[startup] SSL certs regenerated for {}", ip_text);
  } else {
    log::info(kLog, "[startup] SSL certs ready for {}", ip_text);
  }
}

// Steps 10 and 11: what follows core_ready.
void after_core_ready(const StartupSteps& steps) {
  // Without an onboarding_complete step onboarding counts as unfinished, so the warm-up does not
  // start by default.
  if (!steps.onboarding_complete || !steps.onboarding_complete()) {
    publish("awaiting_onboarding", "Waiting for onboarding", true, true, false);
    log::info(kLog, "[startup] Onboarding incomplete \u2014 wizard owns model warmup");
    return;
  }
  const auto models = storage::models_dir();
  bool installed = false;
  // A models folder that is missing or cannot be listed leaves `installed` false and is reported
  // like an empty one.
  if (auto status = platform::file_status(models); status && status->is_directory) {
    if (auto listing = platform::list_directory(models)) installed = has_installed_models(*listing);
  }
  if (!installed) {
    publish("degraded", "Onboarding receipt exists but no models were found", true, true, false,
            "Installed model files are missing");
    log::info(kLog, "[startup] No models \u2014 skipping warmup, will load after onboarding");
    return;
  }
  publish("warming_models", "Loading installed model services", true, true, false);
  // Stays empty only when the warm-up threw. That keeps a crash, whose text goes into `fault`,
  // apart from a warm-up that returned an error of its own.
  std::optional<Status> warmed;
  std::string fault;
  try {
    warmed = steps.run_model_warmup ? steps.run_model_warmup() : Status{};
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  if (!warmed) {
    publish("degraded", "Model warmup crashed", true, true, false, fmt::format("Model warmup panic: {}", fault));
  } else if (!*warmed) {
    publish("degraded", "One or more model services failed to warm", true, true, false, warmed->error());
  } else {
    publish("ready", "KIVO startup is complete", true, true, true);
  }
}

}  // namespace

void run_startup_steps(const StartupSteps& steps) {
  // The port budget and the final duration both count from here, so earlier steps use up part of
  // the 120 s: if migration and certificates take 50 s, about 70 s are left for the ports.
  // `launched` is read before the migration runs and goes to the clean-up of temporary files.
  const auto start = Clock::now();
  const auto launched = platform::now();

  // The migration goes first: it moves and seals older files before anything reads the
  // installation key or the data directory's records.
  publish("private_storage", "Securing legacy clinical files", false, false, false);
  // The result is kept and tested only after the key check, so when both go wrong the operator
  // sees the message about the key.
  auto migrated = storage::secure_legacy_storage();
  // Sealed records without their key: nothing may start that would store a record, and the
  // operator must learn which file to put back before anyone works on an empty list.
  if (auto missing = storage::missing_key_problem()) {
    publish("failed", "The encryption key is missing", false, false, false, *missing);
    return;
  }
  if (!migrated) {
    publish("failed", "Could not secure legacy clinical files", false, false, false, migrated.error());
    return;
  }
  if (auto removed = storage::remove_store_temporaries(launched); removed > 0) {
    log::info(kLog, "[startup] removed {} temporary files left by interrupted writes", removed);
  }
  // A patient who does not open is missing from every list: the operator must hear of it.
  if (auto unreadable = commands::unreadable_patients_warning(commands::find_unreadable_patient_files())) {
    log::error(kLog, "[startup] {}", *unreadable);
    // Repeats the current phase only to attach the warning; the start-up goes on with the patients
    // that do open.
    publish("private_storage", "Some patient files could not be read", false, false, false, unreadable);
  }
  log::info(kLog, "[startup] private storage ready; migrated {} legacy files", *migrated);

  publish("identity", "Creating this launch's sidecar identity", false, false, false);
  if (auto token = storage::create_sidecar_token(); !token) {
    publish("failed", "Could not create sidecar identity", false, false, false, token.error());
    return;
  }

  publish("receipt", "Loading the native onboarding receipt", false, false, false);
  if (steps.load_onboarding_receipt) steps.load_onboarding_receipt();

  publish("certificates", "Preparing field-network certificates", false, false, false);
  if (steps.ensure_certificates) {
    auto certificates = steps.ensure_certificates();
    if (!certificates) {
      // Not an end: the HTTPS listener is still started below, and its port wait shows whether it
      // came up.
      publish("certificates", "Certificate setup degraded", false, false, false, certificates.error());
    } else {
      report_certificates(*certificates);
    }
  }

  publish("ports", "Reclaiming KIVO service ports", false, false, false);
  // An exhausted budget ends the launch before any listener thread exists, even if the last port
  // had just been dealt with.
  if (steps.reclaim_ports && steps.reclaim_ports(start) == ReclaimOutcome::budget_exhausted) {
    publish("failed", "Startup budget exhausted during port cleanup", false, false, false);
    return;
  }

  // Runs on this thread, so a long read delays the listeners, and the status still shows "ports"
  // meanwhile.
  if (steps.build_patient_index) steps.build_patient_index();
  publish("services", "Starting local API and mesh services", false, false, false);
  start_listener_thread("kivo-http", steps.http_listener);
  start_listener_thread("kivo-https", steps.https_listener);

  // The one port the launch cannot do without. Returning here leaves the detached listener threads
  // running, so the port may still open later while the phase stays "failed".
  if (!wait_for_local_port(steps.api_port, steps.api_wait_seconds)) {
    publish("failed", "Local API did not become ready", false, false, false,
            "The desktop API is unavailable on port 7778");
    return;
  }
  // The two waits follow each other: with both ports silent the default settings add about 4 s
  // before core_ready.
  const bool mesh = wait_for_local_port(steps.mesh_port, steps.optional_wait_seconds);
  const bool https = wait_for_local_port(steps.https_port, steps.optional_wait_seconds);
  std::optional<std::string> ingress;
  if (!mesh || !https) {
    ingress = fmt::format("Optional field ingress is still starting (mesh={}, https={})", flag(mesh), flag(https));
  }
  publish("core_ready", "KIVO core services are accepting connections", true, true, false, ingress);

  after_core_ready(steps);
  // Also written when the launch ended in "awaiting_onboarding" or "degraded"; the early returns
  // above skip it.
  log::info(kLog, "[startup] background init done in {}ms", ms_since(start));
}

bool wait_for_local_port(std::uint16_t port, std::uint64_t seconds) {
  using namespace std::chrono;
  const auto start = Clock::now();
  // Elapsed time is cut to whole seconds, and the limit is tested only between attempts. With
  // `seconds` = 2 an attempt may start at 1.99 s, so false can come at about 2.24 s. With 0 no
  // attempt is made.
  while (static_cast<std::uint64_t>(duration_cast<std::chrono::seconds>(Clock::now() - start).count()) < seconds) {
    if (platform::loopback_port_answers(port, milliseconds(150))) return true;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

// Judges by name and kind alone, without opening anything: "Model.GGUF" is lowered to "model.gguf"
// and matches, while "readme.txt" beside a folder gives true because of the folder. An empty
// listing gives false.
bool has_installed_models(const std::vector<platform::DirEntry>& listing) {
  for (const auto& entry : listing) {
    std::string name = entry.name;
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::string_view lower = name;
    if (lower.ends_with(".gguf") || lower.ends_with(".onnx") || lower.ends_with(".bin")) return true;
    if (entry.is_directory) return true;
  }
  return false;
}

bool spawn_startup_thread(std::function<void()> body) {
  auto started = platform::spawn_detached_thread("kivo-startup", kStartupThreadStack, std::move(body));
  if (started) return true;
  const std::string error = started.error().text();
  log::error("app_lib::startup", "[startup] could not start the start-up thread: {}", error);
  // Published from the calling thread, since the thread that would report phases does not exist.
  set_startup_phase("failed", "Start-up thread could not be started", false, false, false, error);
  return false;
}

}  // namespace kivo::startup
