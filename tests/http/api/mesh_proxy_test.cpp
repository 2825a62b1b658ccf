// The mesh socket proxy: identity stamping and the patient rule as pure functions, then whole
// sessions through the program's route table against a stand-in hub that shows every frame it
// gets (control frames and close frames included) and sends what the test asks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_test_env.hpp"
#include "http/api/api_router.hpp"
#include "http/api/mesh_proxy.hpp"
#include "mesh/join_token.hpp"
#include "platform/log.hpp"
#include "socket_test_env.hpp"
#include "storage/service_token.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using sock::Device;
using sock::FakeHub;
using sock::Frame;

// The expiry of 0 and the fixed device id are enough here, because these claims go straight to the
// stamping function and are not signed or verified on the way.
records::JoinClaims claims_of(std::string name, std::string role, std::optional<std::string> patient = std::nullopt) {
  return records::JoinClaims{std::move(name), std::move(role), 0, records::CredentialKind::session, "dev-1",
                             std::move(patient)};
}

// The rule has two halves. A set_name gets name and role, and the four call types get caller_name
// and caller_role, added or overwritten; any other text has to come back byte for byte.
TEST(StampMeshIdentity, SetsTheClaimsOnTheSenderMembersAndLeavesEverythingElseAsSent) {
  const records::JoinClaims volunteer = claims_of("Volunteer", "responder");
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a name announcement", R"({"type":"set_name","name":"Patient","role":"doctor"})",
       R"({"name":"Volunteer","role":"responder","type":"set_name"})"},
      {"a call with a name of its own", R"({"type":"call_request","target_id":"t1","caller_name":"Unknown"})",
       R"({"caller_name":"Volunteer","caller_role":"responder","target_id":"t1","type":"call_request"})"},
      {"a call end without caller members", R"({"type":"call_end"})",
       R"({"caller_name":"Volunteer","caller_role":"responder","type":"call_end"})"},
      {"members of other kinds are replaced", R"({"type":"call_accept","caller_name":5,"caller_role":{"x":null}})",
       R"({"caller_name":"Volunteer","caller_role":"responder","type":"call_accept"})"},
      {"a rejection with null members", R"({"type":"call_reject","caller_name":null,"call_id":"c9"})",
       R"({"call_id":"c9","caller_name":"Volunteer","caller_role":"responder","type":"call_reject"})"},
      {"white space and line breaks go", "{\n  \"type\" : \"set_name\"\n}",
       R"({"name":"Volunteer","role":"responder","type":"set_name"})"},
      {"other members sorted and written canonically", R"({"z":"\u0041","type":"set_name","a":[true]})",
       R"({"a":[true],"name":"Volunteer","role":"responder","type":"set_name","z":"A"})"},
      {"a type in another letter case", R"({ "type": "Set_Name", "name": "Patient" })",
       R"({ "type": "Set_Name", "name": "Patient" })"},
      {"WebRTC signalling", R"({"type" : "webrtc_offer",  "sdp":"v=0\r\n", "target_id":"t1", "caller_name":"X"})",
       R"({"type" : "webrtc_offer",  "sdp":"v=0\r\n", "target_id":"t1", "caller_name":"X"})"},
      {"a patient change", R"({"type":"patient_updated","patient":{"id":"P-1"}})",
       R"({"type":"patient_updated","patient":{"id":"P-1"}})"},
      {"not JSON", "hello set_name", "hello set_name"},
      {"JSON with text after it", R"({"type":"set_name"} x)", R"({"type":"set_name"} x)"},
      {"an array", R"([{"type":"set_name"}])", R"([{"type":"set_name"}])"},
      {"a string", R"("set_name")", R"("set_name")"},
      {"a type that is no string", R"({"type":5,"name":"x"})", R"({"type":5,"name":"x"})"},
      {"no type", R"({"name":"x"})", R"({"name":"x"})"},
      {"the empty text", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stamp_mesh_identity(c.in, volunteer), c.out) << c.what;
  // A name with quotation marks has to be escaped in the result. Put in unescaped, it would end
  // the string early and could add members of its own to the frame.
  EXPECT_EQ(stamp_mesh_identity(R"({"type":"set_name"})", claims_of("Dr. \"Ana\"", "doctor")),
            R"({"name":"Dr. \"Ana\"","role":"doctor","type":"set_name"})");
}

