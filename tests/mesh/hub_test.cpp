// The hub end to end: serve_mesh_ws on a runtime and a free loopback port of the test's own,
// driven by real WebSocket clients, several at once, each checked for what it receives.
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "hub_client.hpp"
#include "json/json_write.hpp"
#include "mesh/broadcast.hpp"
#include "mesh/hub_server.hpp"
#include "mesh/join_token.hpp"
#include "mesh/session_grant.hpp"
#include "mesh/ws_listener.hpp"
#include "mesh_test_env.hpp"
#include "platform/log.hpp"
#include "storage/record_store.hpp"
#include "support/test_support.hpp"

namespace kivo::mesh {
namespace {

using namespace testing;
using kivo::testing::wait_until;

// Can be compared whole because the test clock stands still at 2026-12-19T06:30:05Z, which is
// 1797661805. Once a test has moved the clock, use settle, which leaves the number open.
constexpr const char* kPong = R"({"timestamp":1797661805,"type":"pong"})";

// Runs a live hub for each test. The constructor writes the token, starts the server on four
// threads and returns after the hub reports that it listens; the tests then talk to it through
// HubClient and look at its registry and log from the test's own thread. Hub time comes from the
// settable test clock, while waits in the tests take real time.
class Hub : public MeshTest {
 protected:
  Hub() : port_(free_loopback_port()) {
    // Written before the server starts, and equal to the bearer token HubClient sends by default,
    // so a plain device() call is let in.
    kivo::testing::put(data() / ".sidecar_token", kHubTestToken);
    asio::co_spawn(io_, serve_mesh_ws(port_), asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    const std::string listening = "Mesh WS server listening on ws://127.0.0.1:" + std::to_string(port_);
    // Connecting earlier could meet a port that is not open yet. The log capture is a member
    // declared ahead of the threads, so the line cannot be missed.
    EXPECT_TRUE(wait_until([&] { return capture_.contains(log::Level::info, listening); }, 5s));
  }
  ~Hub() override {
    // The server keeps the runtime busy, so run() would not return by itself and the joins would
    // hang without the stop. Joining here also matters because destroying a joinable std::thread
    // terminates the program.
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Connected, past its "sync".
  std::unique_ptr<HubClient> device(const std::string& path, HubClient::Options options = {}) {
    auto client = std::make_unique<HubClient>(port_, path, options);
    EXPECT_TRUE(client->connected()) << path;
    // Taking the sync here makes the first next() of a test return what the test itself caused. A
    // client that does not read has an empty inbox, so asking it would only use up the time limit.
    if (options.read) {
      EXPECT_TRUE(client->next().has_value()) << "no sync for " << path;
    }
    return client;
  }

  // A round trip: everything the hub sent this client before the reply has arrived by now.
  static void settle(HubClient& client) {
    // The next frame has to be the pong, so this also fails if the hub sent the client something
    // the test did not expect. Only the ends of the reply are compared, because the timestamp
    // follows the clock a test may have moved.
    ASSERT_TRUE(client.send(R"({"type":"ping"})"));
    const std::string reply = client.next().value_or("nothing");
    ASSERT_TRUE(reply.starts_with(R"({"timestamp":)") && reply.ends_with(R"(,"type":"pong"})")) << reply;
  }

  std::optional<MeshClient> registered(const std::string& id) {
    // Returns a copy out of a snapshot, so a later change shows only after another call; tests
    // that wait for one call this inside wait_until.
    for (const MeshClient& client : mesh_clients()) {
      if (client.client_id == id) return client;
    }
    return std::nullopt;
  }

  // A session of a device that joined under `client_id`, as the device proxy passes it on.
  static std::string session_for(const std::string& client_id) {
    // Goes through the real issue and exchange steps, which tie the session to client_id. On
    // failure the test is marked as failed and an empty string comes back, so the caller still
    // runs on.
    auto grant = exchange_join_credential(issue_join_credential("Ann", "medic"), client_id);
    EXPECT_TRUE(grant) << grant.error();
    return grant ? grant->credential : std::string();
  }

  ScopedFreshMeshKey key_;
  log::Capture capture_;
  std::uint16_t port_;
  // The hint matches the four threads the constructor starts.
  asio::io_context io_{4};
  // After the runtime, so the table it publishes (and every socket in it) goes first.
  ScopedMeshHubSlots slots_;
  std::vector<std::thread> threads_;
};

// The id is the last segment that is not empty, after the query is cut off: "/x/y?token=1" gives
// "y" and "/ws/abc/" gives "abc". Letters, digits, '.', '-' and '_' are accepted up to 128
// characters. Nothing is percent-decoded or repaired, so "a%20b" yields no id at all.
TEST(ConnectionId, ComesFromTheLastSegmentOfThePath) {
  struct Case {
    std::string target;
    std::optional<std::string> id;
  } cases[] = {
      {"/ws/abc", "abc"},
      {"/ws/abc/", "abc"},
      {"/abc", "abc"},
      {"/x/y?token=1", "y"},
      {"/ws", "ws"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/ws/" + std::string(128, 'a'), std::string(128, 'a')},
      {"/ws/" + std::string(129, 'a'), std::nullopt},
      {"/ws/a.b-c_D9", "a.b-c_D9"},
      {"/ws/a%20b", std::nullopt},
      {"/ws/a~b", std::nullopt},
      {"/ws/a+b", std::nullopt},
      {"/ws/a b", std::nullopt},
      {"/ws/caf\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_id_from_target(c.target), c.id) << c.target;
  // Dots and the colon of the peer address become dashes, which leaves only characters that an id
  // from a path may also contain.
  EXPECT_EQ(fallback_connection_id("127.0.0.1:5050"), "ws-127-0-0-1-5050");
}

TEST(ConnectionOrigin, OnlyTheSystemsOwnOriginsOrNoneAreLetIn) {
  // A missing header is let in, but a header that is present and empty is refused below. The match
  // is exact, so another port or another letter case is a foreign origin.
  EXPECT_TRUE(is_allowed_origin(std::nullopt));
  for (const char* own : {"kivo://localhost", "http://127.0.0.1:7778", "http://localhost:7778"}) {
    EXPECT_TRUE(is_allowed_origin(std::string_view(own))) << own;
  }
  for (const char* other : {"http://evil.example", "http://localhost:7779", "", "KIVO://localhost"}) {
    EXPECT_FALSE(is_allowed_origin(std::string_view(other))) << other;
  }
}

TEST(HubSlots, ABroadcastWithoutAHubReachesOnlyTheTap) {
  ScopedMeshHubSlots slots;
  BroadcastRecorder recorder;
  broadcast_mesh_event(parse(R"({"type":"probe"})"));
  EXPECT_EQ(recorder.seen(), std::vector<std::string>{R"({"type":"probe"})"});
}

TEST(HubBind, APortInUseLeavesTheHubDownAndBroadcastsSilent) {
  ScopedMeshHubSlots slots;
  asio::io_context io;
  // Holds the port for the whole test, so the server's own bind has to fail. The acceptor has no
  // pending operation, which lets run() return as soon as the server coroutine ends.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = holder.local_endpoint().port();
  log::Capture capture;
  asio::co_spawn(io, serve_mesh_ws(port), asio::detached);
  io.run();  // returns: serve_mesh_ws gave up
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(capture.contains(log::Level::error, "Mesh WS: failed to bind " + address + ": "));
  BroadcastRecorder recorder;
  // A second capture, so that the bind error already logged does not count against the silence
  // expected from the broadcast.
  log::Capture after_bind;
  broadcast_mesh_event(parse(R"({"type":"probe"})"));
  EXPECT_EQ(recorder.seen().size(), 1u);
  EXPECT_TRUE(after_bind.lines().empty());  // dropped without a word
}

TEST_F(Hub, ANewDeviceGetsTheSyncSnapshotAndPingGetsPong) {
  const json::Value p1 = parse(R"({"id":"PAT-1","name":"Ana"})");
  const json::Value p2 = parse(R"({"id":"PAT-2","name":"Bo"})");
  ASSERT_TRUE(storage::write_json_secure(data() / "PAT-1.json", p1));
  ASSERT_TRUE(storage::write_json_secure(data() / "PAT-2.json", p2));
  ASSERT_TRUE(storage::write_json_secure(data() / "notes.json", parse("{}")));
  // Neither this file nor notes.json may appear in the snapshot: one cannot be read as a record
  // and the other does not have a patient's file name. One bad file must not cost the device the
  // other patients.
  kivo::testing::put(data() / "PAT-3.json", "not sealed and not JSON");

  // Connects directly because device() would swallow the sync this test is about.
  HubClient a(port_, "/ws/A");
  ASSERT_TRUE(a.connected());
  json::Value sync = parse(a.next().value_or("null"));
  json::Object* object = sync.as_object();
  ASSERT_NE(object, nullptr);
  // The patients are copied out and replaced by an empty array, so the rest of the frame can be
  // compared as one text. They are then compared as a set, because their order in the frame is not
  // promised.
  json::Array patients = *object->find("patients")->as_array();
  object->set("patients", json::Array{});
  EXPECT_EQ(json::write_compact(sync), R"({"clients":1,"patients":[],"timestamp":1797661805,"type":"sync"})");
  EXPECT_EQ(std::set<std::string>({json::write_compact(patients.at(0)), json::write_compact(patients.at(1))}),
            std::set<std::string>({json::write_compact(p1), json::write_compact(p2)}));
  // The sets look at the first two entries only; the size is what rules out a third.
  EXPECT_EQ(patients.size(), 2u);

  ASSERT_TRUE(a.send(R"({"type":"Ping"})"));  // letter case counts: not a ping
  ASSERT_TRUE(a.send(R"({"type":"ping"})"));
  // The hub answers in order, so a pong as the first frame shows that "Ping" got no reply, and
  // that its log line has been written by now.
  EXPECT_EQ(a.next().value_or("nothing"), kPong);
  EXPECT_TRUE(capture_.contains(log::Level::debug, "Mesh WS: unknown message type 'Ping' from A"));
  EXPECT_TRUE(capture_.contains(log::Level::info, "Mesh WS: client connected: A (127.0.0.1:"));

  // This is a ping frame of the WebSocket protocol, not the JSON message above; its pong must
  // carry the same payload.
  ASSERT_TRUE(a.ping("P"));
  EXPECT_TRUE(wait_until([&] { return a.last_pong() == std::optional<std::string>("P"); }, 3s));
}

TEST_F(Hub, SetNameIsAnnouncedToTheOthersOnly) {
  auto a = device("/ws/A");
  auto b = device("/ws/B");
  ASSERT_TRUE(b->send(R"({"type":"set_name","name":"Bob","role":"medic"})"));
  EXPECT_EQ(a->next().value_or("nothing"), R"({"client_id":"B","clients":2,"name":"Bob","type":"client_joined"})");
  settle(*b);  // B's first frame after its own set_name is the pong
  EXPECT_EQ(registered("B")->name, "Bob");
  EXPECT_EQ(registered("B")->role, "medic");
  EXPECT_TRUE(capture_.contains(log::Level::info, "Mesh WS: B set name='Bob' role='medic'"));

  // Values that are not strings give the defaults; an empty name is a name.
  ASSERT_TRUE(b->send(R"({"type":"set_name","name":5})"));
  EXPECT_EQ(a->next().value_or("nothing"), R"({"client_id":"B","clients":2,"name":"Volunteer","type":"client_joined"})");
  // The message had no role, so the earlier "medic" is gone: set_name replaces both values and
  // does not keep the old one for a missing member.
  EXPECT_EQ(registered("B")->role, "responder");
  ASSERT_TRUE(b->send(R"({"type":"set_name","name":""})"));
  EXPECT_EQ(a->next().value_or("nothing"), R"({"client_id":"B","clients":2,"name":"","type":"client_joined"})");
}

TEST_F(Hub, PresenceCountsTheOpenConnections) {
  auto a = device("/ws/A");
  auto b = device("/ws/B");
  auto c = device("/ws/C");
  auto d = device("/ws/D");
  ASSERT_TRUE(d->send(R"({"type":"set_name","name":"Dee"})"));
  for (HubClient* other : {a.get(), b.get(), c.get()}) {
    EXPECT_EQ(other->next().value_or("nothing"), R"({"client_id":"D","clients":4,"name":"Dee","type":"client_joined"})");
  }
  d->close();
  for (HubClient* other : {a.get(), b.get(), c.get()}) {
    // The count is taken after the removal: four were open, so the others read 3.
    EXPECT_EQ(other->next().value_or("nothing"), R"({"client_id":"D","clients":3,"type":"client_left"})");
  }
  EXPECT_FALSE(registered("D"));
  // Waited for, since the log line may be written after the announcement has already reached the
  // clients.
  EXPECT_TRUE(wait_until([&] { return capture_.contains(log::Level::info, "Mesh WS: client disconnected: D"); }, 3s));
}

TEST_F(Hub, TheOlderOfTwoConnectionsUnderOneIdLeavesWithoutTakingTheNewerOnesPlace) {
  auto watcher = device("/ws/W");
  auto first = device("/ws/A");
  auto second = device("/ws/A");
  first->close();
  // Without this wait the probe could overtake a wrongly sent client_left, and the check on the
  // watcher would pass by luck.
  ASSERT_TRUE(wait_until([&] { return capture_.contains(log::Level::info, "Mesh WS: client disconnected: A"); }, 3s));

  broadcast_mesh_event(parse(R"({"type":"probe"})"));
  EXPECT_EQ(watcher->next().value_or("nothing"), R"({"type":"probe"})");  // no client_left before it
  EXPECT_EQ(second->next().value_or("nothing"), R"({"type":"probe"})");
  EXPECT_TRUE(registered("A"));

  second->close();
  // Now the entry really goes, and the count of 1 is the watcher alone.
  EXPECT_EQ(watcher->next().value_or("nothing"), R"({"client_id":"A","clients":1,"type":"client_left"})");
}

TEST_F(Hub, BroadcastsReachEveryDeviceAndTheTap) {
  BroadcastRecorder recorder;
  std::vector<std::unique_ptr<HubClient>> devices;
  for (int i = 0; i < 8; ++i) devices.push_back(device("/ws/D" + std::to_string(i)));
  broadcast_mesh_event(parse(R"({"n":1,"type":"task_update"})"));
  for (auto& d : devices) EXPECT_EQ(d->next().value_or("nothing"), R"({"n":1,"type":"task_update"})");
  // The tap hears the broadcast once, not once per device.
  EXPECT_EQ(recorder.seen(), std::vector<std::string>{R"({"n":1,"type":"task_update"})"});
}

// Many broadcasts handed over back to back from one thread: every device takes them in the
// order of the calls, none lost, none doubled, whatever the interleaving of the hub's threads.
TEST_F(Hub, BroadcastsFromOneThreadArriveInTheOrderOfTheCalls) {
  std::vector<std::unique_ptr<HubClient>> devices;
  for (const char* path : {"/ws/A", "/ws/B", "/ws/C"}) devices.push_back(device(path));
  for (int i = 0; i < 50; ++i) {
    broadcast_mesh_event(json::Value(json::Object::from_members({{"n", i}, {"type", "order"}})));
  }
  for (auto& d : devices) {
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(d->next().value_or("nothing"), R"({"n":)" + std::to_string(i) + R"(,"type":"order"})") << i;
    }
    // The loop above would not notice a frame doubled at the very end, so a short silence is
    // required as well.
    EXPECT_FALSE(d->next(200ms)) << "more than the 50 broadcasts arrived";
  }
}

TEST_F(Hub, CallsAndOffersAreRelayedByIdOrName) {
  auto a = device("/ws/A");
  auto x = device("/ws/x");
  auto b = device("/ws/B");
  ASSERT_TRUE(b->send(R"({"type":"set_name","name":"bob"})"));
  // One announcement is taken from each of the two; bob himself gets none, so his inbox is already
  // empty.
  ASSERT_TRUE(a->next() && x->next());  // their client_joined

  // A call is rebuilt from known members: "extra" disappears, and what is absent gets a default,
  // such as "voice" for call_type and null for call_id.
  ASSERT_TRUE(a->send(R"({"type":"call_request","target_id":"x","extra":1})"));
  EXPECT_EQ(x->next().value_or("nothing"),
            R"({"call_id":null,"call_type":"voice","caller_name":"Unknown","caller_role":"responder","source_id":"A",)"
            R"("target_id":"x","target_name":"","timestamp":1797661805,"type":"call_request"})");

  // The name is matched without regard to case or surrounding blanks, so " Bob " finds "bob", yet
  // it is passed on as it was written. call_id may be any JSON value.
  ASSERT_TRUE(a->send(R"({"type":"call_end","target_name":" Bob ","call_id":{"n":7},"caller_name":"Ann"})"));
  EXPECT_EQ(b->next().value_or("nothing"),
            R"({"call_id":{"n":7},"call_type":"voice","caller_name":"Ann","caller_role":"responder","source_id":"A",)"
            R"("target_id":"","target_name":" Bob ","timestamp":1797661805,"type":"call_end"})");

  // The hub overwrites source_id and timestamp, so a device cannot pose as another one; sdp passes
  // through unchanged.
  ASSERT_TRUE(a->send(R"({"type":"webrtc_offer","target_id":"B","sdp":"v=0","source_id":"forged","timestamp":1})"));
  EXPECT_EQ(b->next().value_or("nothing"),
            R"({"sdp":"v=0","source_id":"A","target_id":"B","timestamp":1797661805,"type":"webrtc_offer"})");

  // Dropped: no target, an id without a connection (even though the name would match), no such name.
  ASSERT_TRUE(a->send(R"({"type":"call_request"})"));
  ASSERT_TRUE(a->send(R"({"type":"call_request","target_id":"nobody","target_name":"bob"})"));
  ASSERT_TRUE(a->send(R"({"type":"webrtc_ice","target_name":"carol"})"));
  // The pong shows that the hub has taken the three messages before it, so the silence checked
  // next is not just a message still on its way.
  settle(*a);
  for (HubClient* other : {x.get(), b.get()}) EXPECT_FALSE(other->next(300ms)) << "a dropped relay arrived";
}

TEST_F(Hub, PatientChangesGoToEveryoneButTheSender) {
  auto a = device("/ws/A");
  auto b = device("/ws/B");
  auto c = device("/ws/C");
  ASSERT_TRUE(a->send(R"({"type":"patient_updated"})"));
  for (HubClient* other : {b.get(), c.get()}) {
    EXPECT_EQ(other->next().value_or("nothing"), R"({"patient":null,"source":"A","type":"patient_updated"})");
  }
  // The sender's first frame is the pong, so its own change was not echoed. A change without a
  // patient member still goes out, with null in its place.
  settle(*a);
}

// A device could have 16 MiB copied to every other connection; a record-sized change still
// goes through, and a larger one ends only the sender's connection.
TEST_F(Hub, APatientChangeOverOneMebibyteEndsItsSendersConnectionOnly) {
  auto a = device("/ws/A");
  auto b = device("/ws/B");
  const std::string head = R"({"type":"patient_updated","patient":")";
  const std::string tail = R"("})";
  const std::string fits = head + std::string((1u << 20) - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), 1048576u);
  ASSERT_TRUE(a->send(fits));
  const std::string relayed = b->next().value_or("nothing");
  // The limit applies to the frame received, not to the one sent on. The input is 37 + 2 bytes of
  // wrapping around 1048537 of 'x'; the relayed wrapping has 52 bytes, giving 1048589, which is
  // over a mebibyte and still arrives.
  EXPECT_EQ(relayed.size(), 1048576u - head.size() - tail.size() + std::string(R"({"patient":"","source":"A","type":"patient_updated"})").size());

