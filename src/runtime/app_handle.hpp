// The running application as operations see it: the door for desktop events and the pool of
// the asynchronous commands. The window and kivo-probe each provide one.
#pragma once

#include <string_view>

#include "runtime/task_pool.hpp"
#include "json/json_value.hpp"
#include "json/json_write.hpp"

namespace kivo::runtime {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends a desktop event ("task-created", "inference-token", ...) to the front end with a
  // payload already written as JSON text, so a record keeps the key order its writer gave it
  // (a json::Value would come out with sorted keys). Any thread; an event nobody listens to
  // is dropped.
  virtual void emit_json_text(std::string_view event, std::string_view json_text) = 0;
  // The same for a payload built as a JSON value.
  void emit(std::string_view event, const json::Value& payload) { emit_json_text(event, json::write_compact(payload)); }
  virtual TaskPool& tasks() = 0;
};

}  // namespace kivo::runtime
