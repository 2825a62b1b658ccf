// The service's process-wide state: set-once slots (the runtime backend, the model, its file
// name, the projector context behind its lock, the worker's job sender), atomic flags and counters read by the status routes, the
// generation numbers behind the stop request, and the audit ring. Engine functions take a
// state by reference, so a test can run a whole service on its own state; the program uses
// service_state().
//
// Slots are written while the model loads, before the port opens, and only read afterwards.
// Flags and counters may be read and written from any thread. A state that a worker was
// started for waits in its destructor until that worker has ended (the process-wide state is
// never destroyed).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bin/inference/audit.hpp"
#include "bin/inference/job_queue.hpp"

struct llama_model;
struct mtmd_context;

namespace kivo::inference {

// The loaded model, shared by the state and every job that uses it; freed with its last user.
using ModelHandle = std::shared_ptr<llama_model>;
ModelHandle adopt_model(llama_model* model);

struct VisionContextFree {
  void operator()(mtmd_context* context) const;
};
using VisionContextPtr = std::unique_ptr<mtmd_context, VisionContextFree>;

// The projector context, held for the whole of one image run. Nothing that fails inside a run
// leaves the lock unusable: the next run takes it as usual.
class VisionLock {
 public:
  VisionLock(std::unique_lock<std::mutex> lock, mtmd_context* context) : lock_(std::move(lock)), context_(context) {}
  mtmd_context* context() const { return context_; }

 private:
  std::unique_lock<std::mutex> lock_;
  mtmd_context* context_;
};

// Tells whoever waits that a worker thread has ended.
class WorkerLife {
 public:
  void started();
  void ended();
  void wait_until_ended();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
};

class InferenceServiceState {
 public:
  InferenceServiceState();
  ~InferenceServiceState();
  InferenceServiceState(const InferenceServiceState&) = delete;
  InferenceServiceState& operator=(const InferenceServiceState&) = delete;

  // The four flags; writes are atomic exchanges, reads atomic loads.
  std::atomic<bool> worker_ready{false};  // warmed up and serving; cleared when the worker dies
  std::atomic<bool> vision_ready{false};  // the projector loaded at start-up
  std::atomic<bool> busy{false};          // the one admission lock of every generation route
  // Live counters of the current or last streamed generation, reset at its admission.
  std::atomic<std::uint32_t> generated_tokens{0};
  std::atomic<std::uint64_t> first_token_ms{0};

  // Busy as a test-and-set: true when this call took it, and then a new generation has begun
  // (current_generation() is its number while busy is held). Claim busy only through this,
  // never by writing the flag.
  bool claim_busy();
  void release_busy();

  // Generations and the stop request. Every admission numbers its job; a stop names the
  // generation it is meant for, so a stop that arrives late can never stop the next answer.
  // A stop of generation n also covers every earlier one.
  std::uint64_t current_generation() const;
  void request_stop();                            // POST /inference/stop: the running one
  void stop_generation(std::uint64_t generation);  // only that one (a client that went away)
  bool stop_requested(std::uint64_t generation) const;
  bool stop_requested() const;  // of the current generation

  // Slots. A setter answers false (and changes nothing) when its slot was already set.
  bool model_loaded() const;
  ModelHandle model() const;  // empty when not loaded
  bool set_model(ModelHandle model);
  std::string active_model_name() const;  // empty until set
  bool set_active_model_name(std::string name);
  bool backend_ready() const;
  void mark_backend_ready();
  // The projector context: set once while loading; freed with the state.
  bool set_vision_context(VisionContextPtr context);
  bool vision_context_loaded() const;
  // Waits for the lock; none when no context was set.
  std::optional<VisionLock> lock_vision();
  std::optional<JobSender> job_sender() const;  // none until the warm-up has succeeded
  bool set_job_sender(JobSender sender);

  // The worker started for this state reports its end here.
  std::shared_ptr<WorkerLife> worker_life() const { return worker_life_; }

 private:
  friend void record_audit_entry(InferenceServiceState& state, AuditRecord record);
  friend std::vector<AuditRecord> audit_snapshot(const InferenceServiceState& state);

  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> stopped_generation_{0};

  mutable std::mutex slots_mutex_;
  ModelHandle model_;
  std::optional<std::string> model_name_;
  bool backend_ready_ = false;
  std::optional<JobSender> job_sender_;
  // After the model: freed before it. Its lock is taken by image runs on the worker only.
  VisionContextPtr vision_context_;
  std::mutex vision_mutex_;

  mutable std::mutex audit_mutex_;
  std::deque<AuditRecord> audit_;

  std::shared_ptr<WorkerLife> worker_life_ = std::make_shared<WorkerLife>();
};

// The process-wide state of the program (created at first use, never destroyed).
InferenceServiceState& service_state();

}  // namespace kivo::inference
