#include "http/runtime.hpp"

#include <exception>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/log.hpp"

namespace kivo::http {

unsigned default_worker_count() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 1 : cpus;
}

Status run_on_own_runtime(unsigned workers, std::function<boost::asio::awaitable<void>()> body) {
  std::optional<boost::asio::thread_pool> runtime;
  try {
    runtime.emplace(workers == 0 ? 1 : workers);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::promise<void> ended;
  boost::asio::co_spawn(*runtime, std::move(body), [&ended](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log::error("app_lib::http", "listener body failed: {}", e.what());
      } catch (...) {
        log::error("app_lib::http", "listener body failed");
      }
    }
    ended.set_value();
  });
  ended.get_future().wait();
  runtime->stop();
  runtime->join();
  return {};
}

}  // namespace kivo::http
