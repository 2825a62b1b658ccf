#include "models/warmup/probe_thread.hpp"

#include <cxxabi.h>

#include <optional>
#include <utility>

#include "platform/threads.hpp"

namespace kivo::models::warmup {

ProbeThreadOutcome run_probe_on_thread(std::string thread_name, Probe probe) {
  using Kind = ProbeThreadOutcome::Kind;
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
