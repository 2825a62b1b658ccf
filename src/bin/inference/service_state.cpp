/*
 * Implements the shared state with short locks for the slots and plain atomics for admission and
 * stopping. Claiming busy advances a generation number, a stop raises a mark, and a job counts as
 * stopped when its number is at or below that mark. Image runs hold a separate mutex, so slot
 * reads go on meanwhile. Destruction drops the job sender and then blocks on the worker count.
 */
#include "bin/inference/service_state.hpp"

#include <llama.h>
#include <mtmd.h>

namespace kivo::inference {

ModelHandle adopt_model(llama_model* model) {
  return ModelHandle(model, [](llama_model* m) { llama_model_free(m); });
}

void VisionContextFree::operator()(mtmd_context* context) const { mtmd_free(context); }

void WorkerLife::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void WorkerLife::ended() {
  std::lock_guard lock(mutex_);
  --running_;
  changed_.notify_all();
}

void WorkerLife::wait_until_ended() {
  std::unique_lock lock(mutex_);
  // Returns at once when no worker was counted, so started() must run before anyone waits.
  changed_.wait(lock, [&] { return running_ <= 0; });
}

InferenceServiceState::InferenceServiceState() = default;

InferenceServiceState::~InferenceServiceState() {
  // Dropping the job sender lets the worker leave its loop once the queue is empty; it still
  // holds references to this state until it has ended.
  {
    std::lock_guard lock(slots_mutex_);
    job_sender_.reset();
  }
  // Waits without the slots lock, because a worker that reads a slot while finishing would
  // otherwise block forever.
  worker_life_->wait_until_ended();
}

bool InferenceServiceState::claim_busy() {
  if (busy.exchange(true)) return false;
  // Advanced only after busy is won, so a refused claim leaves the running job's number unchanged.
  // The first generation is 1.
  generation_.fetch_add(1);
  return true;
}

void InferenceServiceState::release_busy() { (void)busy.exchange(false); }

std::uint64_t InferenceServiceState::current_generation() const { return generation_.load(); }

void InferenceServiceState::request_stop() { stop_generation(generation_.load()); }

void InferenceServiceState::stop_generation(std::uint64_t generation) {
  std::uint64_t seen = stopped_generation_.load();
  // The mark only rises: with 5 stored, a stop for 3 changes nothing. A failed exchange reloads
  // `seen`, so the comparison is repeated against the newest value.
  while (seen < generation && !stopped_generation_.compare_exchange_weak(seen, generation)) {
  }
}

bool InferenceServiceState::stop_requested(std::uint64_t generation) const {
  // Both counters start at 0, so without the first test a state with no generation yet would read
  // as stopped. After a stop of 4, generation 5 still runs, as 4 >= 5 is false.
  return generation != 0 && stopped_generation_.load() >= generation;
}

bool InferenceServiceState::stop_requested() const { return stop_requested(generation_.load()); }

bool InferenceServiceState::model_loaded() const {
  std::lock_guard lock(slots_mutex_);
  return model_ != nullptr;
}

ModelHandle InferenceServiceState::model() const {
  std::lock_guard lock(slots_mutex_);
  return model_;
}

bool InferenceServiceState::set_model(ModelHandle model) {
  std::lock_guard lock(slots_mutex_);
  if (model_) return false;
  model_ = std::move(model);
  return true;
}

std::string InferenceServiceState::active_model_name() const {
  std::lock_guard lock(slots_mutex_);
  return model_name_.value_or(std::string());
}

bool InferenceServiceState::set_active_model_name(std::string name) {
  std::lock_guard lock(slots_mutex_);
  if (model_name_) return false;
  model_name_ = std::move(name);
  return true;
}

bool InferenceServiceState::backend_ready() const {
  std::lock_guard lock(slots_mutex_);
  return backend_ready_;
}

void InferenceServiceState::mark_backend_ready() {
  std::lock_guard lock(slots_mutex_);
  backend_ready_ = true;
}

bool InferenceServiceState::set_vision_context(VisionContextPtr context) {
  std::lock_guard lock(slots_mutex_);
  if (vision_context_) return false;
  vision_context_ = std::move(context);
  return true;
}

bool InferenceServiceState::vision_context_loaded() const {
  std::lock_guard lock(slots_mutex_);
  return vision_context_ != nullptr;
}

std::optional<VisionLock> InferenceServiceState::lock_vision() {
  mtmd_context* context = nullptr;
  {
    std::lock_guard lock(slots_mutex_);
    // The raw pointer stays valid after the slots lock is released, because the slot is never
    // replaced once set.
    context = vision_context_.get();
  }
  if (context == nullptr) return std::nullopt;
  return VisionLock(std::unique_lock(vision_mutex_), context);
}

std::optional<JobSender> InferenceServiceState::job_sender() const {
  std::lock_guard lock(slots_mutex_);
  return job_sender_;
}

bool InferenceServiceState::set_job_sender(JobSender sender) {
  std::lock_guard lock(slots_mutex_);
  if (job_sender_) return false;
  job_sender_ = std::move(sender);
  return true;
}

InferenceServiceState& service_state() {
  static InferenceServiceState* state = new InferenceServiceState();
  return *state;
}

}  // namespace kivo::inference
