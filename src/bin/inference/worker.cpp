/*
 * Brings up the inference worker and feeds it jobs. start_inference_worker packs the queue's
 * receiving end, a readiness sender and the model into one start record, spawns a detached thread
 * with it, and blocks until that thread answers. The thread builds and warms its own context,
 * reports the outcome, then runs jobs until the queue yields no more or a job throws. The job
 * sender is put into the shared state after a good warm-up, so send_job answers no_worker before
 * that.
 */
#include "bin/inference/worker.hpp"

#include <fmt/format.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <llama.h>

#include "bin/inference/llama_calls.hpp"
#include "bin/inference/prefill.hpp"
#include "bin/inference/prompt_cache.hpp"
#include "bin/inference/prompt_format.hpp"
#include "bin/inference/reply_channel.hpp"
#include "bin/inference/runtime_plan.hpp"
#include "bin/inference/sampler.hpp"
#include "bin/inference/service_lines.hpp"
#include "platform/threads.hpp"

namespace kivo::inference {
namespace {

constexpr const char* kWorkerName = "kivo-inference-worker";
// The worker runs the runtime's calls and the generation loops; nothing recursive.
constexpr std::size_t kWorkerStack = 8u * 1024 * 1024;


// The thread pool calls of the CPU backend, which is loaded at run time rather than linked.
struct PoolCalls {
  ggml_threadpool* (*make)(ggml_threadpool_params*) = nullptr;
  void (*release)(ggml_threadpool*) = nullptr;
};

// Gives back both calls or neither, so a pool that can be made can also be released. The casts
// must match the signatures the backend exports, because the lookup returns an untyped address.
PoolCalls cpu_pool_calls() {
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (cpu == nullptr) return {};
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(cpu);
  if (reg == nullptr) return {};
  PoolCalls calls;
  calls.make = reinterpret_cast<ggml_threadpool* (*)(ggml_threadpool_params*)>(
      ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
  calls.release =
      reinterpret_cast<void (*)(ggml_threadpool*)>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
  if (calls.make == nullptr || calls.release == nullptr) return {};
  return calls;
}

// Returns an empty pointer when the backend calls were not found; the caller must test for that.
// The release call travels inside the pointer's deleter, since there is no linked symbol to fall
// back on.
ThreadPoolPtr make_pool(const PoolCalls& calls, std::uint32_t threads, bool paused) {
  if (calls.make == nullptr) return ThreadPoolPtr(nullptr, ThreadPoolFree{calls.release});
  ggml_threadpool_params params = ggml_threadpool_params_default(static_cast<int>(threads));
  params.paused = paused;  // the runtime's default polling between steps is kept
  return ThreadPoolPtr(calls.make(&params), ThreadPoolFree{calls.release});
}

// Both pools, or none: without them the runtime makes its threads per step, as before.
void attach_pools(WarmContext& warm, const RuntimePlan& plan) {
  const PoolCalls calls = cpu_pool_calls();
  // With equal counts, say 8 and 8, one unpaused pool serves both kinds of work and batch_pool
  // stays empty. With 4 for generation and 8 for batches, two pools are made.
  const bool shared = plan.generation_threads == plan.batch_threads;
  if (!shared) warm.batch_pool = make_pool(calls, plan.batch_threads, false);
  // The generation pool waits paused while the batch pool prefills; the runtime wakes it.
  warm.generation_pool = make_pool(calls, plan.generation_threads, !shared);
  // A single missing pool drops the other as well, and the context is then left without an
  // attached pool.
  if (!warm.generation_pool || (!shared && !warm.batch_pool)) {
    warm.generation_pool.reset();
    warm.batch_pool.reset();
    return;
  }
  // The context merely borrows the pools, so they must outlive it. A null batch pool makes the
  // runtime use the generation pool for batches too.
  llama_attach_threadpool(warm.context.get(), warm.generation_pool.get(), warm.batch_pool.get());
}

// Everything the worker thread takes over at its start.
struct WorkerStart {
  // Held by reference, unlike the rest of the record, so the state must outlive the detached
  // thread.
  InferenceServiceState& state;
  ReplySender<Status> readiness;
  JobReceiver jobs;
  ModelHandle model;
  std::shared_ptr<WorkerLife> life;
};

}  // namespace

void ThreadPoolFree::operator()(ggml_threadpool* pool) const {
  if (pool != nullptr && release != nullptr) release(pool);
}

void InferenceContextFree::operator()(llama_context* context) const { llama_free(context); }

namespace {

// Uses the context without owning it. When a job throws, both flags are cleared before the line is
// written, and the loop is left for good: nothing here restarts it.
void run_jobs(InferenceServiceState& state, JobReceiver& jobs, llama_context* context) {
  // The memory is not cleared between jobs: a text job keeps what its prompt shares with the
  // last one (prompt_cache.hpp), and every other kind of work clears it itself.
  forget_cached_prompt(context);  // the warm-up's prompt
  while (std::optional<JobBox> job = jobs.next()) {
    try {
      (*job)->run(context);
    } catch (...) {
      (void)state.worker_ready.exchange(false);
      (void)state.busy.exchange(false);
      write_service_line(std::string(kServiceTag) + "Inference worker panicked; readiness revoked");
      return;
    }
  }
}

// The warmed context is a local of this function, so it is freed on return, before the caller's
// lambda lets go of the model it was built from.
void inference_worker_main(WorkerStart& start) {
  Result<WarmContext> warmed = warmup_model(start.model.get());
  if (!warmed) {
    start.readiness.send(fail(warmed.error()));
    return;
  }
  (void)start.state.worker_ready.exchange(true);
  // Sent after worker_ready is set, so a starter that has seen success also finds the flag true.
  start.readiness.send(Status{});
  run_jobs(start.state, start.jobs, warmed->context.get());
  (void)start.state.worker_ready.exchange(false);
}

}  // namespace

std::string warmup_prompt() {
  std::string repeated;
  for (int i = 0; i < 24; ++i) {
    repeated +=
        "Assess the scene, immediate hazards, airway, breathing, circulation, disability, exposure, observations, "
        "history, escalation, and reassessment. ";
  }
  return turn_prompt("You are KIVO's offline field assistant. Answer briefly and clearly.", repeated);
}

// Takes the same route as a real request: context, tokens, prefill, one sampled token, one decode.
// An early return frees whatever was built so far through the members of WarmContext.
Result<WarmContext> warmup_model(llama_model* model) {
  const RuntimePlan plan = current_runtime_plan();
  const TierValues tier = tier_values(plan.tier);
  llama_context_params params = llama_context_default_params();
  params.n_ctx = tier.context;
  params.n_threads = static_cast<std::int32_t>(plan.generation_threads);
  params.n_threads_batch = static_cast<std::int32_t>(plan.batch_threads);
  (void)take_runtime_error("");
  WarmContext warm;
  warm.context.reset(llama_init_from_model(model, params));
  if (!warm.context) return fail("Warmup ctx error: " + take_runtime_error("the inference context could not be created"));
  attach_pools(warm, plan);
  llama_context* context = warm.context.get();

  const llama_vocab* vocab = llama_model_get_vocab(model);
  auto tokens = tokenize_text(vocab, warmup_prompt());
  if (!tokens) return fail("Warmup tokenize err: " + tokens.error());
  write_service_line(fmt::format("{}Warmup: prompt_tokens={}, physical_batch={}, context={}", kServiceTag,
                                 tokens->size(), tier.prefill_chunk, llama_n_ctx(context)));

  auto prefilled = prefill_prompt(context, *tokens, tier.prefill_chunk, tier.warmup_budget);
  if (!prefilled) return tl::unexpected(prefilled.error());

  // Temperature 0 selects the greedy choice, and logits_index tells the sampler which output of
  // the prefill to read.
  TokenSampler greedy(0.0f);
  const llama_token token = greedy.sample(context, prefilled->logits_index);
  // An end token as the very first choice counts as a failed warm-up, because no generated token
  // would be left to decode.
  if (token == llama_vocab_eos(vocab)) return fail("Warmup generation returned EOS before producing output");
  TokenBatch batch(1);
  // Positions count from 0, so a prompt of 500 tokens fills 0 to 499 and this token goes to 500.
  // The last argument asks for logits, as a generation step would.
  if (Status added = batch.add(token, static_cast<llama_pos>(prefilled->prompt_tokens), true); !added) {
    return fail("Warmup generation batch error: " + added.error());
  }
  if (Status decoded = batch.decode(context); !decoded) {
    return fail("Warmup generation decode error: " + decoded.error());
  }
  return warm;
}

std::string format_worker_start_error(const platform::OsError& error) {
  return "Could not start inference worker: " + error.text();
}

// Blocks the calling thread for the whole warm-up. The model handle moves into the start record,
// so the worker side releases it even when the warm-up fails.
Status start_inference_worker(InferenceServiceState& state, ModelHandle model) {
  if (!state.backend_ready()) return fail("Backend missing");
  JobQueuePair queue = make_job_queue();
  auto [ready_sender, ready_receiver] = make_reply_channel<Status>();
  std::shared_ptr<WorkerLife> life = state.worker_life();
  // std::function needs a copyable body; the start record is shared with it.
  auto start = std::make_shared<WorkerStart>(
      WorkerStart{state, std::move(ready_sender), std::move(queue.receiver), std::move(model), life});
  // Counted before the spawn, so the thread's ended() cannot come first. One ended() balances it:
  // the thread's own, or the one on the failed spawn path below.
  life->started();
  auto spawned = platform::spawn_detached_thread(kWorkerName, kWorkerStack, [start]() mutable {
    // A separate reference to the life record, because ended() is called after the start record
    // has been dropped.
    std::shared_ptr<WorkerLife> ending = start->life;
    inference_worker_main(*start);
    start.reset();  // the context is freed; now the model, the queue and the readiness sender go
    ending->ended();
  });
  if (!spawned) {
    start.reset();
    life->ended();
    return fail(format_worker_start_error(spawned.error()));
  }
  // This side must drop its reference before waiting. Otherwise the readiness sender would stay
  // alive here, and a worker that ended without answering would leave the wait below hanging.
  start.reset();

  // An empty result means the channel closed without an answer; a failed Status inside it is the
  // warm-up's own error, passed on unchanged.
  std::optional<Status> ready = ready_receiver.wait();
  if (!ready) return fail(std::string("Inference worker exited during warmup: ") + kClosedChannelText);
  if (!*ready) return tl::unexpected(ready->error());
  if (!state.set_job_sender(std::move(queue.sender))) return fail("Inference worker was initialized twice");
  write_service_line(std::string(kServiceTag) + "Warmup complete: production context, prefill, generation.");
  return {};
}

JobSend send_job(InferenceServiceState& state, JobBox job) {
  std::optional<JobSender> sender = state.job_sender();
  if (!sender) return JobSend::no_worker;
  // A refused job comes back from send and is destroyed on leaving this statement, so the caller
  // cannot retry with it.
  if (std::optional<JobBox> refused = sender->send(std::move(job))) return JobSend::worker_gone;
  return JobSend::sent;
}

}  // namespace kivo::inference
