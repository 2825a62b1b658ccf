// The multi-threaded runtime a listener runs on: a pool of worker threads of its own, every
// connection a task on it. Built, run and dropped by the calling thread.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "platform/result.hpp"

namespace kivo::http {

// The logical CPUs of the machine, at least one.
unsigned default_worker_count();

// Builds a runtime of `workers` threads (at least one), runs `body` on it and returns once
// `body` has finished; whatever `body` left running there (a hub, open connections) ends with
// the runtime. Fails, running nothing, with the text of the error when the runtime cannot be
// built.
Status run_on_own_runtime(unsigned workers, std::function<boost::asio::awaitable<void>()> body);

}  // namespace kivo::http
