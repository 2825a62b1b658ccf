// Waiting, without holding a listener thread, for a value that another thread hands over once:
// the request's task is suspended, `start` receives a `deliver` callback, and whichever thread
// calls it resumes the task on the task's own executor with the value.
//
// The task's executor counts as busy until the value is there. That claim travels with the
// value and is let go on the executor's own thread, after the task has resumed: let go on the
// delivering thread, after the post, it could reach a runtime that the answer has already let
// its owner tear down.
//
// `deliver` may be copied freely and called from any thread, once. If it is never called, the
// waiting task is destroyed with its last copy. Any coroutine on an asio executor.
#pragma once

#include <functional>
#include <memory>
#include <optional>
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

#include "platform/result.hpp"

namespace kivo::service {

template <class T>
using Deliver = std::function<void(Result<T>)>;

template <class T, class Start>
boost::asio::awaitable<Result<T>> await_delivery(Start start) {
  namespace asio = boost::asio;
  const asio::any_io_executor fallback = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result<T>)>(
      [&start, fallback](auto handler) {
        using Handler = decltype(handler);
        struct Pending {
          Handler handler;
          asio::any_io_executor busy;
        };
        const asio::any_io_executor home = asio::get_associated_executor(handler, fallback);
        auto pending = std::make_shared<std::optional<Pending>>(
            Pending{std::move(handler), asio::prefer(home, asio::execution::outstanding_work.tracked)});
        Deliver<T> deliver = [pending](Result<T> value) {
          Pending waiting = std::move(**pending);
          pending->reset();
          const asio::any_io_executor target = asio::prefer(waiting.busy, asio::execution::outstanding_work.untracked);
          asio::post(target, [waiting = std::move(waiting), value = std::move(value)]() mutable {
            std::move(waiting.handler)(std::move(value));
          });
        };
        start(std::move(deliver));
      },
      asio::use_awaitable);
}

}  // namespace kivo::service
