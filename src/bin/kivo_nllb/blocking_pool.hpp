// The pool kivo_nllb runs its translations on, so that the listener's threads never wait for
// the model. It starts threads as work arrives, up to a cap (512 for the process), and lets a
// thread that has had nothing to do for the keep-alive time end; past the cap, work waits in
// order for the first thread to come free. Nothing bounds how much work may wait.
//
// The shared skeleton's pool (bin/service/blocking_work.hpp) has two fixed threads; the
// translations queue behind the translator's lock anyway, but a request must not wait behind
// a pool that other blocking work has filled.
//
// Any thread may submit. A pool that is destroyed lets its threads finish the work already
// queued; they end on their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bin/service/awaited_delivery.hpp"
#include "platform/result.hpp"

namespace kivo::nllb {

inline constexpr std::size_t kBlockingThreadCap = 512;
inline constexpr std::chrono::milliseconds kBlockingKeepAlive{10'000};
inline constexpr std::size_t kBlockingStackBytes = 8u << 20;

class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive, std::string thread_name = "kivo-nllb-work");
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` and, when no idle thread is there for it and the cap allows, starts a thread.
  // Fails (the job dropped, never run) only when that start failed and the pool has no thread
  // at all that could run it later: the error is the system's text for the failed start.
  // `job` must not let an exception escape.
  Result<void> submit(std::function<void()> job);

  // The threads alive now (busy or idle).
  std::size_t threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's pool: kBlockingThreadCap threads at most, kBlockingKeepAlive. Never destroyed.
BlockingPool& nllb_blocking_pool();

// Runs `work` on `pool` and resumes the caller on its own executor with what `work` returned,
// or with a description of why it did not return: "ended by an exception: <what>" or "not
// started: <the system's text>".
template <class T>
boost::asio::awaitable<Result<T>> run_blocking_task(BlockingPool& pool, std::function<T()> work) {
  return service::await_delivery<T>([&pool, work = std::move(work)](service::Deliver<T> deliver) mutable {
    auto queued = pool.submit([work = std::move(work), deliver]() {
      Result<T> outcome = fail("no result");
      try {
        outcome = work();
      } catch (const std::exception& e) {
        outcome = fail(std::string("ended by an exception: ") + e.what());
      } catch (...) {
        outcome = fail("ended by an exception of unknown type");
      }
      deliver(std::move(outcome));
    });
    if (!queued) deliver(fail("not started: " + queued.error()));
  });
}

}  // namespace kivo::nllb
