// Devices reaching the real mesh hub through the proxy over HTTPS, as in the field: each joins
// with the link of its code (mesh_qr, patient_device_qr) and POST /api/session, then opens
// wss://.../ws/<its id>; a stock change by another device over HTTPS reaches the responder's
// socket, and the bedside device of a patient receives only what its session may read.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api_test_env.hpp"
#include "commands/patients.hpp"
#include "http/api/api_router.hpp"
#include "http/api/mesh_proxy.hpp"
#include "json/json_parse.hpp"
#include "mesh/broadcast.hpp"
#include "mesh/hub_server.hpp"
#include "mesh/join_token.hpp"
#include "mesh/lan_address.hpp"
#include "mesh/mesh_test_env.hpp"
#include "mesh/qr_links.hpp"
#include "platform/log.hpp"
#include "socket_test_env.hpp"
#include "storage/record_store.hpp"
#include "storage/service_token.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using sock::Device;
using sock::Frame;

const json::Object& object_of(const json::Value& value) { return *value.as_object(); }
std::string text_of(const json::Value& value, std::string_view key) { return *object_of(value).find(key)->as_string(); }

class MeshEndToEnd : public mesh::testing::MeshTest {
 protected:
  MeshEndToEnd() : hub_port_(free_loopback_port()), proxied_(hub_port_) {
    // The launch's service token, by which the device proxy gets into the hub.
    EXPECT_TRUE(storage::create_sidecar_token());
    asio::co_spawn(hub_runtime_, mesh::serve_mesh_ws(hub_port_), asio::detached);
    for (int i = 0; i < 2; ++i) hub_threads_.emplace_back([this] { hub_runtime_.run(); });
    EXPECT_TRUE(kivo::testing::wait_until([&] { return hub_listening(); }, 5s));
    make_test_certificate(root() / "tls");
    served_.emplace(build_router(), root() / "tls");
    // An inventory without items, so that the first POST does not bring in the starter list.
    EXPECT_TRUE(storage::write_json_secure(data() / "_inventory.json", json::Value(json::Array())));
  }
  ~MeshEndToEnd() override {
    served_.reset();
    hub_runtime_.stop();
    for (auto& thread : hub_threads_) thread.join();
  }

  bool hub_listening() {
    for (const log::Captured& line : capture_.lines()) {
      if (line.message == fmt::format("Mesh WS server listening on ws://127.0.0.1:{}", hub_port_)) return true;
    }
    return false;
  }

  std::uint16_t tls_port() {
    const std::string url = served_->tls_url("");
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }

