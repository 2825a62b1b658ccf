/*
 * Tracks connected devices in one map from connection id to MeshClient, with at most one entry per
 * name key. Registering clears out entries with a matching name, touching moves last_seen forward,
 * and the sweep drops entries not heard from recently, so a device has to be touched or registered
 * again to stay listed. Every access to the map happens under the registry's one mutex.
 */
#include "mesh/client_registry.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "mesh/mesh_time.hpp"
#include "mesh/name_key.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"

namespace kivo::mesh {
namespace {

constexpr std::string_view kTarget = "app_lib::mesh::server";

// A seed drawn once per process, so no caller can come to rely on the listing order.
struct SeededHash {
  std::size_t seed;
  std::size_t operator()(const std::string& key) const noexcept {
    return std::hash<std::string>{}(key) ^ (seed + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  }
};

std::size_t draw_seed() {
  std::uint64_t seed = 0;
  std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed);
  if (!platform::random_bytes(bytes)) {
    // The clock value replaces whatever a failed call left in the seed.
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return static_cast<std::size_t>(seed);
}

struct Registry {
  std::mutex mutex;
  // The hash object is passed explicitly because a default-made one would have a seed of zero.
  std::unordered_map<std::string, MeshClient, SeededHash> clients{0, SeededHash{draw_seed()}};
};

// Built on first use; never destroyed, so hub tasks still running at exit find it alive.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

}  // namespace

void register_mesh_client(std::string_view client_id, std::string_view name, std::string_view role) {
  const std::string now = registry_time_text(platform::now());
  const std::string key = name_key(name);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> duplicates;
  for (const auto& [id, client] : r.clients) {
    // The id's own entry is skipped, as insert_or_assign overwrites it below and no eviction is
    // logged for it. Ids are collected first because erasing inside this loop would invalidate its
    // iterator.
    if (id != client_id && name_key(client.name) == key) duplicates.push_back(id);
  }
  for (const std::string& id : duplicates) {
    log::info(kTarget, "Evicting duplicate client '{}' ({}), replaced by {}", name, id, client_id);
    r.clients.erase(id);
  }
  r.clients.insert_or_assign(std::string(client_id), MeshClient{std::string(client_id), std::string(name),
                                                                  std::string(role), now, now, false});
}

void touch_mesh_client(std::string_view client_id) {
  const std::string now = registry_time_text(platform::now());
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Using find rather than operator[] keeps a late touch from bringing back an evicted entry.
  if (auto it = r.clients.find(std::string(client_id)); it != r.clients.end()) it->second.last_seen = now;
}

// MeshHubConnections::drop_failed calls this with the hub's table locked, so calling back into
// that table from here would deadlock.
void remove_mesh_client(std::string_view client_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.clients.erase(std::string(client_id));
}

std::vector<std::string> evict_stale_clients() {
  const std::string cutoff = registry_time_text(platform::now() - std::chrono::seconds(30));
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> stale;
  for (const auto& [id, client] : r.clients) {
    // Compares text, so it depends on registry_time_text writing a form that sorts by time. At
    // 12:00:40 the cutoff is 12:00:10: an entry last seen at exactly that text stays, an earlier
    // one goes.
    if (client.last_seen < cutoff) stale.push_back(id);
  }
  for (const std::string& id : stale) {
    r.clients.erase(id);
    log::info(kTarget, "Evicted stale client: {}", id);
  }
  return stale;
}

std::vector<MeshClient> mesh_clients() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<MeshClient> out;
  out.reserve(r.clients.size());
  for (const auto& [id, client] : r.clients) out.push_back(client);
  return out;
}

}  // namespace kivo::mesh
