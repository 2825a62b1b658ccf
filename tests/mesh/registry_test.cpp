// The device registry, its time texts and the status objects read from it.
#include <gtest/gtest.h>

#include "json/json_write.hpp"
#include "mesh/chat_store.hpp"
#include "mesh/lan_address.hpp"
#include "mesh/mesh_status.hpp"
#include "mesh/mesh_time.hpp"
#include "mesh/name_key.hpp"
#include "mesh_test_env.hpp"
#include "platform/log.hpp"
#include "records/record_write.hpp"
#include "storage/record_store.hpp"

namespace kivo::mesh {
namespace {

using namespace testing;

// The cases drive one shared registry through free functions and read it back through mesh_clients
// or the status objects. The clock is pinned: a registration made before any set_now carries
// 06:30:05, and set_now(at(x)) moves that by x. Times are kept as text, so the expectations
// compare strings, and a sweep for stale devices turns on how those strings sort.
class Registry : public MeshTest {};

// Uses EXPECT rather than ASSERT because a function that returns a value cannot use ASSERT. On an
// empty registry the failure is recorded and a default client returned, since front() of an empty
// vector is undefined.
MeshClient only_client() {
  auto clients = mesh_clients();
  EXPECT_EQ(clients.size(), 1u);
  return clients.empty() ? MeshClient{} : clients.front();
}

TEST(RegistryTime, WritesUtcWithPlusZeroOffsetAndFewestFractionDigits) {
  struct Case {
    std::chrono::nanoseconds offset;
    const char* text;
  } cases[] = {
      {0ns, "2026-12-19T06:30:05+00:00"},
      {250ms, "2026-12-19T06:30:05.250+00:00"},
      {250001us, "2026-12-19T06:30:05.250001+00:00"},
      {1ns, "2026-12-19T06:30:05.000000001+00:00"},
      {-5s, "2026-12-19T06:30:00+00:00"},
  };
  // The fraction grows in groups of three digits: 250ms gives .250, not .25, 250001us gives six
  // digits and 1ns nine. A zero fraction is left out together with its full stop.
  for (const auto& c : cases) EXPECT_EQ(registry_time_text(at(c.offset)), c.text) << c.text;
}

TEST(NameKey, LowerCasesFullyThenTrimsUnicodeWhiteSpace) {
  // The leading U+00A0 and the Å both lie outside ASCII, so trimming or lower-casing by ASCII
  // rules alone would fail here.
  EXPECT_EQ(name_key("\u00A0 ÅSA\t"), "åsa");
  EXPECT_EQ(name_key(" Alice "), name_key("alice"));
}

TEST_F(Registry, SameNameUnderAnotherIdIsEvictedWithItsLogLine) {
  register_mesh_client("B", " alice ", "medic");
  // Capturing starts after B is registered, so the single line counted below can only come from
  // A's registration.
  log::Capture capture;
  register_mesh_client("A", "Alice", "responder");
  const MeshClient a = only_client();
  // The name is stored as typed, not as its lower-cased key, and a new entry starts with
  // connected_at equal to last_seen.
  EXPECT_EQ(a, (MeshClient{"A", "Alice", "responder", "2026-12-19T06:30:05+00:00", "2026-12-19T06:30:05+00:00", false}));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, log::Level::info);
  EXPECT_EQ(capture.lines()[0].message, "Evicting duplicate client 'Alice' (B), replaced by A");
}

TEST_F(Registry, ReRegisteringAnIdEvictsNothingAndResetsConnectedAt) {
  register_mesh_client("A", "Ann", "responder");
  // Without this step a connected_at that was kept and one that was reset would read the same.
  set_now(at(2s));
  log::Capture capture;
  register_mesh_client("A", "Ann", "medic");
  EXPECT_EQ(only_client(),
            (MeshClient{"A", "Ann", "medic", "2026-12-19T06:30:07+00:00", "2026-12-19T06:30:07+00:00", false}));
  EXPECT_TRUE(capture.lines().empty());
}

// The default name gets no exemption: whichever device registered last is the one left, even when
// it had been evicted before.
TEST_F(Registry, DevicesUnderTheDefaultNameEvictEachOtherInTurn) {
  register_mesh_client("A", "Volunteer", "responder");
  register_mesh_client("B", "Volunteer", "responder");
  EXPECT_EQ(only_client().client_id, "B");
  register_mesh_client("A", "Volunteer", "responder");
  EXPECT_EQ(only_client().client_id, "A");
}

TEST_F(Registry, TouchMovesLastSeenOfKnownIdsAndAddsNothing) {
  register_mesh_client("A", "Ann", "responder");
  set_now(at(3s));
  touch_mesh_client("A");
  // Were an unknown id added here, only_client would see two entries and fail.
  touch_mesh_client("ghost");
  const MeshClient a = only_client();
  EXPECT_EQ(a.connected_at, "2026-12-19T06:30:05+00:00");
  EXPECT_EQ(a.last_seen, "2026-12-19T06:30:08+00:00");
  remove_mesh_client("ghost");
  remove_mesh_client("A");
  EXPECT_TRUE(mesh_clients().empty());
}

TEST_F(Registry, StaleEvictionComparesTheTimeTexts) {
  // last_seen of each device, then the sweep at at(0) + sweep offset.
  struct Case {
    const char* name;
    std::chrono::nanoseconds seen_age;  // how long before the sweep it was last seen
    std::chrono::nanoseconds sweep_fraction;
    bool evicted;
  } cases[] = {
      {"31 s old", 31s, 0ns, true},
      {"29 s old", 29s, 0ns, false},
      {"exactly 30 s old", 30s, 0ns, false},
      // ":05+00:00" sorts before ":05.250+00:00" (a plus before a full stop).
      {"30.25 s old, whole second", 30s, 250ms, true},
  };
  for (const auto& c : cases) {
    // Each row registers the same id, and a row that evicts nothing leaves its client behind for
    // the next.
    clear_registry();
    const auto sweep = at(60s + c.sweep_fraction);
    // Taking the fraction off again puts last_seen on a whole second. In the last row the sweep is
    // at 06:31:05.250 and last_seen is 06:30:35; thirty seconds before the sweep is 06:30:35.250,
    // whose text sorts after "06:30:35+00:00", so the device goes. With no fraction the two texts
    // are equal and it stays.
    set_now(sweep - c.seen_age - c.sweep_fraction);
    register_mesh_client("A", "Ann", "responder");
    set_now(sweep);
    log::Capture capture;
    const auto evicted = evict_stale_clients();
    EXPECT_EQ(evicted, c.evicted ? std::vector<std::string>{"A"} : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(mesh_clients().empty(), c.evicted) << c.name;
    EXPECT_EQ(capture.contains(log::Level::info, "Evicted stale client: A"), c.evicted) << c.name;
  }
}

TEST_F(Registry, StatusObjectsCountTheRegistry) {
  // Pins the probe to loopback, so local_ip does not depend on the network of the machine running
  // the test.
  ScopedLanProbeTarget loopback("127.0.0.1");
  EXPECT_EQ(json::write_compact(mesh_status()),
            R"({"conductor":"local","connected":0,"local_ip":"127.0.0.1","port":7777})");
  EXPECT_EQ(json::write_compact(active_video_calls()), R"({"active_calls":0,"connected_clients":0})");
  register_mesh_client("A", "Ann", "responder");
  register_mesh_client("B", "Bob", "responder");
  EXPECT_EQ(json::write_compact(mesh_status()),
            R"({"conductor":"local","connected":2,"local_ip":"127.0.0.1","port":7777})");
  // Registered devices raise connected_clients only; active_calls stays 0.
  EXPECT_EQ(json::write_compact(active_video_calls()), R"({"active_calls":0,"connected_clients":2})");
  EXPECT_EQ(json::write_compact(mesh_leader_info()), R"({"is_local_leader":true,"leader_id":null})");
}

TEST(MeshClientRecord, WritesItsSixKeysInDeclaredOrder) {
  const MeshClient client{"A", "Ann", "medic", "t1", "t2", false};
  // The record writer keeps the declared order and passes the time texts through unread, so "t1"
  // will do. The snapshot of the same client further down has its keys sorted instead.
  EXPECT_EQ(records::record_to_json(std::vector<MeshClient>{client}),
            R"([{"client_id":"A","name":"Ann","role":"medic","connected_at":"t1","last_seen":"t2","is_leader":false}])");
}

TEST_F(Registry, LanAddressFallsBackWhenTheProbeCannotConnect) {
  ScopedLanProbeTarget unusable("not an address");
  EXPECT_EQ(local_lan_ip(), "127.0.0.1");
}

TEST_F(Registry, SnapshotListsClientsWithSortedKeysAndTheStoredChat) {
  register_mesh_client("A", "Ann", "medic");
  const std::string clients =
      R"("clients":[{"client_id":"A","connected_at":"2026-12-19T06:30:05+00:00","is_leader":false,)"
      R"("last_seen":"2026-12-19T06:30:05+00:00","name":"Ann","role":"medic"}])";
  EXPECT_EQ(json::write_compact(mesh_snapshot()), R"({"chat":[],)" + clients + R"(,"conductor":"local"})");

  // Stored properly and readable, but not an array: the snapshot must still give an empty chat
  // rather than pass the object on.
  ASSERT_TRUE(storage::write_json_secure(chat_file(), parse(R"({"not":"an array"})")));
  EXPECT_EQ(json::write_compact(mesh_snapshot()), R"({"chat":[],)" + clients + R"(,"conductor":"local"})");

  // Written as raw bytes, past write_json_secure, so that reading the file itself fails. The
  // client list must come through unchanged.
  kivo::testing::put(chat_file(), "KIVOENC1 garbage that does not decrypt");
  EXPECT_EQ(json::write_compact(mesh_snapshot()), R"({"chat":[],)" + clients + R"(,"conductor":"local"})");

  ASSERT_TRUE(storage::write_json_secure(chat_file(), parse(R"([{"id":"1"},{"id":"2"}])")));
  EXPECT_EQ(json::write_compact(mesh_snapshot()),
            R"({"chat":[{"id":"1"},{"id":"2"}],)" + clients + R"(,"conductor":"local"})");
}

}  // namespace
}  // namespace kivo::mesh
