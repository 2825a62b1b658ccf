// Work awaited on a pool: the caller resumes on its own thread as soon as its work is done,
// even while later work still fills the pool, and gets what the work returned.
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "http/awaited_delivery.hpp"

namespace kivo::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AwaitOnPool, TheCallerResumesWhileLaterWorkStillHoldsThePool) {
  asio::io_context io;
  auto keep = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  asio::thread_pool pool(1);

  // The work queues a second job behind itself on the one pool thread; that job holds the
  // thread until the caller has resumed (or 5 s have passed). A completion that went through
  // the pool again would wait behind it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> resumed;
  auto work = [&pool, released]() -> std::string {
    asio::post(pool, [released] { (void)released.wait_for(5s); });
    return "answer";
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::string got = co_await await_on_pool(pool, std::move(work));
        const bool home = std::this_thread::get_id() == runner.get_id();
        resumed.set_value(got + (home ? " on the caller's thread" : " elsewhere"));
      },
      asio::detached);

  auto outcome = resumed.get_future();
  ASSERT_EQ(outcome.wait_for(2s), std::future_status::ready) << "the answer waited for the pool's later work";
  EXPECT_EQ(outcome.get(), "answer on the caller's thread");
  release.set_value();
  pool.join();
  keep.reset();
  runner.join();
}

TEST(AwaitOnPool, MoveOnlyWorkAndResultsArriveWhole) {
  asio::io_context io;
  asio::thread_pool pool(2);
  std::unique_ptr<int> got;
  auto work = [seed = std::make_unique<int>(41)]() mutable {
    *seed += 1;
    return std::move(seed);
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Named, not a temporary of the await: GCC 12 can destroy such a temporary twice.
        auto awaiting = await_on_pool(pool, std::move(work));
        got = co_await std::move(awaiting);
      },
      asio::detached);
  // The context has no work of its own but the awaiting task: run() must not return before the
  // answer is in.
  io.run();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, 42);
  pool.join();
}

TEST(AwaitOnPool, WhatTheWorkThrowsIsThrownInTheCaller) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::string caught;
  auto work = []() -> int { throw std::runtime_error("clock stopped"); };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          auto awaiting = await_on_pool(pool, std::move(work));
          (void)co_await std::move(awaiting);
          caught = "nothing";
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(caught, "clock stopped");
  pool.join();
}

}  // namespace
}  // namespace kivo::http
