// dispatch_ipc_command: finds a command by its exact name (bytes compared as they are: no
// trimming, no case folding, no prefixes) and runs it. A synchronous command runs to its
// reply on the calling thread (the window's); an asynchronous one moves to the application's
// task pool and replies from there, or with not_run_text() when the pool is stopping and
// never starts it. An unknown name is released without a reply and answers false; the bridge
// then rejects it with not_found_text(). Every handled invocation gets exactly one reply.
// The dispatcher keeps no state between calls and takes no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/app_handle.hpp"
#include "app/command_table.hpp"
#include "app/invocation.hpp"

namespace kivo::app {

class Dispatcher {
 public:
  // The names must be unique (checked: a repeated name is a programming error and aborts).
  Dispatcher(std::vector<CommandRow> rows, AppHandle& app);

  // True when the name is in the table (the reply is then the handler's business).
  bool dispatch_ipc_command(Invocation invocation) const;

  bool has(std::string_view name) const { return find(name) != nullptr; }

 private:
  const CommandRow* find(std::string_view name) const;

  std::vector<CommandRow> rows_;  // sorted by name
  std::size_t min_length_ = 0;
  std::size_t max_length_ = 0;
  AppHandle& app_;
};

// "Command " + name + " not found"
std::string not_found_text(std::string_view name);
// "Command " + name + " was not run: the application is stopping"
std::string not_run_text(std::string_view name);
// "Command " + name + " arguments must be a JSON object"
std::string not_an_object_text(std::string_view name);

// One call as the bridge hands it over (the window's, and kivo-probe cmd's).
struct BridgeCall {
  std::string name;
  bool bytes_payload = false;  // `payload` holds raw bytes; else the JSON text the page sent
  std::string payload;
};

// The bridge's door to the dispatcher: an unknown name is rejected with not_found_text(); a
// JSON payload that does not parse, or parses to anything but an object, is rejected with
// not_an_object_text() and the command does not run (it is never read as {}); anything
// else is dispatched. One reply in every case.
void answer_bridge_call(const Dispatcher& dispatcher, BridgeCall call, ReplyChannel reply);

// Runs one row's handler on the current thread and sends its reply.
void run_command(const CommandRow& row, Invocation& invocation, AppHandle& app);

}  // namespace kivo::app
