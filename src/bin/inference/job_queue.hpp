// The worker's job queue: unbounded, first in first out, many senders and the one worker as
// receiver. A job is a boxed one-shot callable that gets exclusive use of the worker's model
// context. Sends never block; a send fails only once the worker has ended (its receiver is
// gone), and the job comes back to the sender to be dropped there. When every sender is gone
// the worker's next() answers none and the worker ends. Any thread.
#pragma once

#include <memory>
#include <optional>
#include <utility>

struct llama_context;

namespace kivo::inference {

class WorkerJob {
 public:
  virtual ~WorkerJob() = default;
  virtual void run(llama_context* context) = 0;
};
using JobBox = std::unique_ptr<WorkerJob>;

template <typename F>
JobBox make_job(F body) {
  struct Job final : WorkerJob {
    explicit Job(F f) : f(std::move(f)) {}
    void run(llama_context* context) override { f(context); }
    F f;
  };
  return std::make_unique<Job>(std::move(body));
}

namespace detail {
struct JobQueueState;
struct JobSenderHold;
}  // namespace detail

struct JobQueuePair;
JobQueuePair make_job_queue();

class JobSender {
 public:
  JobSender() = default;  // every send fails
  // The job back when the worker has ended.
  std::optional<JobBox> send(JobBox job) const;
  explicit operator bool() const { return hold_ != nullptr; }

 private:
  friend JobQueuePair make_job_queue();
  explicit JobSender(std::shared_ptr<detail::JobSenderHold> hold) : hold_(std::move(hold)) {}
  std::shared_ptr<detail::JobSenderHold> hold_;
};

class JobReceiver {
 public:
  JobReceiver() = default;
  JobReceiver(JobReceiver&&) noexcept = default;
  JobReceiver& operator=(JobReceiver&&) noexcept;
  ~JobReceiver();  // later sends fail; queued jobs are dropped
  // Blocks for the next job; none when every sender is gone and the queue is empty.
  std::optional<JobBox> next();

 private:
  friend JobQueuePair make_job_queue();
  explicit JobReceiver(std::shared_ptr<detail::JobQueueState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::JobQueueState> state_;
};

struct JobQueuePair {
  JobSender sender;
  JobReceiver receiver;
};

}  // namespace kivo::inference
