// The multi-threaded runtime a listener runs on: one event loop per worker thread, each run by
// that thread alone. A listener on it places every connection it accepts on the next worker in
// turn, where all of that connection's work happens (its handlers included), so a connection
// needs no strand and its handlers never wait for another thread to wake. Built, run and
// dropped by the calling thread.
#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/result.hpp"

namespace kivo::http {

// The logical CPUs of the machine, at least one.
unsigned default_worker_count();

// Builds a runtime of `workers` threads (at least one), runs `body` on the first worker and
// returns once `body` has finished; whatever `body` left running there (a hub, open
// connections) ends with the runtime. Fails, running nothing, with the text of the error when
// the runtime cannot be built.
Status run_on_own_runtime(unsigned workers, std::function<boost::asio::awaitable<void>()> body);

// Where a connection accepted by a listener on `listener` runs. On a runtime of
// run_on_own_runtime: the next of its workers in turn, for the connection and its handlers
// alike. On any other executor (a thread pool, an io_context of a test): a strand of its own
// over `listener` for the connection, `listener` itself for the handlers, which then may run
// beside the connection's own work. Any thread may call.
struct ConnectionPlace {
  boost::asio::any_io_executor connection;
  boost::asio::any_io_executor handlers;
};
ConnectionPlace place_connection(const boost::asio::any_io_executor& listener);

}  // namespace kivo::http
