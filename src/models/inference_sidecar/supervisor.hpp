// kivo-triage's supervision of the language-model service on 127.0.0.1:8000.
//
// ensure_inference_sidecar is the only start: called by the model warm-up (its language-model
// step, on a thread of its own) and by the benchmark mode, never by a request. It reuses a
// service of ours that already answers ready, else starts the program the profile names
// (sidecar_program.hpp) with KIVO_INFERENCE_PORT=8000 and KIVO_PERFORMANCE_TIER, its output
// in the two log files (sidecar_logs.hpp), and waits for /health to report `ready`: probes
// 200 ms apart for the first five, then 1 s apart, for 120 s (GPU build) or 600 s (CPU
// build), then up to 300 s more while the child still runs; two attempts, 3 s apart. Each
// outcome goes to the event log (category INFERENCE) and each step to the program log. It
// can take many minutes.
//
// Requests never start or restart the service: they ask require_inference_ready, which fails
// with a fixed text once the service has not passed its start-up or has stopped since, until
// a warm-up starts it again. A port held by a program that is not ours is reported, never
// reused: a service counts as ours only when its /health answer names it and the holder of
// the port (read from the process table) is the child this program started or a service
// program of this account. Nothing that carries the service token goes out before both hold.
//
// All blocking; any thread. Starts are serialised by INFERENCE_STARTUP_LOCK; the others take
// only INFERENCE_PROCESS, so they run while a start is in progress.
#pragma once

#include <string>

#include "platform/result.hpp"

namespace kivo::models {

// Success, or one of: "kivo_inference binary not found in <exe_dir> — searched [...]"
// (returned at once, nothing started, no warmup_failed record); "kivo-inference failed to start
// after 2 attempts. port_in_use_at_start=<true|false>, port=8000"; "kivo-inference cannot use
// port 8000: it is held by another service (<name>)"; "kivo-inference cannot use port 8000: it
// is held by another program, which answers as <name>" (a holder of the port that is not ours
// answering as our service). A child whose start-up answer comes while another program holds
// the port fails its attempt.
Status ensure_inference_sidecar();

// Success while the service passed its start-up, still reports ready and still holds the port
// (inference_listener_is_ours); else "The local model stopped after startup. Restart KIVO;
// requests will not silently restart the model." (once, clearing the ready flag) and "The local
// model did not complete startup warmup. Restart KIVO after resolving the model startup
// error." from then on. Never starts, kills or waits.
Status require_inference_ready();

// Whether the program on 127.0.0.1:8000 may be sent the token and the patient text: every
// holder of the port is the child this program started, this process, or a service program of
// this account (service_holder.hpp). A walk of the process table; nothing else.
bool inference_listener_is_ours();

// Success when inference_listener_is_ours; else the ready flag is cleared and the error is the
// first text of require_inference_ready. For callers whose readiness was checked otherwise.
Status require_own_inference_listener();

// "<status>; stderr tail: <last 12 stderr lines joined with " | ">" for the streaming
// command's failure record; clears the ready flag when no managed child runs.
std::string check_inference_sidecar_process();

// The exit hook's stop: clears the ready flag and kills the managed child, if any. An
// external service keeps running.
void stop_inference_sidecar();

// The service token, or "" when it cannot be read.
std::string sidecar_token_or_empty();

}  // namespace kivo::models
