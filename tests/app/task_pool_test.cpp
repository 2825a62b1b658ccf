// The pool of the asynchronous commands: tasks run on its workers, several at once, and every
// task posted ends in exactly one of its two callbacks, also when the pool stops under it.
#include "runtime/task_pool.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::runtime {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool wait_for_waiters(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(TaskPoolTest, TasksRunOnWorkersSeveralAtOnce) {
  TaskPool pool(2);
  Gate gate;
  std::promise<std::thread::id> first;
  std::promise<std::thread::id> second;
  pool.post([&] { first.set_value(std::this_thread::get_id()); gate.wait(); }, [] { FAIL() << "dropped"; });
  pool.post([&] { second.set_value(std::this_thread::get_id()); gate.wait(); }, [] { FAIL() << "dropped"; });
  // Both are inside at the same time: the second did not wait for the first to end.
  EXPECT_TRUE(gate.wait_for_waiters(2));
  gate.open();
  const auto a = first.get_future().get();
  const auto b = second.get_future().get();
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::this_thread::get_id());
  EXPECT_NE(b, std::this_thread::get_id());
}

TEST(TaskPoolTest, TaskPostedAfterStopIsDroppedOnTheCallingThread) {
  TaskPool pool(2);
  pool.stop();
  pool.stop();  // a second stop changes nothing
  bool ran = false;
  std::thread::id dropped_on;
  pool.post([&] { ran = true; }, [&] { dropped_on = std::this_thread::get_id(); });
  EXPECT_FALSE(ran);
  EXPECT_EQ(dropped_on, std::this_thread::get_id()) << "answered before post returns";
}

TEST(TaskPoolTest, StopDropsTheWaitingTasksInOrderWithoutWaitingForTheRunningOne) {
  Gate gate;
  std::atomic<bool> running_done{false};
  std::vector<std::string> events;  // written by this thread only (drops happen inside stop())
  {
    TaskPool pool(1);
    pool.post(
        [&] {
          gate.wait();
          running_done = true;
        },
        [&] { events.push_back("running task dropped"); });
    ASSERT_TRUE(gate.wait_for_waiters(1));
    for (const char* name : {"a", "b", "c"}) {
      pool.post([&events, name] { events.push_back(std::string("ran ") + name); },
                [&events, name] { events.push_back(std::string("dropped ") + name); });
    }
    pool.stop();
    EXPECT_EQ(events, (std::vector<std::string>{"dropped a", "dropped b", "dropped c"}));
    EXPECT_FALSE(running_done) << "stop() returned while the running task still waits";
    gate.open();
  }  // the pool's end waits for the running task
  EXPECT_TRUE(running_done);
  EXPECT_EQ(events.size(), 3u);
}

TEST(TaskPoolTest, PostsRacingStopEachEndExactlyOnce) {
  constexpr int kTasks = 2000;
  std::array<std::atomic<int>, kTasks> ends{};
  std::atomic<int> ran{0};
  std::atomic<int> dropped{0};
  {
    TaskPool pool(4);
    std::thread poster([&] {
      for (int i = 0; i < kTasks; ++i) {
        pool.post(
            [&, i] {
              ++ends[i];
              ++ran;
            },
            [&, i] {
              ++ends[i];
              ++dropped;
            });
      }
    });
    while (ran.load() + dropped.load() < kTasks / 4) std::this_thread::yield();
    pool.stop();
    poster.join();
  }
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(ends[i].load(), 1) << "task " << i;
  EXPECT_EQ(ran + dropped, kTasks);
}

}  // namespace
}  // namespace kivo::runtime
