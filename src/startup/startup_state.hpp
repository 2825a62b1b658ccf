// The start-up status that the background start-up publishes and the window polls: one
// process-wide record behind one lock. Phase names, details and warnings are the callers';
// this module keeps what it is given. A writer that fails while it holds the lock leaves the
// state unusable: it logs why at level error ("[startup] the start-up state is unusable from
// now on: publishing <phase> failed: <exception text>"), and from then on nothing is
// published and startup_status() answers a fixed "failed" snapshot. Every function may be
// called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo::startup {

struct StartupStatus {
  std::string phase{};
  std::uint64_t sequence = 0;
  bool core_ready = false;
  bool accepting_onboarding = false;
  bool ready = false;
  std::string detail{};
  std::vector<std::string> warnings{};

  friend bool operator==(const StartupStatus&, const StartupStatus&) = default;
};

// Publishes one transition: the log line "[startup:<phase>] <detail> (sequence=<n>)" and the
// STARTUP transition record of the event log, both under the state lock.
void set_startup_phase(const std::string& phase, const std::string& detail, bool core_ready,
                       bool accepting_onboarding, bool ready, const std::optional<std::string>& warning = {});

StartupStatus startup_status();

// Compact JSON with the keys in the order of the struct.
std::string startup_status_json(const StartupStatus& status);

// Test seam: while alive, the process-wide state is a fresh one in its initial phase.
// `inside_publish`, when given, runs in every transition under the state lock, between the
// log line and the event-log record, as one more step of the write: one that throws is a
// writer failing in the middle of an update.
class ScopedStartupState {
 public:
  explicit ScopedStartupState(std::function<void(const std::string& phase)> inside_publish = {});
  ~ScopedStartupState();
  ScopedStartupState(const ScopedStartupState&) = delete;
  ScopedStartupState& operator=(const ScopedStartupState&) = delete;

 private:
  void* previous_;
};

}  // namespace kivo::startup
