#include "http/runtime.hpp"

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "platform/log.hpp"

namespace kivo::http {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "app_lib::http";

// One event loop, told it has a single thread so handlers it posts to itself take no lock.
// Its shutdown is public so that a runtime can shut every loop down before it destroys any:
// a handler dropped by one loop may hold the last reference to a socket of another.
class Worker : public asio::io_context {
 public:
  Worker() : asio::io_context(1) {}
  using asio::execution_context::shutdown;
};

struct Ring {
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<std::size_t> next{0};

  asio::any_io_executor next_executor() {
    const std::size_t n = next.fetch_add(1, std::memory_order_relaxed);
    return workers[n % workers.size()]->get_executor();
  }
};

// Marks an event loop as a worker of a runtime and leads from it to its siblings.
class RingMember : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit RingMember(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  Ring* ring = nullptr;

 private:
  void shutdown() override {}
};

// Runs the loop until it is stopped; a handler's exception is logged and the loop goes on,
// so one failing task does not take the worker's other connections with it.
void run_worker(Worker& worker) {
  for (;;) {
    try {
      worker.run();
      return;
    } catch (const std::exception& e) {
      log::error(kTarget, "HTTP worker: a task failed: {}", e.what());
    } catch (...) {
      log::error(kTarget, "HTTP worker: a task failed");
    }
  }
}

}  // namespace

unsigned default_worker_count() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 1 : cpus;
}

Status run_on_own_runtime(unsigned workers, std::function<boost::asio::awaitable<void>()> body) {
  // Declared first, so the loops are destroyed after the threads are joined.
  Ring ring;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<std::thread> threads;
  const auto stop_all = [&] {
    keep_running.clear();
    for (auto& worker : ring.workers) worker->stop();
    for (std::thread& thread : threads) thread.join();
    for (auto& worker : ring.workers) worker->shutdown();
  };
  try {
    const unsigned count = workers == 0 ? 1 : workers;
    ring.workers.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      auto worker = std::make_unique<Worker>();
      asio::use_service<RingMember>(*worker).ring = &ring;
      keep_running.push_back(asio::make_work_guard(*worker));
      ring.workers.push_back(std::move(worker));
    }
    threads.reserve(count);
    for (auto& worker : ring.workers) threads.emplace_back([w = worker.get()] { run_worker(*w); });
  } catch (const std::exception& e) {
    stop_all();
    return fail(e.what());
  }

  std::promise<void> ended;
  boost::asio::co_spawn(*ring.workers.front(), std::move(body), [&ended](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log::error(kTarget, "listener body failed: {}", e.what());
      } catch (...) {
        log::error(kTarget, "listener body failed");
      }
    }
    ended.set_value();
  });
  ended.get_future().wait();
  stop_all();
  return {};
}

ConnectionPlace place_connection(const asio::any_io_executor& listener) {
  asio::execution_context& context = asio::query(listener, asio::execution::context);
  if (asio::has_service<RingMember>(context)) {
    if (Ring* ring = asio::use_service<RingMember>(context).ring) {
      asio::any_io_executor worker = ring->next_executor();
      return {worker, worker};
    }
  }
  return {asio::make_strand(listener), listener};
}

}  // namespace kivo::http
