// Waiting, without holding a listener thread, for a value that another thread hands over once:
// the task is suspended, `start` receives a `deliver` callback, and whichever thread calls it
// resumes the task on the task's own executor with the value.
//
// The task's executor counts as busy until the value is there. That claim travels with the
// value and is let go on the executor's own thread, after the task has resumed: let go on the
// delivering thread, after the post, it could reach a runtime that the answer has already let
// its owner tear down.
//
// `deliver` may be copied freely and called from any thread, once. If it is never called, the
// waiting task is destroyed with its last copy. Any coroutine on an asio executor.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kivo::http {

template <class Value>
using DeliverValue = std::function<void(Value)>;

template <class Value, class Start>
boost::asio::awaitable<Value> await_value(Start start) {
  namespace asio = boost::asio;
  const asio::any_io_executor fallback = co_await asio::this_coro::executor;
  // The initiation holds only references: GCC 12 can destroy a temporary of a co_await
  // expression twice, and a copied executor destroyed twice would drop its target too early.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Value)>(
      [&start, &fallback](auto handler) {
        using Handler = decltype(handler);
        struct Pending {
          Handler handler;
          asio::any_io_executor busy;
        };
        const asio::any_io_executor home = asio::get_associated_executor(handler, fallback);
        auto pending = std::make_shared<std::optional<Pending>>(
            Pending{std::move(handler), asio::prefer(home, asio::execution::outstanding_work.tracked)});
        DeliverValue<Value> deliver = [pending](Value value) {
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

// Runs `work` on `pool` and resumes the caller with what it returned as soon as it has, or
// throws there what `work` let escape. (co_spawn onto the pool would queue the completion on
// the pool once more, behind all the work waiting there, so on a busy pool every answer would
// wait for the others.)
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> await_on_pool(boost::asio::thread_pool& pool, Work work) {
  using Value = std::invoke_result_t<Work&>;
  using Outcome = std::variant<Value, std::exception_ptr>;
  auto start = [&pool, work = std::move(work)](DeliverValue<Outcome> deliver) mutable {
    boost::asio::post(pool, [work = std::move(work), deliver = std::move(deliver)]() mutable {
      Outcome outcome = [&work]() -> Outcome {
        try {
          return Outcome(std::in_place_index<0>, work());
        } catch (...) {
          return Outcome(std::in_place_index<1>, std::current_exception());
        }
      }();
      deliver(std::move(outcome));
    });
  };
  // Named before it is awaited, as GCC 12 can destroy a temporary of a co_await twice.
  auto waiting = await_value<Outcome>(std::move(start));
  Outcome outcome = co_await std::move(waiting);
  if (outcome.index() == 1) std::rethrow_exception(std::get<1>(std::move(outcome)));
  co_return std::get<0>(std::move(outcome));
}

}  // namespace kivo::http