  Answer https(std::string_view method, std::string_view path, std::optional<std::string> token,
               std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> args = {"--cacert", (root() / "tls" / "cert.pem").string(), "-X", std::string(method)};
    if (token) args.insert(args.end(), {"-H", bearer(*token)});
    if (body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
    args.push_back(served_->tls_url(path));
    return fetch(std::move(args));
  }

  // The join credential of a code's link, traded for a session bound to `client_id`.
  std::string session_from_link(const json::Value& code, std::string_view client_id) {
    const std::string link = text_of(code, "app_url");
    const std::string join = link.substr(link.find("join=") + 5);
    const Answer granted = https("POST", "/api/session", join, fmt::format(R"({{"client_id":"{}"}})", client_id));
    EXPECT_EQ(granted.status, 200) << granted.body;
    return text_of(json::parse(granted.body).value(), "access_token");
  }

  std::unique_ptr<Device> open_socket(std::string_view client_id, const std::string& session) {
    auto device = std::make_unique<Device>(tls_port(), fmt::format("/ws/{}?join={}", client_id, session),
                                           Device::Options{.tls = true});
    EXPECT_TRUE(device->connected()) << client_id;
    return device;
  }

  // The next text frame, parsed.
  static json::Value next_event(Device& device) {
    const auto frame = device.inbox().next_data(10s);
    EXPECT_TRUE(frame.has_value());
    if (!frame) return json::Value();
    EXPECT_EQ(frame->kind, Frame::text) << sock::describe(*frame);
    return json::parse(frame->data).value_or(json::Value());
  }

  log::Capture capture_;
  kivo::testing::ScopedEnv route_env_{{{"KIVO_MODELS_DIR", (temp_.path() / "models").string()},
                                       {"KIVO_FRONTEND_DIR", std::nullopt},
                                       {"KIVO_USE_SSL", std::nullopt},
                                       {"KIVO_FRONTEND_PORT", std::nullopt}}};
  mesh::ScopedLanProbeTarget lan_{"127.0.0.1"};
  mesh::ScopedFreshMeshKey mesh_key_;
  std::uint16_t hub_port_;
  ScopedMeshHubPort proxied_;
  asio::io_context hub_runtime_{2};
  // After the runtime, so the table it publishes (and every socket in it) goes first.
  mesh::ScopedMeshHubSlots slots_;
  std::vector<std::thread> hub_threads_;
  std::optional<ServedHandler> served_;
};

TEST_F(MeshEndToEnd, AStockChangeReachesTheRespondersSocketAndTheBedsideDeviceOnlyItsOwnTask) {
  records::PatientRecord mara;
  mara.id = "PAT-20261219-0001";
  mara.name = "Mara Quell";
  ASSERT_TRUE(commands::create_patient(mara).has_value());

  // Device A: a responder's code, exchanged, its socket opened.
  const std::string a_session = session_from_link(mesh::mesh_qr(std::string("Ana"), std::nullopt), "A");
  auto a = open_socket("A", a_session);
  const json::Value a_sync = next_event(*a);
  EXPECT_EQ(text_of(a_sync, "type"), "sync");
  const json::Array& a_patients = *object_of(a_sync).find("patients")->as_array();
  ASSERT_EQ(a_patients.size(), 1u);
  EXPECT_EQ(text_of(a_patients[0], "id"), "PAT-20261219-0001");

  // The bedside tablet of Mara.
  const std::string bed_session = session_from_link(mesh::patient_device_qr("PAT-20261219-0001").value(), "bed-4");
  auto bed = open_socket("bed-4", bed_session);
  const json::Value bed_sync = next_event(*bed);
  EXPECT_EQ(text_of(bed_sync, "type"), "sync");
  EXPECT_EQ(object_of(bed_sync).find("patients")->as_array()->size(), 0u);
  EXPECT_EQ(json::write_compact(next_event(*a)),
            R"({"client_id":"bed-4","clients":2,"name":"Mara Quell","type":"client_joined"})");

  // Device B consumes the gauze over HTTPS, down to its threshold.
  const std::string doctor = session_for("doctor", "desk-1");
  ASSERT_EQ(https("POST", "/api/inventory", doctor,
                  R"({"id":"gauze","name":"Gauze","quantity":6,"minThreshold":5,"category":"First Aid","alternatives":[]})")
                .status,
            200);
  const std::string b_session = session_from_link(mesh::mesh_qr(std::string("Ben"), std::nullopt), "B");
  mesh::testing::BroadcastRecorder broadcasts;
  const Answer consumed = https("POST", "/api/inventory/gauze/consume", b_session, R"({"amount":2})");
  ASSERT_EQ(consumed.status, 200) << consumed.body;
  EXPECT_NE(consumed.body.find(R"("last_modified_by":"Ben")"), std::string::npos) << consumed.body;

  // A receives every broadcast of the consumption, as it was broadcast: the alert, its copy
  // in the chat and the restock task (each pushed before the answer came).
  const std::vector<std::string> sent = broadcasts.seen();
  std::vector<std::string> got;
  std::vector<std::string> types;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const json::Value event = next_event(*a);
    got.push_back(json::write_compact(event));
    types.push_back(event.is_object() ? text_of(event, "type") : "?");
  }
  EXPECT_EQ(got, sent);
  ASSERT_EQ(types, (std::vector<std::string>{"announcement", "chat", "new_task_notify"}));
  EXPECT_EQ(got[0],
            R"x({"message":"⚠️ SUPPLY ALERT: Gauze at Main Supply Room is critically low (4 units, min: 5)",)x"
            R"("sender_name":"System","sound":"general","timestamp":1797661805,"type":"announcement"})");
  const json::Value restock = json::parse(got[2]).value();
  EXPECT_EQ(text_of(*object_of(restock).find("task"), "title"), "Restock Required: Gauze");
  EXPECT_EQ(text_of(*object_of(restock).find("task"), "patient_id"), "");

