// Blocking work of one request on a thread of its own, awaited without holding a listener
// thread. There is no queue and no cap: every request in flight has its thread, so a long
// transcription never delays another one. If the client goes away the work still runs to its
// end and its result is dropped.
// Any coroutine on an asio executor.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/threads.hpp"

namespace kivo::whisper {

inline constexpr std::size_t kWorkStackBytes = 8u << 20;

// The value `work` returns, or a description of why it did not: the exception it let escape,
// or the thread that could not be started.
template <class T>
boost::asio::awaitable<Result<T>> run_on_own_thread(std::string thread_name, std::function<T()> work) {
  namespace asio = boost::asio;
  const asio::any_io_executor fallback = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result<T>)>(
      [&thread_name, &work, fallback](auto handler) {
        using Handler = decltype(handler);
        const asio::any_io_executor home = asio::get_associated_executor(handler, fallback);
        // The awaiting side's executor stays busy until the answer is posted back to it.
        asio::any_io_executor busy = asio::prefer(home, asio::execution::outstanding_work.tracked);
        auto waiting = std::make_shared<Handler>(std::move(handler));
        // Called once. The busy executor goes with the answer and is let go on the awaiting
        // side's thread: let go here, after the post, it could reach a runtime that the answer
        // has already let its owner tear down.
        auto deliver = [waiting, busy](Result<T> outcome) mutable {
          const asio::any_io_executor target = asio::prefer(busy, asio::execution::outstanding_work.untracked);
          asio::post(target, [waiting, busy = std::move(busy), outcome = std::move(outcome)]() mutable {
            (*waiting)(std::move(outcome));
          });
        };
        auto run = [work = std::move(work), deliver]() mutable {
          Result<T> outcome = fail("no result");
          try {
            outcome = work();
          } catch (const std::exception& e) {
            outcome = fail(e.what());
          } catch (...) {
            outcome = fail("unknown failure");
          }
          deliver(std::move(outcome));
        };
        auto started = platform::spawn_detached_thread(thread_name, kWorkStackBytes, std::move(run));
        if (!started) deliver(fail("the worker thread did not start: " + started.error().text()));
      },
      asio::use_awaitable);
}

}  // namespace kivo::whisper
