// One warm-up probe on a fresh thread of its own, waited for: the thread is named as the caller
// says ("warmup-<model>") and has an 8 MiB stack, because a model's first load can recurse
// deeply. A guard inside the thread turns an exception escaping the probe into an outcome, so
// it ends the probe and never the thread; a thread that ends without any outcome (pthread_exit,
// cancellation) is reported as such. The two warm-up runners (start-up and post-download) map
// these outcomes to their own texts. Blocks the calling thread for the whole probe; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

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

// Once stop_warmup_probes() has run, no probe starts: the outcome is `failed` with
// kWarmupStoppedText.
ProbeThreadOutcome run_probe_on_thread(std::string thread_name, Probe probe);

inline constexpr std::string_view kWarmupStoppedText = "warm-up stopped: the program is closing";

// For the exit clean-up, before it stops the model services: no probe starts from now on,
// no model service child either (a probe that is starting one fails), and the probe that
// runs, if any, is given up to `patience` to end. A probe still running after that (one
// waiting for a service to answer) can start nothing more. Any thread; idempotent.
void stop_warmup_probes(std::chrono::milliseconds patience);

}  // namespace kivo::models::warmup
