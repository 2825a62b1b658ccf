// Work that may block (a TCP probe, file reads) runs on a small pool of its own while the
// request's task waits, so a listener's worker threads keep serving other connections. The
// pool lives as long as the process. Any thread; what `work` throws is thrown again in the
// caller.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/awaited_delivery.hpp"

namespace kivo::http::api {

boost::asio::thread_pool& blocking_pool();

// Runs `work` on the pool; the caller resumes on its own executor with the result as soon as
// it is there.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Work work) {
  co_return co_await http::await_on_pool(blocking_pool(), std::move(work));
}

}  // namespace kivo::http::api
