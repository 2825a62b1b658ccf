// Fixtures of the mesh tests: a data directory of its own, an empty device registry, a fixed
// clock in UTC, and a record of every broadcast handed to the outgoing tap.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../storage/storage_test_env.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "mesh/client_registry.hpp"
#include "platform/clock.hpp"
#include "runtime/event_tap.hpp"

namespace kivo::mesh::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storage::testing::slurp;

// 2026-12-19T06:30:05Z plus the given offset.
inline platform::SystemTime at(std::chrono::nanoseconds offset = {}) {
  return platform::SystemTime(std::chrono::seconds(1797661805)) +
         std::chrono::duration_cast<platform::SystemTime::duration>(offset);
}

inline void clear_registry() {
  for (const MeshClient& client : mesh_clients()) remove_mesh_client(client.client_id);
}

inline json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Every mesh broadcast reported to the tap while alive, as compact JSON.
class BroadcastRecorder {
 public:
  BroadcastRecorder()
      : observer_([this](runtime::OutgoingKind kind, std::string_view, std::string_view json_text) {
          if (kind != runtime::OutgoingKind::mesh_broadcast) return;
          std::lock_guard lock(mutex_);
          seen_.emplace_back(json_text);
        }) {}
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  runtime::ScopedOutgoingObserver observer_;
};

// A data directory, a fixed clock that a test can move, TZ=UTC and an empty registry.
class MeshTest : public storage::testing::DataDirTest {
 protected:
  MeshTest() : clock_([this] {
    std::lock_guard lock(now_mutex_);
    return now_;
  }) {
    tz_.set("TZ", "UTC");
    ::tzset();
    clear_registry();
  }
  ~MeshTest() override {
    clear_registry();
    ::tzset();
  }
  void set_now(platform::SystemTime t) {
    std::lock_guard lock(now_mutex_);
    now_ = t;
  }
  fs::path chat_file() const { return data() / "_chat.json"; }

  kivo::testing::ScopedEnv tz_;
  std::mutex now_mutex_;
  platform::SystemTime now_ = at();
  platform::ScopedClock clock_;
};

}  // namespace kivo::mesh::testing
