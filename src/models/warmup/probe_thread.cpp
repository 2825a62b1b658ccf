#include "models/warmup/probe_thread.hpp"

#include <cxxabi.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/child_process.hpp"
#include "platform/threads.hpp"

namespace kivo::models::warmup {
namespace {

// Whether probes may start, and how many run: the exit clean-up waits for them.
struct ProbeGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  int running = 0;
};

ProbeGate& probe_gate() {
  static ProbeGate* gate = new ProbeGate();  // used until the process ends
  return *gate;
}

class RunningProbe {
 public:
  RunningProbe() {
    ProbeGate& gate = probe_gate();
    std::lock_guard lock(gate.mutex);
    admitted_ = !gate.stopped;
    if (admitted_) ++gate.running;
  }
  ~RunningProbe() {
    if (!admitted_) return;
    ProbeGate& gate = probe_gate();
    std::lock_guard lock(gate.mutex);
    --gate.running;
    gate.changed.notify_all();
  }
  RunningProbe(const RunningProbe&) = delete;
  RunningProbe& operator=(const RunningProbe&) = delete;
  bool admitted() const { return admitted_; }

 private:
  bool admitted_ = false;
};

}  // namespace

void stop_warmup_probes(std::chrono::milliseconds patience) {
  ProbeGate& gate = probe_gate();
  std::unique_lock lock(gate.mutex);
  gate.stopped = true;
  platform::ChildProcess::refuse_new_children();
  (void)gate.changed.wait_for(lock, patience, [&] { return gate.running == 0; });
}

ProbeThreadOutcome run_probe_on_thread(std::string thread_name, Probe probe) {
  using Kind = ProbeThreadOutcome::Kind;
  const RunningProbe running;
  if (!running.admitted()) return {Kind::failed, std::string(kWarmupStoppedText)};
  std::optional<ProbeThreadOutcome> outcome;
  auto joined = platform::run_on_new_thread(std::move(thread_name), kProbeThreadStack, [&] {
    try {
      Status result = probe();
      outcome = result ? ProbeThreadOutcome{Kind::succeeded, {}} : ProbeThreadOutcome{Kind::failed, std::move(result.error())};
    } catch (...) {
      // No C++ exception type: the thread itself is being ended (pthread_exit, cancellation),
      // which has to run to its end; the probe then leaves no outcome.
      if (abi::__cxa_current_exception_type() == nullptr) throw;
      outcome = ProbeThreadOutcome{Kind::panicked, {}};
    }
  });
  if (!joined) return {Kind::not_started, joined.error().text()};
  if (!outcome) return {Kind::no_outcome, {}};
  return std::move(*outcome);
}

}  // namespace kivo::models::warmup
