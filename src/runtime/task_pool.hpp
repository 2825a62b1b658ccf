// The worker threads that run the asynchronous commands, so a long operation never holds the
// window's thread. Tasks run in the order posted, several at once. Ending the pool drops the
// tasks not yet started; tasks already running finish on their own and are not waited for
// (a download must not hold up the exit clean-up).
#pragma once

#include <functional>
#include <memory>

namespace kivo::runtime {

class TaskPool {
 public:
  explicit TaskPool(unsigned workers);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Any thread. The task must not let an exception escape.
  void post(std::function<void()> task);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kivo::runtime
