#include "mesh/broadcast.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

struct Slots {
  std::mutex mutex;
  std::optional<asio::any_io_executor> runtime;
  std::shared_ptr<MeshHubConnections> connections;
};

Slots& slots() {
  static Slots* instance = new Slots();  // never destroyed: hub tasks may outlive main
  return *instance;
}

// The sends of one broadcast pass, counted down as they finish on their own strands.
struct Pass {
  explicit Pass(asio::any_io_executor ex, std::size_t count) : done(ex), left(count) {}
  asio::steady_timer done;  // waited on by the pass, cancelled by the last send
  std::mutex mutex;
  std::size_t left;
  MeshHubConnections::Entries failed;
};

}  // namespace

void broadcast_mesh_event(json::Value event) {
  runtime::tap_mesh_broadcast(event);
  std::optional<asio::any_io_executor> runtime;
  std::shared_ptr<MeshHubConnections> table;
  {
    Slots& s = slots();
    std::lock_guard lock(s.mutex);
    if (!s.connections) return;
    table = s.connections;
    runtime = s.runtime;
  }
  if (!runtime) {
    log::error(kTarget, "Mesh WS: no runtime handle available to broadcast");
    return;
  }
  // Only a post on the caller's side: the pass's strand and coroutine are made on the runtime.
  asio::post(*runtime, [runtime = *runtime, table = std::move(table), event = std::move(event)]() mutable {
    asio::co_spawn(asio::make_strand(runtime), broadcast_to_mesh_clients(std::nullopt, std::move(table), std::move(event)),
                   asio::detached);
  });
}

asio::awaitable<void> broadcast_to_mesh_clients(std::optional<std::string> exclude,
                                                std::shared_ptr<MeshHubConnections> table, json::Value event) {
  const std::string text = json::write_compact(event);
  auto targets = table->entries();
  if (exclude) std::erase_if(targets, [&](const auto& entry) { return entry.first == *exclude; });
  if (targets.empty()) co_return;

  // Every device at once: a peer that takes no frame costs the others nothing, and this pass
  // at most the send limit.
  const auto ex = co_await asio::this_coro::executor;
  auto pass = std::make_shared<Pass>(ex, targets.size());
  pass->done.expires_at(asio::steady_timer::time_point::max());
  for (auto& entry : targets) {
    SinkPtr sink = entry.second;
    asio::co_spawn(sink->executor(), sink->send_text(text),
                   [pass, ex, entry](std::exception_ptr error, bool sent) {
                     std::lock_guard lock(pass->mutex);
                     if (error || !sent) pass->failed.push_back(entry);
                     // The pass runs on a strand and is suspended on `done` before this can run there.
                     if (--pass->left == 0) asio::post(ex, [pass] { pass->done.cancel(); });
                   });
  }
  boost::system::error_code finished;
  co_await pass->done.async_wait(asio::redirect_error(asio::use_awaitable, finished));
  MeshHubConnections::Entries failed;
  {
    std::lock_guard lock(pass->mutex);
    failed = std::move(pass->failed);
  }
  if (!failed.empty()) table->drop_failed(failed);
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
  std::lock_guard lock(s.mutex);
  runtime.swap(s.runtime);
  table.swap(s.connections);
}
}  // namespace

ScopedMeshHubSlots::ScopedMeshHubSlots() { empty_slots(); }
ScopedMeshHubSlots::~ScopedMeshHubSlots() { empty_slots(); }

}  // namespace kivo::mesh
