// Work that may block (a TCP probe, file reads) runs on a small pool of its own while the
// request's task waits, so a listener's worker threads keep serving other connections. The
// pools live as long as the process. Any thread; what `work` throws is thrown again in the
// caller.
//
// Model calls (translations, transcriptions, speech, exports that translate) can each take
// minutes, so they run on a pool of their own: the short work that must never wait behind
// them (an emergency, the language model's stop, the setup pages) keeps the blocking pool.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/awaited_delivery.hpp"

namespace kivo::http::api {

boost::asio::thread_pool& blocking_pool();
boost::asio::thread_pool& model_pool();

// Runs `work` on the pool; the caller resumes on its own executor with the result as soon as
// it is there.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Work work) {
  co_return co_await http::await_on_pool(blocking_pool(), std::move(work));
}

// The same on the model pool.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_model_work(Work work) {
  co_return co_await http::await_on_pool(model_pool(), std::move(work));
}

}  // namespace kivo::http::api
