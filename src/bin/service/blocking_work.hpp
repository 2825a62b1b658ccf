// Work that blocks (a one-shot generation waiting for the model) runs on a small pool of its
// own while the request's task waits, so the listener's threads keep serving other
// connections. The pool lives as long as the process. Any thread.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/awaited_delivery.hpp"
#include "platform/result.hpp"

namespace kivo::service {

boost::asio::thread_pool& blocking_pool();

// Runs `work` on the pool; the caller resumes on its own executor, as soon as it is done, with
// the result or with a one-line description of the exception `work` let escape.
template <class Work>
boost::asio::awaitable<Result<std::invoke_result_t<Work>>> run_blocking(Work work) {
  using Value = std::invoke_result_t<Work>;
  auto guarded = [work = std::move(work)]() mutable -> Result<Value> {
    try {
      return work();
    } catch (const std::exception& e) {
      return fail(e.what());
    } catch (...) {
      return fail("unknown failure");
    }
  };
  co_return co_await http::await_on_pool(blocking_pool(), std::move(guarded));
}

}  // namespace kivo::service