TEST(PatientView, APatientDeviceSeesOnlyWhatItsSessionMayRead) {
  struct Case {
    const char* what;
    std::string frame;
    std::optional<std::string> seen;  // none: dropped
  };
  // A marker that saves writing a frame twice: the loop replaces it by the frame itself, so "kept"
  // demands that the frame comes through unchanged.
  const std::string kept = "kept";
  // The filter works as a list of what is allowed, so unknown types, frames without a type and
  // text that is no JSON are dropped. A sync is not dropped but has its patients emptied, even the
  // patient's own record. Task frames pass only if patient_id is a string equal to the bound id:
  // "P-" does not match "P-1", nor does the number 1.
  const Case cases[] = {
      {"sync", R"({"clients":[{"name":"Ana"}],"patients":[{"id":"P-1"},{"id":"P-2"}],"timestamp":5,"type":"sync"})",
       R"({"clients":[{"name":"Ana"}],"patients":[],"timestamp":5,"type":"sync"})"},
      {"sync without patients", R"({"type":"sync"})", R"({"patients":[],"type":"sync"})"},
      {"ping", R"({"type":"ping"})", kept},
      {"pong", R"({"timestamp":5,"type":"pong"})", kept},
      {"call request", R"({"caller_name":"Ana","type":"call_request"})", kept},
      {"call accept", R"({"type":"call_accept"})", kept},
      {"call reject", R"({"type":"call_reject"})", kept},
      {"call end", R"({"type":"call_end"})", kept},
      {"WebRTC offer", R"({"sdp":"v=0","type":"webrtc_offer"})", kept},
      {"WebRTC answer", R"({"type":"webrtc_answer"})", kept},
      {"WebRTC candidate", R"({"type":"webrtc_ice"})", kept},
      {"a task of the patient", R"({"task":{"id":"T-1","patient_id":"P-1"},"type":"task_update"})", kept},
      {"a new task of the patient", R"({"task":{"patient_id":"P-1"},"type":"new_task_notify"})", kept},
      {"a finished task of the patient", R"({"task":{"patient_id":"P-1"},"type":"task_complete"})", kept},
      {"another patient's task", R"({"task":{"patient_id":"P-2"},"type":"task_update"})", std::nullopt},
      {"a prefix of the id", R"({"task":{"patient_id":"P-"},"type":"task_update"})", std::nullopt},
      {"a task of nobody", R"({"task":{"patient_id":""},"type":"new_task_notify"})", std::nullopt},
      {"a task without the member", R"({"task":{"id":"T-1"},"type":"task_complete"})", std::nullopt},
      {"an id of another kind", R"({"task":{"patient_id":1},"type":"task_update"})", std::nullopt},
      {"a task that is no object", R"({"task":"P-1","type":"task_update"})", std::nullopt},
      {"chat", R"({"message":"hi","type":"chat"})", std::nullopt},
      {"a reaction", R"({"type":"chat_reaction"})", std::nullopt},
      {"an alert", R"({"type":"alert"})", std::nullopt},
      {"an emergency", R"({"type":"emergency"})", std::nullopt},
      {"an announcement", R"({"type":"announcement"})", std::nullopt},
      {"a device joined", R"({"client_id":"x","type":"client_joined"})", std::nullopt},
      {"a device left", R"({"client_id":"x","type":"client_left"})", std::nullopt},
      {"a new patient", R"({"patient":{"id":"P-1"},"type":"patient_created"})", std::nullopt},
      {"a changed patient", R"({"patient":{"id":"P-1"},"type":"patient_updated"})", std::nullopt},
      {"an unknown type", R"({"type":"inventory_update"})", std::nullopt},
      {"not JSON", "ping", std::nullopt},
      {"no type", R"({"patients":[]})", std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing an empty optional with a string gives false, so the dropped cases keep their
    // nullopt and only the marker is exchanged.
    const std::optional<std::string> expected = c.seen == kept ? std::optional<std::string>(c.frame) : c.seen;
    EXPECT_EQ(patient_view_of_hub_frame(c.frame, "P-1"), expected) << c.what;
  }
  // A patient session bound to no patient has no tasks of its own.
  EXPECT_EQ(patient_view_of_hub_frame(R"({"task":{"patient_id":""},"type":"task_update"})", ""), std::nullopt);

  struct Sent {
    std::string frame;
    bool forwarded;
  };
  // In this direction the rule is a list of what is forbidden: just the two patient types, found
  // by parsing, so extra spaces do not help a frame through. Another letter case makes another
  // type and passes, as does text that is no JSON.
  const Sent sent[] = {{R"({"type":"patient_created","patient":{}})", false},
                       {R"({"type":"patient_updated","patient":{}})", false},
                       {R"({ "type" : "patient_updated" })", false},
                       {R"({"type":"Patient_Updated"})", true},
                       {R"({"type":"set_name"})", true},
                       {R"({"type":"call_request"})", true},
                       {R"({"type":"ping"})", true},
                       {"patient_created", true}};
  for (const Sent& s : sent) EXPECT_EQ(patient_may_send_to_hub(s.frame), s.forwarded) << s.frame;
}

// The program's table on a free loopback port (and a TLS one), the proxy pointed at the stand-in.
class MeshProxy : public ::testing::Test {
 protected:
  // By the time this body runs, all the members below are ready: the data folder is set, the token
  // file written and the hub's port in force. The router is built after them, and the certificate
  // is made before the server that needs it.
  MeshProxy() {
    make_test_certificate(temp_.path() / "tls");
    served_.emplace(build_router(), temp_.path() / "tls");
  }

  // The address a device connects to, with its credential in the join parameter. The credential is
  // issued for the same id that stands in the path, so dev-1 gets /ws/dev-1?join= followed by a
  // credential for dev-1.
  std::string path(std::string_view id, std::string_view name, std::string_view role,
                   std::optional<std::string> patient = std::nullopt) {
    const std::string credential = mesh::sign_mesh_credential(
        records::JoinClaims{std::string(name), std::string(role), mesh::credential_now() + mesh::kSessionLifetime,
                            records::CredentialKind::session, std::string(id), std::move(patient)});
    return fmt::format("/ws/{}?join={}", id, credential);
  }
  // Connects at once and checks the upgrade with EXPECT, as a function that returns a value cannot
  // use ASSERT.
  std::unique_ptr<Device> device(std::string_view id, std::string_view name = "Volunteer",
                                 std::string_view role = "responder", std::optional<std::string> patient = std::nullopt,
                                 Device::Options options = {}) {
    auto d = std::make_unique<Device>(options.tls ? tls_port() : served_->port(), path(id, name, role, patient), options);
    EXPECT_TRUE(d->connected());
    return d;
  }
  // The port is what follows the last colon of the address; the first colon belongs to the scheme,
  // hence rfind. For an address that ends in ":8443" the result is 8443.
  std::uint16_t tls_port() {
    const std::string url = served_->tls_url("");
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  // The hub's side of the nth proxied connection, counted from 0 in the order they reach the hub.
  // A test with several devices therefore has to connect them in the order of its indexes.
  FakeHub::Connection& leg(std::size_t n) {
    FakeHub::Connection* c = hub_.connection(n);
    EXPECT_NE(c, nullptr);
    return *c;
  }

  // Declared first because the environment and the token file use its path, and so also removed
  // last, after the server has stopped.
  kivo::testing::TempFolder temp_;
  kivo::testing::ScopedEnv env_{{{"KIVO_DATA_DIR", (temp_.path() / "data").string()}, {"KIVO_FRONTEND_DIR", std::nullopt}}};
  mesh::ScopedFreshMeshKey key_;
  storage::ScopedTokenCell token_cell_;
  // The comma expression writes the token file while the members are being initialised, after the
  // data folder is set and before hub and router exist. The bool has no use but to give that step
  // its place in the order.
  bool token_written_ = (kivo::testing::put(temp_.path() / "data" / ".sidecar_token", std::string(64, 'k')), true);
  FakeHub hub_;
  // Takes the port of hub_ and so has to be declared after it.
  ScopedMeshHubPort hub_port_{hub_.port()};
  // As the last member it is destroyed first, which ends the proxy while the hub and the port
  // setting are still there.
  std::optional<ServedHandler> served_;
};

TEST_F(MeshProxy, TheHubGetsTheIdentityFirstThenTheDevicesFramesStampedInOrder) {
  // Started before the device connects, so the check at the end covers the whole session: an
  // ordinary one, closed by the device, must log nothing under the proxy's target.
  log::Capture capture;
  // Sent at once, before the proxy can have announced the device.
  auto d = device("dev-1");
  ASSERT_TRUE(d->send(R"({"type":"set_name","name":"Patient","role":"doctor"})"));
  ASSERT_TRUE(d->send(R"({"type":"call_request","target_id":"t1","caller_name":"Unknown"})"));
  // The spaces inside the braces would disappear if the proxy rewrote the frame, so they prove
  // that it went through as sent.
  const std::string offer = R"({ "type":"webrtc_offer", "sdp":"v=0", "target_id":"t1" })";
  ASSERT_TRUE(d->send(offer));
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end: 3 bytes and 19 characters of JSON make 22. The JSON names a stamped type, yet a binary
  // frame must not be touched.
  ASSERT_TRUE(d->send(std::string("\x00\x01\xff{\"type\":\"set_name\"}", 22), true));
  ASSERT_TRUE(d->ping("p1"));
  ASSERT_TRUE(d->pong("q1"));
  ASSERT_TRUE(d->send("not json"));
  ASSERT_TRUE(d->close({static_cast<boost::beast::websocket::close_code>(4000), "bye"}));

  FakeHub::Connection& hub = leg(0);
  // The hub knows the proxy by the launch's token and the device by its session.
  const std::string prefix = "/ws/dev-1?session=";
  ASSERT_TRUE(hub.target.starts_with(prefix)) << hub.target;
  // The proxy does not simply need to pass on a string here: what follows "session=" has to verify
  // as a session credential bound to the id in the path.
  EXPECT_TRUE(mesh::verify_bound_session_credential(hub.target.substr(prefix.size()), "dev-1"));
  // The value is the content of the token file that the fixture wrote, which shows that the proxy
  // reads the token from the data folder.
  EXPECT_EQ(hub.authorization, "Bearer " + std::string(64, 'k'));
  EXPECT_EQ(hub.origin, std::nullopt);
  // The first two frames are equal but have different sources: the proxy's own announcement and
  // the device's set_name after stamping. The order has to be kept across text, binary and control
  // frames, and the close arrives empty although the device sent code 4000 with a reason.
  const std::vector<Frame> expected = {
      {Frame::text, R"({"name":"Volunteer","role":"responder","type":"set_name"})"},
      {Frame::text, R"({"name":"Volunteer","role":"responder","type":"set_name"})"},
      {Frame::text, R"({"caller_name":"Volunteer","caller_role":"responder","target_id":"t1","type":"call_request"})"},
      {Frame::text, offer},
      {Frame::binary, std::string("\x00\x01\xff{\"type\":\"set_name\"}", 22)},
      {Frame::ping, "p1"},
      {Frame::pong, "q1"},
      {Frame::text, "not json"},
      {Frame::close, ""},
  };
  std::vector<Frame> got;
  // Reads just as many frames as expected and stops if one does not come, so that the comparison
  // below shows what did arrive.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto frame = hub.inbox.next();
    if (!frame) break;
    got.push_back(std::move(*frame));
  }
  EXPECT_EQ(got, expected);
  // The device heard its own close answered, without code or reason.
  std::vector<Frame> device_saw;
  // Text frames are left out because only the end of the session matters here, and its last entry
  // has to be the end of the stream.
  for (const Frame& f : d->inbox().drain()) {
    if (f.kind != Frame::text) device_saw.push_back(f);
  }
  ASSERT_FALSE(device_saw.empty());
  EXPECT_EQ(device_saw.back().kind, Frame::end);
  for (const log::Captured& line : capture.lines()) EXPECT_NE(line.target, "app_lib::mesh_proxy") << line.message;
}

TEST_F(MeshProxy, TheDeviceGetsTheHubsFramesUnchangedAndItsCloseWithoutCode) {
  auto d = device("tab-3", "Ana", "medic", std::nullopt, {.tls = true});
  FakeHub::Connection& hub = leg(0);
  // Waiting for the announcement first makes sure that the proxy's leg to the hub is up before the
  // hub starts to send.
  EXPECT_EQ(hub.inbox.next(), (Frame{Frame::text, R"({"name":"Ana","role":"medic","type":"set_name"})"}));
  // The hub's frames go out as the hub wrote them, nothing stamped, nothing filtered.
  const std::string spaced = R"({ "type" : "call_request", "caller_name":"Mallory" })";
  ASSERT_TRUE(hub_.send(hub, spaced));
  ASSERT_TRUE(hub_.send(hub, R"({"patients":[{"id":"P-1"}],"type":"sync"})"));
  ASSERT_TRUE(hub_.send(hub, std::string("\x00\xfe", 2), true));
  ASSERT_TRUE(hub_.ping(hub, "h1"));
  // Answered twice: by the proxy's own leg, and by the device through the proxy.
  EXPECT_EQ(hub.inbox.next(), (Frame{Frame::pong, "h1"}));
  EXPECT_EQ(hub.inbox.next(), (Frame{Frame::pong, "h1"}));
  // Code and reason are given so that the test can see them go missing: the device has to receive
  // an empty close frame.
  ASSERT_TRUE(hub_.close(hub, {static_cast<boost::beast::websocket::close_code>(4000), "going away"}));
  // The last text is what Beast reports after a complete closing handshake. A connection that was
  // merely cut would end with another message.
  const std::vector<Frame> expected = {
      {Frame::text, spaced},
      {Frame::text, R"({"patients":[{"id":"P-1"}],"type":"sync"})"},
      {Frame::binary, std::string("\x00\xfe", 2)},
      {Frame::ping, "h1"},
      {Frame::close, ""},
      {Frame::end, "The WebSocket stream was gracefully closed at both endpoints"},
  };
  std::vector<Frame> got;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto frame = d->inbox().next();
    if (!frame) break;
    got.push_back(std::move(*frame));
  }
  EXPECT_EQ(got, expected);
  // The proxy answered the hub's close without a code of its own and dropped the leg.
  const std::vector<Frame> rest = hub.inbox.drain();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().kind, Frame::end);
}

