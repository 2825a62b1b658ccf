#include "runtime/task_pool.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kivo::runtime {

struct TaskPool::Impl {
  struct Task {
    std::function<void()> run;
    std::function<void()> dropped;
  };

  explicit Impl(unsigned workers) : workers(std::max(1u, workers)) {}

  // The task leaves the waiting list under the lock, so stop() and a worker never both take it.
  void start(std::uint64_t id) {
    Task task;
    {
      std::lock_guard lock(mutex);
      auto it = waiting.find(id);
      if (it == waiting.end()) return;  // dropped by stop()
      task = std::move(it->second);
      waiting.erase(it);
    }
    if (task.run) task.run();
  }

  std::mutex mutex;
  bool stopping = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Task> waiting;  // posted, not yet started; in posting order
  boost::asio::thread_pool workers;       // last: its threads end before the rest goes
};

TaskPool::TaskPool(unsigned workers) : impl_(std::make_unique<Impl>(workers)) {}

TaskPool::~TaskPool() {
  stop();
  impl_->workers.join();
}

void TaskPool::post(std::function<void()> run, std::function<void()> dropped) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopping) {
      id = ++impl_->next_id;
      impl_->waiting.emplace(id, Impl::Task{std::move(run), std::move(dropped)});
    }
  }
  if (id == 0) {
    if (dropped) dropped();
    return;
  }
  boost::asio::post(impl_->workers, [impl = impl_.get(), id] { impl->start(id); });
}

void TaskPool::stop() {
  std::map<std::uint64_t, Impl::Task> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    dropped.swap(impl_->waiting);
  }
  for (auto& [id, task] : dropped) {
    if (task.dropped) task.dropped();
  }
  // Each worker ends after the task it is running; the queued starts of dropped tasks, if a
  // worker still reaches one, find nothing to do.
  impl_->workers.stop();
}

}  // namespace kivo::runtime
