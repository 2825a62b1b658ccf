#include "bin/kivo_nllb/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/threads.hpp"

namespace kivo::nllb {

struct BlockingPool::State {
  std::size_t max_threads;
  std::chrono::milliseconds keep_alive;
  std::string thread_name;

  mutable std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;  // threads waiting for a job
  bool closing = false;
};

namespace {

void worker_loop(const std::shared_ptr<BlockingPool::State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    const bool has_job = state->work_ready.wait_for(lock, state->keep_alive,
                                                    [&] { return !state->jobs.empty() || state->closing; });
    --state->idle;
    if (!has_job || state->jobs.empty()) {
      // Idle for the whole keep-alive time, or the pool is gone and nothing is left to do.
      --state->threads;
      return;
    }
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before the thread waits again
    lock.lock();
  }
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive, std::string thread_name)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->keep_alive = keep_alive;
  state_->thread_name = std::move(thread_name);
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->work_ready.notify_all();
}

Result<void> BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  // An idle thread still counted as idle may already be woken for an earlier job: only as
  // many jobs as there are idle threads are sure of one.
  if (state_->jobs.size() <= state_->idle) {
    state_->work_ready.notify_one();
    return {};
  }
  if (state_->threads >= state_->max_threads) return {};
  auto started = platform::spawn_detached_thread(state_->thread_name, kBlockingStackBytes,
                                                 [state = state_] { worker_loop(state); });
  if (started) {
    ++state_->threads;
    return {};
  }
  // A thread that exists takes the job in its turn; without any, it would wait for ever.
  if (state_->threads > 0) return {};
  state_->jobs.pop_back();
  return fail(started.error().text());
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

BlockingPool& nllb_blocking_pool() {
  // Never destroyed: requests may still be waiting on it when the process ends.
  static auto* pool = new BlockingPool(kBlockingThreadCap, kBlockingKeepAlive);
  return *pool;
}

}  // namespace kivo::nllb
