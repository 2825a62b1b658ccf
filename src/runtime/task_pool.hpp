// The worker threads that run the asynchronous commands, so a long operation never holds the
// window's thread. Tasks start in the order posted, several at once.
//
// Every task posted ends in exactly one of its two callbacks: `run` on a worker, or `dropped`
// when it never starts because the pool is stopping (posted after stop(), or still waiting
// when stop() came). That is how every asynchronous command gets its one reply even at exit.
// Stopping does not wait for the tasks already running: they finish on their own (a download
// must not hold up the exit clean-up). Destroying the pool stops it and then waits for them,
// so a pool that lives on the stack never has a task outlive what it points to; the program's
// own pool lives as long as the process.
#pragma once

#include <functional>
#include <memory>

namespace kivo::runtime {

class TaskPool {
 public:
  explicit TaskPool(unsigned workers);  // at least one worker
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Any thread. `dropped` runs on the calling thread when the pool is stopping already, else
  // on the thread that calls stop(). Neither callback may let an exception escape.
  void post(std::function<void()> run, std::function<void()> dropped);

  // Any thread; the later calls do nothing. Drops every task not yet started, in the order
  // posted, before it returns; takes no new ones.
  void stop();

 private:
  struct Impl;  // on boost::asio::thread_pool
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::runtime
