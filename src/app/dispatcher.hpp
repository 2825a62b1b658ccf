// dispatch_ipc_command: finds a command by its exact name (bytes compared as they are: no
// trimming, no case folding, no prefixes) and runs it. A synchronous command runs to its
// reply on the calling thread (the window's); an asynchronous one moves to the application's
// task pool and replies from there. An unknown name is released without a reply and answers
// false; the bridge then rejects it with not_found_text(). Every handled invocation gets
// exactly one reply. The dispatcher keeps no state between calls and takes no lock.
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

// Runs one row's handler on the current thread and sends its reply.
void run_command(const CommandRow& row, Invocation& invocation, AppHandle& app);

}  // namespace kivo::app
