// Work that may block (a TCP probe, file reads) runs on a small pool of its own while the
// request's task waits, so a listener's worker threads keep serving other connections. The
// pool lives as long as the process. Any thread; `work` must not throw.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kivo::http::api {

boost::asio::thread_pool& blocking_pool();

// Runs `work` on the pool; the caller resumes on its own executor with the result.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work>> run_blocking(Work work) {
  using Value = std::invoke_result_t<Work>;
  co_return co_await boost::asio::co_spawn(
      blocking_pool(), [work = std::move(work)]() mutable -> boost::asio::awaitable<Value> { co_return work(); },
      boost::asio::use_awaitable);
}

}  // namespace kivo::http::api
