#include "mesh/broadcast.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/json_write.hpp"
#include "mesh/client_registry.hpp"
#include "mesh/hub_connections.hpp"
#include "mesh/name_key.hpp"
#include "platform/log.hpp"
#include "runtime/event_tap.hpp"

namespace kivo::mesh {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "app_lib::mesh::server";

// Broadcasts handed over by callers and not yet started, for one hub. Guarded by the slots'
// mutex, which is only ever held for a push or a swap.
struct Inbox {
  Inbox(asio::any_io_executor runtime, std::shared_ptr<MeshHubConnections> table)
      : runtime(std::move(runtime)), table(std::move(table)) {}
  const asio::any_io_executor runtime;
  const std::shared_ptr<MeshHubConnections> table;
  std::vector<json::Value> pending;
  bool awake = false;  // a drain is posted or running, and will see what is pushed
};

struct Slots {
  std::mutex mutex;
  std::optional<asio::any_io_executor> runtime;
  std::shared_ptr<MeshHubConnections> connections;
  std::shared_ptr<Inbox> inbox;  // made with the first broadcast once both slots are filled
};

Slots& slots() {
  static Slots* instance = new Slots();  // never destroyed: hub tasks may outlive main
  return *instance;
}

// While broadcasts keep coming the drain stays awake and looks again every kDrainPoll, so a
// caller during a fan-out only pushes; after kDrainQuietPolls polls without one it sleeps, and
// the next caller posts it. The poll bounds what a broadcast waits before its sends start.
constexpr auto kDrainPoll = std::chrono::microseconds(250);
constexpr int kDrainQuietPolls = 40;  // 10 ms

// The sends of one broadcast pass, counted down as they finish on their own strands. The last
// one to finish hands the targets whose send failed to `finished`.
struct Pass {
  MeshHubConnections::Entries targets;
  std::function<void(MeshHubConnections::Entries failed)> finished;
  std::mutex mutex;
  std::size_t left = 0;
  MeshHubConnections::Entries failed;
};

// Every target at once, each send queued on its connection's strand in the order of the
// calls, so two passes started one after the other reach each device in that order. A peer
// that takes no frame costs the others nothing, and its pass at most the send limit.
void start_pass(const std::string& text, MeshHubConnections::Entries targets,
                std::function<void(MeshHubConnections::Entries failed)> finished) {
  auto pass = std::make_shared<Pass>();
  pass->targets = std::move(targets);
  pass->finished = std::move(finished);
  pass->left = pass->targets.size();
  for (std::size_t i = 0; i < pass->targets.size(); ++i) {
    MeshClientSink& sink = *pass->targets[i].second;
    asio::co_spawn(sink.executor(), sink.send_text(text), [pass, i](std::exception_ptr error, bool sent) {
      MeshHubConnections::Entries failed;
      {
        std::lock_guard lock(pass->mutex);
        if (error || !sent) pass->failed.push_back(pass->targets[i]);
        if (--pass->left != 0) return;
        failed = std::move(pass->failed);
      }
      pass->finished(std::move(failed));
    });
  }
}

MeshHubConnections::Entries targets_of(const MeshHubConnections& table, const std::optional<std::string>& exclude) {
  auto targets = table.entries();
  if (exclude) std::erase_if(targets, [&](const auto& entry) { return entry.first == *exclude; });
  return targets;
}

// The one task that starts the passes of broadcast_mesh_event, in the order they were pushed,
// without waiting for any of them: a slow peer delays no later broadcast.
asio::awaitable<void> drain(std::shared_ptr<Inbox> inbox) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  std::vector<json::Value> batch;
  int quiet = 0;
  for (;;) {
    {
      std::lock_guard lock(slots().mutex);
      batch.swap(inbox->pending);  // the caller's next push reuses this batch's room
      if (batch.empty() && quiet == kDrainQuietPolls) {
        inbox->awake = false;
        co_return;
      }
    }
    if (batch.empty()) {
      ++quiet;
      poll.expires_after(kDrainPoll);
      boost::system::error_code ignored;
      co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    quiet = 0;
    for (const json::Value& event : batch) {
      auto targets = targets_of(*inbox->table, std::nullopt);
      if (targets.empty()) continue;
      start_pass(json::write_compact(event), std::move(targets), [table = inbox->table](auto failed) {
        if (!failed.empty()) table->drop_failed(failed);
      });
    }
    batch.clear();
  }
}

}  // namespace