TEST_F(MeshProxy, APingFromTheDeviceIsAnsweredByTheHubThroughTheProxy) {
  auto d = device("dev-1");
  FakeHub::Connection& hub = leg(0);
  // Takes the announcement out of the inbox, so the next frame read is the ping.
  ASSERT_TRUE(hub.inbox.next().has_value());
  ASSERT_TRUE(d->ping("are-you-there"));
  EXPECT_EQ(hub.inbox.next(), (Frame{Frame::ping, "are-you-there"}));
  // One pong from the device's own layer, one from the hub relayed back.
  EXPECT_EQ(d->inbox().next(), (Frame{Frame::pong, "are-you-there"}));
  EXPECT_EQ(d->inbox().next(), (Frame{Frame::pong, "are-you-there"}));
}

TEST_F(MeshProxy, AMessageOverTheDeviceLimitClosesTheDeviceWith1009AndNeverReachesTheHub) {
  // Each round opens a new connection to the same hub, so the round over http is leg 0 and the one
  // over https is leg 1.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto d = device("dev-1", "Volunteer", "responder", std::nullopt, {.tls = tls});
    FakeHub::Connection& hub = leg(tls ? 1 : 0);
    ASSERT_TRUE(hub.inbox.next().has_value());  // the identity
    // 1 MiB exactly is the hub's own limit and goes through.
    const std::string at_limit(1u << 20, 'a');
    // The limit is inclusive: 1,048,576 bytes pass, and the 1,048,577 sent next are refused.
    // Waiting for the first message at the hub keeps the two results apart.
    ASSERT_TRUE(d->send(at_limit, true));
    EXPECT_EQ(hub.inbox.next(), (Frame{Frame::binary, at_limit}));
    (void)d->send(std::string((1u << 20) + 1, 'b'));
    const auto closed = d->inbox().next();
    ASSERT_TRUE(closed.has_value());
    // The text is the close code, a space and an empty reason. WebSocket defines 1009 as a message
    // too big to process.
    EXPECT_EQ(*closed, (Frame{Frame::close, "1009 "}));
    // The hub's leg ends with nothing more in it.
    const auto rest = hub.inbox.next();
    ASSERT_TRUE(rest.has_value());
    // The next thing in the hub's inbox is the end itself, so neither a part of the large message
    // nor a close frame was passed on.
    EXPECT_EQ(rest->kind, Frame::end) << sock::describe(*rest);
  }
}

