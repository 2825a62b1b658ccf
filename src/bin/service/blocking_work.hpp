// Work that blocks (a one-shot generation waiting for the model) runs on a small pool of its
// own while the request's task waits, so the listener's threads keep serving other
// connections. The pool lives as long as the process. Any thread.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/result.hpp"

namespace kivo::service {

boost::asio::thread_pool& blocking_pool();

// Runs `work` on the pool; the caller resumes on its own executor with the result, or with a
// one-line description of the exception `work` let escape.
template <class Work>
boost::asio::awaitable<Result<std::invoke_result_t<Work>>> run_blocking(Work work) {
  using Value = std::invoke_result_t<Work>;
  // Named before it is awaited: a temporary in a co_await expression is not always carried
  // over whole into the coroutine by the compiler.
  auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<Result<Value>> {
    try {
      co_return work();
    } catch (const std::exception& e) {
      co_return fail(e.what());
    } catch (...) {
      co_return fail("unknown failure");
    }
  };
  auto spawned = boost::asio::co_spawn(blocking_pool(), std::move(task), boost::asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace kivo::service
