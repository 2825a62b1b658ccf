// The worker thread "kivo-inference-worker": it owns the one inference context, warms the
// model up before it accepts work, then runs jobs one at a time in the order they were sent.
// A text job keeps the part of the context's memory its prompt shares with the last text
// job's (prompt_cache.hpp); image runs and failed runs clear it. A job that throws revokes readiness (worker
// ready false, busy false) and ends the worker; the process keeps running.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bin/inference/job_queue.hpp"
#include "bin/inference/service_state.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"

struct llama_context;
struct llama_model;
struct ggml_threadpool;

namespace kivo::inference {

struct ThreadPoolFree {
  void (*release)(ggml_threadpool*) = nullptr;  // the CPU backend's own
  void operator()(ggml_threadpool* pool) const;
};
using ThreadPoolPtr = std::unique_ptr<ggml_threadpool, ThreadPoolFree>;
struct InferenceContextFree {
  void operator()(llama_context* context) const;
};

// The production context with the CPU thread pools attached to it: one for generation
// steps and, when the plan gives batches another thread count, one for prompt batches. The
// pools' threads are made once and wait between steps, so a step does not start and join a
// thread per core. The context goes first, then its pools.
struct WarmContext {
  ThreadPoolPtr generation_pool;
  ThreadPoolPtr batch_pool;
  std::unique_ptr<llama_context, InferenceContextFree> context;
};

// The warm-up prompt, byte for byte: the turn prompt with the fixed system sentence and 24
// copies of the assessment sentence.
std::string warmup_prompt();

// On the worker thread: the production context (tier context size, the plan's thread
// counts), the warm-up prompt prefilled in tier chunks under the tier's output reserve, and
// one greedy token decoded. Writes the "Warmup: prompt_tokens=..." line.
Result<WarmContext> warmup_model(llama_model* model);

// "Could not start inference worker: " + the system's text.
std::string format_worker_start_error(const platform::OsError& error);

// Spawns the worker for `state` and waits for its warm-up; on success the job sender is in
// the state's slot and "Warmup complete: ..." is written. The error texts are those of the
// warm-up, "Could not start inference worker: ...", "Inference worker exited during warmup:
// receiving on a closed channel" and "Inference worker was initialized twice".
Status start_inference_worker(InferenceServiceState& state, ModelHandle model);

enum class JobSend { sent, no_worker, worker_gone };
// Hands a job to the state's worker; on failure the job is dropped here.
JobSend send_job(InferenceServiceState& state, JobBox job);

}  // namespace kivo::inference