  // A task for Mara: A gets all it brings, the bedside device only the task event, the same
  // text; of the stock, the restock task and A's presence it saw nothing.
  mesh::testing::BroadcastRecorder task_broadcasts;
  const Answer task = https("POST", "/api/tasks", doctor, R"({"title":"Water for bed 4","patient_id":"PAT-20261219-0001"})");
  ASSERT_EQ(task.status, 200) << task.body;
  std::vector<std::string> task_events;
  std::optional<std::string> mara_task;
  for (std::size_t i = 0; i < task_broadcasts.seen().size(); ++i) {
    const json::Value event = next_event(*a);
    task_events.push_back(json::write_compact(event));
    if (event.is_object() && text_of(event, "type") == "new_task_notify") mara_task = task_events.back();
  }
  EXPECT_EQ(task_events, task_broadcasts.seen());
  ASSERT_TRUE(mara_task.has_value());
  const json::Value mara_event = json::parse(*mara_task).value();
  EXPECT_EQ(text_of(*object_of(mara_event).find("task"), "title"), "Water for bed 4");
  EXPECT_EQ(text_of(*object_of(mara_event).find("task"), "patient_id"), "PAT-20261219-0001");
  EXPECT_EQ(bed->inbox().drain(), (std::vector<Frame>{{Frame::text, *mara_task}}));

  // A bedside device cannot announce patient changes. Its own round trip to the hub comes
  // after the change would have been handled, A's after anything that would have reached A.
  ASSERT_TRUE(bed->send(R"({"type":"patient_updated","patient":{"id":"PAT-20261219-0001","name":"X"}})"));
  ASSERT_TRUE(bed->send(R"({"type":"ping"})"));
  EXPECT_EQ(text_of(next_event(*bed), "type"), "pong");
  ASSERT_TRUE(a->send(R"({"type":"ping"})"));
  EXPECT_EQ(text_of(next_event(*a), "type"), "pong");
  EXPECT_EQ(a->inbox().drain(), std::vector<Frame>{});
}

// A joined device that learnt another's client id cannot take it over: neither its session
// nor its hub connection, and the first device goes on hearing everything meant for it.
TEST_F(MeshEndToEnd, ADeviceCannotTakeAnotherDevicesClientId) {
  const std::string a_session = session_from_link(mesh::mesh_qr(std::string("Ana"), std::nullopt), "phone-a");
  auto a = open_socket("phone-a", a_session);
  EXPECT_EQ(text_of(next_event(*a), "type"), "sync");

  const json::Value b_code = mesh::mesh_qr(std::string("Eve"), std::nullopt);
  const std::string b_link = text_of(b_code, "app_url");
  const std::string b_join = b_link.substr(b_link.find("join=") + 5);
  const Answer taken = https("POST", "/api/session", b_join, R"({"client_id":"phone-a"})");
  EXPECT_EQ(taken.status, 401);
  EXPECT_EQ(taken.body, R"({"error":"Mesh client id is held by another device"})");
  // The refused exchange left B's join credential for an id of its own.
  const std::string b_session = session_from_link(b_code, "phone-b");
  auto b_as_a = std::make_unique<Device>(tls_port(), fmt::format("/ws/phone-a?join={}", b_session),
                                         Device::Options{.tls = true});
  EXPECT_FALSE(b_as_a->connected());

  mesh::broadcast_mesh_event(json::parse(R"({"type":"probe"})").value());
  EXPECT_EQ(json::write_compact(next_event(*a)), R"({"type":"probe"})");

  // A itself renews under its id by showing the session that holds it.
  const std::string a_link = text_of(mesh::mesh_qr(std::string("Ana"), std::nullopt), "app_url");
  const Answer renewed = https("POST", "/api/session", a_link.substr(a_link.find("join=") + 5),
                               fmt::format(R"({{"client_id":"phone-a","session":"{}"}})", a_session));
  EXPECT_EQ(renewed.status, 200) << renewed.body;
}

}  // namespace
}  // namespace kivo::http::api
