/*
 * Counts the running exchanges of each client id in one process-wide table under a mutex. A
 * GenerationOwnership adds one when built and takes it off when destroyed, and
 * has_running_generation asks only whether an entry exists.
 */
#include "http/api/generation_owners.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace kivo::http::api {
namespace {

struct Owners {
  std::mutex lock;
  std::unordered_map<std::string, int> running;
};

Owners& owners() {
  static Owners* table = new Owners;  // never destroyed: exchanges may end during exit
  return *table;
}

}  // namespace

GenerationOwnership::GenerationOwnership(std::string client_id) : client_id_(std::move(client_id)) {
  if (client_id_.empty()) return;
  Owners& table = owners();
  std::lock_guard guard(table.lock);
  ++table.running[client_id_];
}

GenerationOwnership::~GenerationOwnership() {
  if (client_id_.empty()) return;
  Owners& table = owners();
  std::lock_guard guard(table.lock);
  auto it = table.running.find(client_id_);
  // With two exchanges of one id, the first to end leaves 1 and the second erases the entry, so
  // presence alone means running.
  if (it != table.running.end() && --it->second <= 0) table.running.erase(it);
}

bool has_running_generation(std::string_view client_id) {
  if (client_id.empty()) return false;
  Owners& table = owners();
  std::lock_guard guard(table.lock);
  return table.running.contains(std::string(client_id));
}

}  // namespace kivo::http::api
