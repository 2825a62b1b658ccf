/*
 * Looks up commands by name in a sorted table and sees that each call is answered through its
 * reply channel. answer_bridge_call() checks the name and the payload, dispatch_ipc_command()
 * picks the calling thread or the task pool, and run_command() turns the handler's result or
 * exception into the reply. The table is not changed after construction, so pointers to its rows
 * stay good while the dispatcher lives.
 */
#include "app/dispatcher.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "app/panic.hpp"
#include "json/json_parse.hpp"
#include "platform/log.hpp"

namespace kivo::app {

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string not_run_text(std::string_view name) {
  return fmt::format("Command {} was not run: the application is stopping", name);
}

std::string not_an_object_text(std::string_view name) {
  return fmt::format("Command {} arguments must be a JSON object", name);
}

Dispatcher::Dispatcher(std::vector<CommandRow> rows, AppHandle& app) : rows_(std::move(rows)), app_(app) {
  std::sort(rows_.begin(), rows_.end(), [](const CommandRow& a, const CommandRow& b) { return a.name < b.name; });
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // Sorting has put equal names side by side, so comparing neighbours finds every repeat.
    if (i > 0 && rows_[i - 1].name == rows_[i].name) {
      log::error("app_lib::commands", "command {} is registered twice", rows_[i].name);
      std::abort();
    }
    const std::size_t n = rows_[i].name.size();
    // The first row seeds the minimum, since std::min with the initial 0 would stay 0. Names of 9
    // and 14 bytes give the range 9 to 14.
    min_length_ = i == 0 ? n : std::min(min_length_, n);
    max_length_ = std::max(max_length_, n);
  }
}

const CommandRow* Dispatcher::find(std::string_view name) const {
  if (rows_.empty() || name.size() < min_length_ || name.size() > max_length_) return nullptr;
  auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                             [](const CommandRow& row, std::string_view n) { return row.name < n; });
  // lower_bound gives the first name not less than the one sought, which may be a different name
  // or the end, so both are checked.
  return it != rows_.end() && it->name == name ? &*it : nullptr;
}

void run_command(const CommandRow& row, Invocation& invocation, AppHandle& app) {
  try {
    const records::CallArgs args = invocation.payload.is_bytes ? records::CallArgs::bytes_payload()
                                                               : records::CallArgs(invocation.payload.arguments);
    CommandResult result = row.handler(args, app);
    if (result) {
      invocation.reply.resolve(*result);
    } else {
      invocation.reply.reject(result.error());
    }
  } catch (const std::exception& e) {
    // An operation that breaks down still answers its caller; the fault is on record.
    record_exception(std::source_location::current());
    // If rendering the result threw inside resolve(), nothing was sent yet and this rejection goes
    // out; if the sink itself threw, the channel already counts as answered and drops it.
    invocation.reply.reject(e.what());
  } catch (...) {
    record_exception(std::source_location::current());
    invocation.reply.reject("command " + std::string(row.name) + " failed");
  }
}

bool Dispatcher::dispatch_ipc_command(Invocation invocation) const {
  const CommandRow* row = find(invocation.name);
  if (row == nullptr) return false;
  if (row->execution == Execution::sync) {
    run_command(*row, invocation, app_);
    return true;
  }
  AppHandle& app = app_;
  // The pool answers for a task it will never start, so the caller still gets its one reply.
  ReplyChannel reply = invocation.reply;
  // The task keeps a pointer into rows_ and a reference to the application, so both must outlive
  // it. The reply is copied beforehand because invocation is moved away here.
  app.tasks().post([row, &app, invocation = std::move(invocation)]() mutable { run_command(*row, invocation, app); },
                   [reply, name = row->name]() mutable { reply.reject(not_run_text(name)); });
  return true;
}

void answer_bridge_call(const Dispatcher& dispatcher, BridgeCall call, ReplyChannel reply) {
  // Checked before dispatching, because dispatch_ipc_command() would consume the reply and return
  // false without answering.
  if (!dispatcher.has(call.name)) {
    reply.reject(not_found_text(call.name));
    return;
  }
  Payload payload;
  if (call.bytes_payload) {
    payload.is_bytes = true;
    payload.bytes = std::move(call.payload);
  } else {
    auto parsed = json::parse(call.payload);
    if (!parsed || !parsed->is_object()) {
      reply.reject(not_an_object_text(call.name));
      return;
    }
    payload.arguments = std::move(*parsed);
  }
  (void)dispatcher.dispatch_ipc_command(Invocation{std::move(call.name), std::move(payload), std::move(reply)});
}

}  // namespace kivo::app
