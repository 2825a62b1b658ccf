// kivo-probe cmd [--events FILE] COMMAND 'ARGS-JSON': one desktop command through the
// window's own bridge door, dispatcher and command table, without a window, so ARGS-JSON is
// taken exactly as the window takes a page's arguments (not an object: refused). The reply
// goes to standard output as compact JSON (exit 0), a rejection as its JSON string (exit 1).
// With --events, every desktop event and mesh broadcast sent while the command runs is
// appended to FILE as one JSON line: {"kind":"event","name":...,"payload":...} or
// {"kind":"mesh","payload":...}.
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/app_handle.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "runtime/event_tap.hpp"
#include "platform/private_append.hpp"
#include "probe.hpp"
#include "json/json_write.hpp"
#include "storage/data_dirs.hpp"

namespace kivo::probe {
namespace {

std::string json_string(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

int print_rejection(std::string_view json_text) {
  print_ok(json_text);
  return 1;
}

class EventFile {
 public:
  explicit EventFile(std::optional<std::string> path) : path_(std::move(path)) {}

  // One line {"kind":...,["name":...,]"payload":...}; the payload goes in as the text it was
  // sent as, so a record keeps its key order.
  void append(std::string_view kind, std::optional<std::string_view> name, std::string_view payload_json) {
    if (!path_) return;
    std::string line = "{\"kind\":";
    json::write_string(kind, line);
    if (name) {
      line += ",\"name\":";
      json::write_string(*name, line);
    }
    line += ",\"payload\":";
    line += payload_json;
    line += "}\n";
    std::lock_guard lock(mutex_);
    if (auto file = platform::open_private_append(*path_)) (void)file->write(line);
  }

 private:
  std::optional<std::string> path_;
  std::mutex mutex_;
};

class ProbeApp final : public runtime::AppHandle {
 public:
  explicit ProbeApp(EventFile& events) : events_(events), pool_(4) {}

  void emit_json_text(std::string_view event, std::string_view json_text) override {
    runtime::tap_desktop_event(event, json_text);
    events_.append("event", event, json_text);
  }
  runtime::TaskPool& tasks() override { return pool_; }

 private:
  EventFile& events_;
  runtime::TaskPool pool_;
};

// The application lives as long as the process, bound to the first call's event file; the
// dispatcher until the reply is in (an asynchronous command replies from the pool).
CommandAnswer answer_with(EventFile& events, std::string_view name, std::string_view args_json) {
  static ProbeApp* app = new ProbeApp(events);
  app::Dispatcher dispatcher(app::app_commands(), *app);

  std::promise<CommandAnswer> reply;
  auto answered = reply.get_future();
  app::ReplyChannel channel([&reply](bool ok, std::string json) { reply.set_value({ok, std::move(json)}); });
  app::answer_bridge_call(dispatcher, app::BridgeCall{std::string(name), false, std::string(args_json)}, channel);
  return answered.get();
}

}  // namespace

int run_cmd(Args args) {
  std::optional<std::string> events_path;
  if (args.size() >= 2 && args[0] == "--events") {
    events_path = std::string(args[1]);
    args = args.subspan(2);
  }
  if (args.size() != 2) return print_rejection(json_string("usage: kivo-probe cmd [--events FILE] COMMAND 'ARGS-JSON'"));

  storage::ensure_data_dirs();
  EventFile events(events_path);
  runtime::ScopedOutgoingObserver mesh_tap([&](runtime::OutgoingKind kind, std::string_view, std::string_view json_text) {
    if (kind != runtime::OutgoingKind::mesh_broadcast) return;
    events.append("mesh", std::nullopt, json_text);
  });
  auto [ok, json] = answer_with(events, args[0], args[1]);
  return ok ? print_ok(json) : print_rejection(json);
}

CommandAnswer answer_desktop_command(std::string_view name, std::string_view args_json) {
  static EventFile* no_events = new EventFile(std::nullopt);
  return answer_with(*no_events, name, args_json);
}

}  // namespace kivo::probe
