// Holds the worker in a job of its own until open(), so that a test can queue a job, change
// the state (a stop, a client gone) and only then let the job run.
#pragma once

#include <future>

#include "bin/inference/worker.hpp"

namespace kivo::inference::test {

class WorkerGate {
 public:
  explicit WorkerGate(InferenceServiceState& state) {
    std::shared_future<void> opened = open_.get_future().share();
    sent_ = send_job(state, make_job([opened](llama_context*) { opened.wait(); })) == JobSend::sent;
  }
  ~WorkerGate() { open(); }
  bool sent() const { return sent_; }
  void open() {
    if (!opened_) open_.set_value();
    opened_ = true;
  }

 private:
  std::promise<void> open_;
  bool opened_ = false;
  bool sent_ = false;
};

}  // namespace kivo::inference::test
