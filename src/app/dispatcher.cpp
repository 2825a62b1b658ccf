#include "app/dispatcher.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/panic.hpp"
#include "platform/log.hpp"

namespace kivo::app {

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Dispatcher::Dispatcher(std::vector<CommandRow> rows, AppHandle& app) : rows_(std::move(rows)), app_(app) {
  std::sort(rows_.begin(), rows_.end(), [](const CommandRow& a, const CommandRow& b) { return a.name < b.name; });
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (i > 0 && rows_[i - 1].name == rows_[i].name) {
      log::error("app_lib::commands", "command {} is registered twice", rows_[i].name);
      std::abort();
    }
    const std::size_t n = rows_[i].name.size();
    min_length_ = i == 0 ? n : std::min(min_length_, n);
    max_length_ = std::max(max_length_, n);
  }
}

const CommandRow* Dispatcher::find(std::string_view name) const {
  if (rows_.empty() || name.size() < min_length_ || name.size() > max_length_) return nullptr;
  auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                             [](const CommandRow& row, std::string_view n) { return row.name < n; });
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
  app.tasks().post([row, &app, invocation = std::move(invocation)]() mutable { run_command(*row, invocation, app); });
  return true;
}

}  // namespace kivo::app
