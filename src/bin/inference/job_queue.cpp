/*
 * Joins the sending threads to one worker through a shared state under one mutex: send() appends
 * at the back, next() sleeps on the condition variable and takes from the front. The sender count
 * tells next() when to stop waiting, and receiver_alive tells send() when to hand the job back.
 * Both ends share ownership of the state, so it outlives whichever goes first.
 */
#include "bin/inference/job_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kivo::inference {
namespace detail {

struct JobQueueState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<JobBox> jobs;
  int senders = 0;
  bool receiver_alive = true;
};

// Copies of a JobSender share one hold, so the wake-up that lets a blocked next() answer none
// comes only when the last copy goes.
struct JobSenderHold {
  explicit JobSenderHold(std::shared_ptr<JobQueueState> s) : state(std::move(s)) {
    std::lock_guard lock(state->mutex);
    ++state->senders;
  }
  ~JobSenderHold() {
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->changed.notify_all();
  }
  JobSenderHold(const JobSenderHold&) = delete;
  JobSenderHold& operator=(const JobSenderHold&) = delete;
  std::shared_ptr<JobQueueState> state;
};

}  // namespace detail

std::optional<JobBox> JobSender::send(JobBox job) const {
  if (!hold_) return job;
  detail::JobQueueState& state = *hold_->state;
  std::lock_guard lock(state.mutex);
  if (!state.receiver_alive) return job;
  state.jobs.push_back(std::move(job));
  state.changed.notify_all();
  return std::nullopt;
}

JobReceiver& JobReceiver::operator=(JobReceiver&& other) noexcept {
  if (this != &other) {
    // The local takes the old state, and its destructor closes that queue at the end of this
    // block.
    JobReceiver dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

JobReceiver::~JobReceiver() {
  if (!state_) return;
  std::deque<JobBox> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->jobs);
  }
  // The jobs' destructors (their channels) run outside the lock.
}

std::optional<JobBox> JobReceiver::next() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  // Jobs still queued when the last sender goes are handed out before next() answers none.
  state_->changed.wait(lock, [&] { return !state_->jobs.empty() || state_->senders == 0; });
  if (state_->jobs.empty()) return std::nullopt;
  JobBox job = std::move(state_->jobs.front());
  state_->jobs.pop_front();
  return job;
}

JobQueuePair make_job_queue() {
  auto state = std::make_shared<detail::JobQueueState>();
  auto hold = std::make_shared<detail::JobSenderHold>(state);
  return JobQueuePair{JobSender(std::move(hold)), JobReceiver(std::move(state))};
}

}  // namespace kivo::inference
