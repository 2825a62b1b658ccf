#include "runtime/task_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kivo::runtime {

struct TaskPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
};

TaskPool::TaskPool(unsigned workers) : shared_(std::make_shared<Shared>()) {
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) {
    // Each worker owns a share of the state, so it may outlive the pool.
    std::thread([shared = shared_] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(shared->mutex);
          shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
          if (shared->stopping) return;
          task = std::move(shared->queue.front());
          shared->queue.pop_front();
        }
        task();
      }
    }).detach();
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->queue.clear();
  }
  shared_->wake.notify_all();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->queue.push_back(std::move(task));
  }
  shared_->wake.notify_one();
}

}  // namespace kivo::runtime