  // One 'x' more makes 1048577 bytes, the smallest frame that is too large.
  ASSERT_TRUE(a->send(head + std::string((1u << 20) - head.size() - tail.size() + 1, 'x') + tail));
  EXPECT_TRUE(a->ended_within(5s));
  // What B hears next is A leaving, not A's change.
  EXPECT_EQ(b->next().value_or("nothing"), R"({"client_id":"A","clients":1,"type":"client_left"})");
  settle(*b);
}

TEST_F(Hub, EveryTextFrameRefreshesLastSeenButBinaryFramesDoNot) {
  auto a = device("/ws/A");
  set_now(at(5s));
  ASSERT_TRUE(a->send("hello"));  // not JSON: dropped, still a sign of life
  settle(*a);
  EXPECT_EQ(registered("A")->last_seen, "2026-12-19T06:30:10+00:00");
  // Had the binary frame counted, last_seen would read 06:30:14, nine seconds after the start time
  // of 06:30:05, instead of staying at 06:30:10.
  set_now(at(9s));
  ASSERT_TRUE(a->send("[1]", /*binary=*/true));
  ASSERT_TRUE(a->ping("after binary"));  // answered once the binary frame has been taken
  ASSERT_TRUE(wait_until([&] { return a->last_pong() == std::optional<std::string>("after binary"); }, 3s));
  EXPECT_EQ(registered("A")->last_seen, "2026-12-19T06:30:10+00:00");
  // Valid JSON but not an object, so it has no type and is logged with an empty one; as a text
  // frame it still moves last_seen to the time set above.
  ASSERT_TRUE(a->send(R"(["an array"])"));
  EXPECT_TRUE(wait_until([&] { return registered("A")->last_seen == "2026-12-19T06:30:14+00:00"; }, 3s));
  EXPECT_TRUE(wait_until([&] { return capture_.contains(log::Level::debug, "Mesh WS: unknown message type '' from A"); }, 3s));
}

TEST_F(Hub, TheRootPathGivesAnIdFromThePeerAddress) {
  HubClient client(port_, "/");
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.next());
  // The peer the hub sees is the client's own end of the socket, so with local port 50123 the id
  // would be "ws-127-0-0-1-50123".
  EXPECT_TRUE(registered("ws-127-0-0-1-" + std::to_string(client.local_port())));
}

TEST_F(Hub, UpgradesFromForeignOriginsAreRefused) {
  // The default token is still sent, so the origin is the one thing wrong with this upgrade.
  HubClient foreign(port_, "/ws/E", {.origin = "http://evil.example"});
  EXPECT_FALSE(foreign.connected());
  EXPECT_FALSE(registered("E"));
  EXPECT_TRUE(wait_until([&] {
    return capture_.contains(log::Level::debug,
                             "Mesh WS: connection ended: WS handshake failed: origin not allowed: http://evil.example");
  }, 3s));
  auto window = device("/ws/W", {.origin = "kivo://localhost"});
  EXPECT_TRUE(registered("W"));
}

// Every local account can reach the loopback port; the records of the "sync" go only to
// kivo-triage's own parts.
TEST_F(Hub, OnlyTheProxysTokenOrTheWindowsOwnSessionOpensTheHub) {
  ASSERT_TRUE(storage::write_json_secure(data() / "PAT-1.json", parse(R"({"id":"PAT-1","name":"Ana"})")));
  const std::string device_session = session_for("phone-1");
  auto window = desktop_field_session("desk-1", "Lead", "doctor");
  ASSERT_TRUE(window) << window.error();
  // The window's session belongs to the id "desk-1"; one of the cases below offers it under
  // "desk-2" and has to be refused.
  const std::string window_session = *window->as_object()->find("access_token")->as_string();

  struct Case {
    const char* what;
    std::string path;
    HubClient::Options options;
    unsigned status;
  };
  // As long as the real token, so the refusal must come from the content and not from the length.
  const std::string other_token = "Bearer " + std::string(64, 'u');
  // The status tells the two refusals apart: 401 for a missing or wrong credential, 403 for a
  // foreign origin even when the token is right. Fields left out keep their defaults, which is why
  // cases without a token have to set authorization to nullopt.
  const Case cases[] = {
      {"no credential", "/ws/x", {.authorization = std::nullopt}, 401},
      {"no credential, the window's origin", "/ws/x", {.origin = "kivo://localhost", .authorization = std::nullopt}, 401},
      {"another token", "/ws/x", {.authorization = other_token}, 401},
      {"the token with a byte more", "/ws/x", {.authorization = "Bearer " + kHubTestToken + "x"}, 401},
      {"a device's session, not the window's", "/ws/phone-1?session=" + device_session,
       {.authorization = std::nullopt}, 401},
      {"the window's session under another id", "/ws/desk-2?session=" + window_session,
       {.origin = "kivo://localhost", .authorization = std::nullopt}, 401},
      {"a foreign origin with the token", "/ws/x", {.origin = "http://evil.example"}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HubClient refused(port_, c.path, c.options);
    EXPECT_FALSE(refused.connected());
    EXPECT_EQ(refused.status(), c.status);
  }
  // A refused upgrade must leave no trace in the registry, not even for a moment after its answer.
  EXPECT_TRUE(mesh_clients().empty());

  // The device's session that was refused above is accepted here because the proxy's token comes
  // with it.
  auto proxied = device("/ws/phone-1?session=" + device_session);
  EXPECT_TRUE(registered("phone-1"));
  // The window needs no token: its own session, under its own id and from its own origin, is
  // enough.
  auto page = device("/ws/desk-1?session=" + window_session, {.origin = "kivo://localhost", .authorization = std::nullopt});
  EXPECT_TRUE(registered("desk-1"));
}

// A second connection under a connected id must be the same device: otherwise it would take
// over the first one's calls and offers while the first hears nothing.
TEST_F(Hub, AnIdConnectedAlreadyIsTakenOverOnlyByTheSameSession) {
  const std::string a_session = session_for("A");
  const std::string b_session = session_for("B");
  auto watcher = device("/ws/W");
  auto a = device("/ws/A?session=" + a_session);
  watcher->drain();

  // One attempt brings a session issued for another id, the other brings none. Both carry the
  // proxy's token, so the answer is 409 for the occupied id and not 401.
  for (const std::string& other : {b_session, std::string()}) {
    HubClient intruder(port_, "/ws/A?session=" + other);
    EXPECT_FALSE(intruder.connected());
    EXPECT_EQ(intruder.status(), 409u);
  }
  broadcast_mesh_event(parse(R"({"type":"probe"})"));
  EXPECT_EQ(a->next().value_or("nothing"), R"({"type":"probe"})");
  // Broadcasts and relays find their receiver separately, so both are tried to show that A's first
  // connection still holds the id.
  ASSERT_TRUE(watcher->send(R"({"type":"webrtc_offer","target_id":"A","sdp":"v=0"})"));
  EXPECT_EQ(a->next().value_or("nothing"), R"({"sdp":"v=0","source_id":"W","target_id":"A","timestamp":1797661805,"type":"webrtc_offer"})");

  // The same device reconnecting (its old socket half open) takes its place.
  auto again = device("/ws/A?session=" + a_session);
  broadcast_mesh_event(parse(R"({"type":"probe"})"));
  EXPECT_EQ(again->next().value_or("nothing"), R"({"type":"probe"})");

  // So does the session that holds the id after the device renewed under it.
  const auto renewed = exchange_join_credential(issue_join_credential("Ann", "medic"), "A", a_session);
  ASSERT_TRUE(renewed) << renewed.error();
  auto after_renewal = device("/ws/A?session=" + renewed->credential);
  broadcast_mesh_event(parse(R"({"type":"probe"})"));
  EXPECT_EQ(after_renewal->next().value_or("nothing"), R"({"type":"probe"})");
}

TEST_F(Hub, APeerThatStopsReadingNeitherStallsTheOthersNorStays) {
  auto live = device("/ws/live");
  // Not reading, together with a receive buffer of only 4096 bytes, makes the hub's writes to this
  // peer block early.
  HubClient stuck(port_, "/ws/stuck", {.origin = std::nullopt, .read = false, .receive_buffer = 4096});
  ASSERT_TRUE(stuck.connected());
  // The sync cannot be awaited on a client that does not read, so the registry is what shows that
  // it has joined.
  ASSERT_TRUE(wait_until([&] { return registered("stuck").has_value(); }, 3s));

  // Enough to fill every buffer between the hub and the stuck peer.
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 16; ++i) {
    broadcast_mesh_event(json::Value(json::Object::from_members({{"blob", big}, {"type", "bulk"}})));
    // Taking each of the 16 blobs before the next is sent keeps the live device's own queue short,
    // so a delay can only come from the stuck peer.
    ASSERT_TRUE(live->next().has_value()) << i;
  }
  const auto start = std::chrono::steady_clock::now();
  broadcast_mesh_event(parse(R"({"type":"marker"})"));
  EXPECT_EQ(live->next().value_or("nothing"), R"({"type":"marker"})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // After the send limit the stuck peer is gone, and its leaving is announced.
  EXPECT_EQ(live->next(15s).value_or("nothing"), R"({"client_id":"stuck","clients":1,"type":"client_left"})");
  EXPECT_FALSE(registered("stuck"));
}

TEST_F(Hub, ThirtySilentSecondsBringTheHubsPingAndARefresh) {
  auto a = device("/ws/A");
  set_now(at(20s));  // not yet stale for the sweeps that pass meanwhile
  // These are real seconds, while last_seen follows the test clock. Nothing may come in the first
  // 25, and the ping is due within the 10 after that.
  EXPECT_FALSE(a->next(25s)) << "pinged too early";
  EXPECT_EQ(a->next(10s).value_or("nothing"), R"({"type":"ping"})");
  // The device sent nothing, so the hub's own ping is what moved last_seen from 06:30:05 to the
  // clock's 06:30:25.
  EXPECT_EQ(registered("A")->last_seen, "2026-12-19T06:30:25+00:00");
  settle(*a);  // the connection goes on
}

TEST_F(Hub, TheSweepClosesDevicesUnseenForMoreThanThirtySeconds) {
  auto a = device("/ws/A");
  // One second past the limit of 30, counted from the last_seen set on connecting. The clock jumps
  // at once, but the sweep runs in real time, so the next line waits for its turn.
  set_now(at(31s));
  EXPECT_TRUE(a->ended_within(17s));
  // HubClient stores a reason only when a close frame arrived, so this tells an orderly close from
  // a dropped stream. The frame carries no code, which Beast reports as none.
  ASSERT_TRUE(a->close_reason().has_value());
  EXPECT_EQ(a->close_reason()->code, websocket::close_code::none);
  EXPECT_TRUE(capture_.contains(log::Level::info, "Evicted stale client: A"));
  EXPECT_FALSE(registered("A"));
}

}  // namespace
}  // namespace kivo::mesh
