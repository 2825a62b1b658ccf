// One warm-up probe on a fresh thread of its own, waited for: the thread is named as the caller
// says ("warmup-<model>") and has an 8 MiB stack, because a model's first load can recurse
// deeply. A guard inside the thread turns an exception escaping the probe into an outcome, so
// it ends the probe and never the thread; a thread that ends without any outcome (pthread_exit,
// cancellation) is reported as such. The two warm-up runners (start-up and post-download) map
// these outcomes to their own texts. Blocks the calling thread for the whole probe; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/result.hpp"

namespace kivo::models::warmup {

inline constexpr std::size_t kProbeThreadStack = 8 * 1024 * 1024;

using Probe = Status (*)();

struct ProbeThreadOutcome {
  enum class Kind {
    succeeded,    // the probe returned success
    failed,       // the probe returned a failure; `text` is its text
    panicked,     // an exception escaped the probe
    no_outcome,   // the thread ended without delivering anything
    not_started,  // the thread could not be started; `text` is the system's error text
  };
  Kind kind = Kind::no_outcome;
  std::string text;
};

ProbeThreadOutcome run_probe_on_thread(std::string thread_name, Probe probe);

}  // namespace kivo::models::warmup