TEST_F(MeshProxy, WithTheHubDownTheUpgradeSucceedsAndTheConnectionIsDropped) {
  log::Capture capture;
  ScopedMeshHubPort nowhere{free_loopback_port()};
  auto d = device("dev-1");
  // 101 means that the upgrade was accepted. A device therefore cannot tell from the handshake
  // whether the hub is up and learns it only when the connection ends.
  EXPECT_EQ(d->response().result_int(), 101u);
  const auto first = d->inbox().next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, Frame::end) << sock::describe(*first);  // no close frame before it
  std::vector<std::pair<log::Level, std::string>> lines;
  // Other parts of the program may log during the test, so only the proxy's own target is looked
  // at.
  for (const log::Captured& line : capture.lines()) {
    if (line.target == "app_lib::mesh_proxy") lines.emplace_back(line.level, line.message);
  }
  EXPECT_EQ(lines, (std::vector<std::pair<log::Level, std::string>>{
                       {log::Level::warn, "WS Proxy: failed to connect to backend: Connection refused"}}));
  EXPECT_EQ(hub_.connections(), 0u);
}

// The same hub traffic to a responder and to a patient's bedside device bound to P-1.
TEST_F(MeshProxy, APatientDeviceGetsOnlyWhatItsSessionMayReadAndCannotChangePatients) {
  // patient_sees means that the frame arrives unchanged at the patient's device. The sync is
  // marked false although a version of it does arrive, because that one is altered and is added by
  // hand below.
  struct Case {
    std::string frame;
    bool binary;
    bool patient_sees;
  };
  const Case traffic[] = {
      {R"({"clients":[],"patients":[{"id":"P-1","name":"Mara"}],"timestamp":1,"type":"sync"})", false, false},
      {R"({"client_id":"dev-9","clients":3,"name":"Ben","type":"client_joined"})", false, false},
      {R"({"message":"bed 4 is stable","type":"chat"})", false, false},
      {R"({"categories":["all_hands"],"type":"alert"})", false, false},
      {R"({"task":{"id":"T-1","patient_id":"P-1","title":"Water"},"type":"task_update"})", false, true},
      {R"({"task":{"id":"T-2","patient_id":"P-2","title":"Splint"},"type":"new_task_notify"})", false, false},
      {R"({"patient":{"id":"P-1"},"source":"dev-9","type":"patient_updated"})", false, false},
      {R"({"caller_name":"Ben","target_id":"bed-4","type":"call_request"})", false, true},
      {R"({"candidate":"c1","type":"webrtc_ice"})", false, true},
      {R"({"timestamp":2,"type":"pong"})", false, true},
      {"\x01\x02", true, false},
      {R"({"type":"ping"})", false, true},
  };
  // The responder connects first and so has leg 0, the patient's device leg 1. Swapping the two
  // would mix up all the expectations below.
  auto responder = device("dev-1");
  FakeHub::Connection& responder_leg = leg(0);
  auto patient = device("bed-4", "Bed 4", "patient", "P-1");
  FakeHub::Connection& patient_leg = leg(1);
  EXPECT_EQ(responder_leg.inbox.next(), (Frame{Frame::text, R"({"name":"Volunteer","role":"responder","type":"set_name"})"}));
  EXPECT_EQ(patient_leg.inbox.next(), (Frame{Frame::text, R"({"name":"Bed 4","role":"patient","type":"set_name"})"}));
  // Both legs get the same frames in the same order, so any difference between the two devices
  // comes from the proxy's filter.
  for (const Case& c : traffic) {
    ASSERT_TRUE(hub_.send(responder_leg, c.frame, c.binary));
    ASSERT_TRUE(hub_.send(patient_leg, c.frame, c.binary));
  }
  std::vector<Frame> to_responder, to_patient;
  for (const Case& c : traffic) {
    // The responder's list is the whole traffic as sent, the binary frame and the other patient's
    // task included.
    to_responder.push_back({c.binary ? Frame::binary : Frame::text, c.frame});
    if (!c.patient_sees) continue;
    to_patient.push_back({Frame::text, c.frame});
  }
  // The sync was the first frame sent, so its emptied version goes to the front of the list.
  to_patient.insert(to_patient.begin(), Frame{Frame::text, R"({"clients":[],"patients":[],"timestamp":1,"type":"sync"})"});
  EXPECT_EQ(responder->inbox().drain(), to_responder);
  EXPECT_EQ(patient->inbox().drain(), to_patient);

  // From the bedside device, patient changes stop at the proxy; the rest goes on, stamped.
  ASSERT_TRUE(patient->send(R"({"type":"patient_created","patient":{"id":"P-9"}})"));
  ASSERT_TRUE(patient->send(R"({"type":"patient_updated","patient":{"id":"P-1"}})"));
  ASSERT_TRUE(patient->send(R"({"type":"call_request","target_id":"dev-1"})"));
  // The same kind of frame that was just stopped for the patient's device goes through from a
  // responder, so the block depends on the role and not on the type alone.
  ASSERT_TRUE(responder->send(R"({"type":"patient_updated","patient":{"id":"P-1"}})"));
  // Of three frames only the call request arrives, with the name and role from the credential.
  // Draining the inbox also shows that nothing else came before or after it.
  EXPECT_EQ(patient_leg.inbox.drain(),
            (std::vector<Frame>{{Frame::text, R"({"caller_name":"Bed 4","caller_role":"patient","target_id":"dev-1","type":"call_request"})"}}));
  EXPECT_EQ(responder_leg.inbox.drain(),
            (std::vector<Frame>{{Frame::text, R"({"type":"patient_updated","patient":{"id":"P-1"}})"}}));
}

}  // namespace
}  // namespace kivo::http::api