void broadcast_mesh_event(json::Value event) {
  runtime::tap_mesh_broadcast(event);
  std::shared_ptr<Inbox> to_wake;
  {
    Slots& s = slots();
    std::lock_guard lock(s.mutex);
    if (!s.connections) return;
    if (s.runtime) {
      if (!s.inbox) s.inbox = std::make_shared<Inbox>(*s.runtime, s.connections);
      s.inbox->pending.push_back(std::move(event));
      if (s.inbox->awake) return;  // the drain will see it
      s.inbox->awake = true;
      to_wake = s.inbox;
    }
  }
  if (!to_wake) {
    log::error(kTarget, "Mesh WS: no runtime handle available to broadcast");
    return;
  }
  // The only post on the caller's side, and only while the drain sleeps; its coroutine is
  // made on the runtime.
  asio::post(to_wake->runtime, [inbox = to_wake] { asio::co_spawn(inbox->runtime, drain(inbox), asio::detached); });
}

asio::awaitable<void> broadcast_to_mesh_clients(std::optional<std::string> exclude,
                                                std::shared_ptr<MeshHubConnections> table, json::Value event) {
  const std::string text = json::write_compact(event);
  auto targets = targets_of(*table, exclude);
  if (targets.empty()) co_return;

  // Runs on a strand (the connection's), so the posted cancel comes after the wait below.
  const auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto failed = std::make_shared<MeshHubConnections::Entries>();
  start_pass(text, std::move(targets), [ex, done, failed](MeshHubConnections::Entries failures) {
    asio::post(ex, [done, failed, failures = std::move(failures)]() mutable {
      *failed = std::move(failures);
      done->cancel();
    });
  });
  boost::system::error_code finished;
  co_await done->async_wait(asio::redirect_error(asio::use_awaitable, finished));
  if (!failed->empty()) table->drop_failed(*failed);
}

asio::awaitable<void> send_to_mesh_client(std::shared_ptr<MeshHubConnections> table, std::string target_id,
                                          std::string target_name, json::Value message) {
  if (target_id.empty() && target_name.empty()) co_return;
  const std::string text = json::write_compact(message);
  std::string key = std::move(target_id);
  if (key.empty()) {
    const std::string wanted = name_key(target_name);
    for (const MeshClient& client : mesh_clients()) {
      if (name_key(client.name) == wanted) {
        key = client.client_id;
        break;
      }
    }
    if (key.empty()) co_return;
  }
  SinkPtr sink = table->find(key);
  if (!sink) co_return;
  (void)co_await sink->send_text(text);
}

void fill_mesh_runtime_slot(asio::any_io_executor runtime) {
  Slots& s = slots();
  std::lock_guard lock(s.mutex);
  if (!s.runtime) s.runtime = std::move(runtime);
}

void fill_mesh_connections_slot(std::shared_ptr<MeshHubConnections> table) {
  Slots& s = slots();
  std::lock_guard lock(s.mutex);
  if (!s.connections) s.connections = std::move(table);
}

namespace {
void empty_slots() {
  Slots& s = slots();
  std::optional<asio::any_io_executor> runtime;
  std::shared_ptr<MeshHubConnections> table;
  std::shared_ptr<Inbox> inbox;  // a drain still running keeps its own
  std::lock_guard lock(s.mutex);
  runtime.swap(s.runtime);
  table.swap(s.connections);
  inbox.swap(s.inbox);
}
}  // namespace

ScopedMeshHubSlots::ScopedMeshHubSlots() { empty_slots(); }
ScopedMeshHubSlots::~ScopedMeshHubSlots() { empty_slots(); }

}  // namespace kivo::mesh
