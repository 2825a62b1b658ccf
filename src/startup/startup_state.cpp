/*
 * Keeps one status record for the process: a writer changes it under its State's lock and a reader
 * gets a copy, so a snapshot never mixes two transitions. Two locks are taken in turn,
 * g_install_mutex just long enough to find the current State, then that State's own mutex for the
 * work. An exception during a write marks the State for good; later writes to it are dropped and
 * reads get a fixed failure.
 */
#include "startup/startup_state.hpp"

#include <exception>
#include <functional>
#include <mutex>

#include "platform/log.hpp"
#include "json/json_write.hpp"
#include "startup/event_log.hpp"

namespace kivo::startup {
namespace {

struct State {
  std::mutex mutex;
  bool poisoned = false;
  StartupStatus status{.phase = "native_boot", .detail = "Starting KIVO"};
  std::function<void(const std::string& phase)> inside_publish;  // test seam
};

State* g_state = nullptr;
std::mutex g_install_mutex;  // guards which State is current (the test seam swaps it)

// The install lock is released on return, so callers use the reference without it. A
// ScopedStartupState must therefore outlive every call that may have picked up its State.
State& state() {
  std::lock_guard lock(g_install_mutex);
  if (!g_state) g_state = new State;  // lives as long as the process
  return *g_state;
}

const char* flag(bool value) { return value ? "true" : "false"; }

// Under the state lock, as the writer that failed: from here on nothing is published, so the
// one trace of why is this line.
void poison(State& st, const std::string& phase, const std::string& cause) noexcept {
  st.poisoned = true;
  try {
    log::error("app_lib::startup", "[startup] the start-up state is unusable from now on: publishing {} failed: {}",
               phase, cause);
  } catch (...) {
    // Logging never stops the writer; the state is marked all the same.
  }
}

}  // namespace

void set_startup_phase(const std::string& phase, const std::string& detail, bool core_ready,
                       bool accepting_onboarding, bool ready, const std::optional<std::string>& warning) {
  // Copied before the lock and the try block, so a failure to allocate here reaches the caller and
  // does not poison the state.
  const std::string warning_text = warning.value_or("");
  State& st = state();
  std::lock_guard lock(st.mutex);
  if (st.poisoned) return;
  try {
    auto& status = st.status;
    // The initial status has sequence 0, so the first transition is 1. The fields change in place
    // with no way back, which is why an exception further down makes the whole State unusable.
    ++status.sequence;
    status.phase = phase;
    status.detail = detail;
    status.core_ready = core_ready;
    status.accepting_onboarding = accepting_onboarding;
    status.ready = ready;
    if (warning) status.warnings.push_back(*warning);
    log::info("app_lib::startup", "[startup:{}] {} (sequence={})", phase, detail, status.sequence);
    // Runs with the state mutex held, and that mutex is not recursive: the callback must not call
    // set_startup_phase or startup_status.
    if (st.inside_publish) st.inside_publish(phase);
    log_install_event("STARTUP", "transition",
                      {{"phase", phase},
                       {"sequence", std::to_string(status.sequence)},
                       {"core_ready", flag(core_ready)},
                       {"onboarding", flag(accepting_onboarding)},
                       {"inference_ready", flag(ready)},
                       {"detail", detail},
                       {"warning", warning_text}});
  } catch (const std::exception& e) {
    poison(st, phase, e.what());
  } catch (...) {
    poison(st, phase, "a non-standard exception");
  }
}

StartupStatus startup_status() {
  State& st = state();
  std::lock_guard lock(st.mutex);
  if (st.poisoned) {
    // The sequence is left at 0 here, so a reader can see the number fall back.
    return {.phase = "failed", .detail = "Startup state is unavailable", .warnings = {"Startup state lock was poisoned"}};
  }
  return st.status;
}

std::string startup_status_json(const StartupStatus& status) {
  std::string out = "{\"phase\":";
  json::write_string(status.phase, out);
  out += ",\"sequence\":" + std::to_string(status.sequence);
  out += std::string(",\"core_ready\":") + flag(status.core_ready);
  out += std::string(",\"accepting_onboarding\":") + flag(status.accepting_onboarding);
  out += std::string(",\"ready\":") + flag(status.ready);
  out += ",\"detail\":";
  json::write_string(status.detail, out);
  out += ",\"warnings\":[";
  for (std::size_t i = 0; i < status.warnings.size(); ++i) {
    if (i) out += ',';
    json::write_string(status.warnings[i], out);
  }
  out += "]}";
  return out;
}

// Scopes may nest if they end in reverse order, because the destructor deletes whichever State is
// current. A null `previous_` is put back as it is, and state() then creates a State on the next
// call.
ScopedStartupState::ScopedStartupState(std::function<void(const std::string& phase)> inside_publish) {
  std::lock_guard lock(g_install_mutex);
  previous_ = g_state;
  g_state = new State;
  g_state->inside_publish = std::move(inside_publish);
}

ScopedStartupState::~ScopedStartupState() {
  std::lock_guard lock(g_install_mutex);
  delete g_state;
  g_state = static_cast<State*>(previous_);
}

}  // namespace kivo::startup
