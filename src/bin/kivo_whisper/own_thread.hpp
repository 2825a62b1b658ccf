// Blocking work of one request on a thread of its own, awaited without holding a listener
// thread. There is no queue and no cap: every request in flight has its thread, so a long
// transcription never delays another one. If the client goes away the work still runs to its
// end and its result is dropped.
// Any coroutine on an asio executor.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bin/service/awaited_delivery.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"
#include "platform/threads.hpp"

namespace kivo::whisper {

inline constexpr std::size_t kWorkStackBytes = 8u << 20;

// The value `work` returns, or a description of why it did not: the exception it let escape,
// or the thread that could not be started.
template <class T>
boost::asio::awaitable<Result<T>> run_on_own_thread(std::string thread_name, std::function<T()> work) {
  return service::await_delivery<T>(
      [thread_name = std::move(thread_name), work = std::move(work)](service::Deliver<T> deliver) mutable {
        auto run = [work = std::move(work), deliver]() {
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
      });
}

}  // namespace kivo::whisper
