// The running application as operations see it: the door for desktop events and the pool of
// the asynchronous commands. The window and kivo-probe each provide one.
#pragma once

#include <string_view>

#include "runtime/task_pool.hpp"
#include "json/json_value.hpp"

namespace kivo::runtime {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends a desktop event ("task-created", "inference-token", ...) to the front end. Any
  // thread; an event nobody listens to is dropped.
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
  virtual TaskPool& tasks() = 0;
};

}  // namespace kivo::runtime
