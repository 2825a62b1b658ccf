// Fixture of the language-model socket bridge tests: a network namespace of the process's own
// (port 8000 is the test's, and the blocking pool's threads, made after it, share it), the
// program's routes over HTTPS, field sessions got through the join flow (a join link's
// credential traded on POST /api/session), a service token, onboarding completed, and the
// real language-model service on demand with the tiny scripted model; the process-wide state
// is put back when the test ends.
#pragma once

#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "api_test_env.hpp"
#include "bin/support/tiny_gguf.hpp"
#include "commands/setup/onboarding.hpp"
#include "http/api/api_router.hpp"
#include "json/json_parse.hpp"
#include "mesh/join_token.hpp"
#include "mesh/lan_address.hpp"
#include "mesh/mesh_test_env.hpp"
#include "mesh/qr_links.hpp"
#include "models/health.hpp"
#include "models/inference_sidecar/service_health.hpp"
#include "models/inference_sidecar/sidecar_program.hpp"
#include "models/inference_sidecar/sidecar_state.hpp"
#include "models/inference_sidecar/sidecar_test_env.hpp"
#include "models/inference_sidecar/supervisor.hpp"
#include "platform/port_holders.hpp"
#include "platform/process_kill.hpp"
#include "socket_test_env.hpp"
#include "storage/service_token.hpp"

namespace kivo::http::api::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sock::Device;
using sock::Frame;

inline constexpr std::string_view kTinyModel = "tiny-medgemma-test.gguf";

// Once per process, before any thread of the routes or the blocking pool exists: a thread
// keeps the namespace it was made in, so a second one for a later test would leave the pool
// probing a port 8000 where no service runs.
inline bool private_network_once() {
  static const bool entered = kivo::testing::enter_private_network();
  return entered;
}

class BridgeTest : public mesh::testing::MeshTest {
 protected:
  void SetUp() override {
    if (!private_network_once()) GTEST_SKIP() << "this system gives the test no network namespace of its own";
    fs::create_directories(models_);
    fs::create_directories(root() / "proc");
    make_test_certificate(root() / "tls");
    ASSERT_TRUE(storage::create_sidecar_token());
    token_ = storage::sidecar_token().value_or("");
    ASSERT_FALSE(token_.empty());
    setup::ONBOARDING_COMPLETE.store(true);
    served_.emplace(build_router(), root() / "tls");
  }
  void TearDown() override {
    served_.reset();
    models::stop_inference_sidecar();
    models::INFERENCE_READY.store(false);
    setup::ONBOARDING_COMPLETE.store(false);
  }

  std::uint16_t tls_port() const {
    const std::string url = served_->tls_url("");
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }

  // A responder join credential, as the desktop window's code carries it. The clock stands
  // still, so every code for one name carries the same credential, which trades only once.
  static std::string join_credential(const std::string& name = "Ben") {
    const json::Value code = mesh::mesh_qr(name, std::nullopt);
    const std::string link = *code.as_object()->find("app_url")->as_string();
    return link.substr(link.find("join=") + 5);
  }

  // The test's field session, traded once for Ana's join credential over HTTPS.
  const std::string& session() {
    if (session_.empty()) session_ = session_through_join("Ana", "tab-3");
    return session_;
  }
  std::string session_through_join(const std::string& name, std::string_view client_id) {
    const Answer granted =
        fetch({"--cacert", (root() / "tls" / "cert.pem").string(), "-X", "POST", "-H", bearer(join_credential(name)), "-H",
               "Content-Type: application/json", "--data-binary", fmt::format(R"({{"client_id":"{}"}})", client_id),
               served_->tls_url("/api/session")});
    EXPECT_EQ(granted.status, 200) << granted.body;
    const auto body = json::parse(granted.body);
    if (!body || !body->as_object() || !body->as_object()->find("access_token")) return "";
    return *body->as_object()->find("access_token")->as_string();
  }

  // wss://.../inference/ws with `query` ("?session=..."); the device reads from then on.
  std::unique_ptr<Device> open_device(std::string_view query) {
    return std::make_unique<Device>(tls_port(), "/inference/ws" + std::string(query), Device::Options{.tls = true});
  }
  std::unique_ptr<Device> open_bridge() {
    auto device = open_device("?session=" + session());
    EXPECT_TRUE(device->connected());
    return device;
  }

  // The real service on 8000 with the tiny model of `script`, started as the warm-up starts it.
  bool start_service(const kivo::testing::TinyModelScript& script) {
    if (!kivo::testing::write_tiny_model(models_ / std::string(kTinyModel), script)) return false;
    const Status started = models::ensure_inference_sidecar();
    EXPECT_TRUE(started) << started.error();
    return started.has_value();
  }
  std::uint32_t service_pid() {
    std::lock_guard lock(models::INFERENCE_PROCESS.mutex);
    return models::INFERENCE_PROCESS.child ? static_cast<std::uint32_t>(models::INFERENCE_PROCESS.child->pid()) : 0;
  }

  const fs::path models_ = root() / "models";
  kivo::testing::ScopedEnv route_env_{{{"KIVO_MODELS_DIR", models_.string()},
                                       {"KIVO_FRONTEND_DIR", std::nullopt},
                                       {"KIVO_USE_SSL", std::nullopt},
                                       {"KIVO_FRONTEND_PORT", std::nullopt}}};
  mesh::ScopedLanProbeTarget lan_{"127.0.0.1"};
  mesh::ScopedFreshMeshKey mesh_key_;
  models::ScopedSidecarExeDir service_dir_{fs::path(KIVO_SERVICE_DIR)};
  // No process of this machine is ever ended by program name from here.
  platform::ScopedProcRoot proc_{root() / "proc"};
  platform::ScopedKillHook kills_{[](std::uint32_t) { return 0; }};
  // The services of these cases, the real one and the stand-ins of this process, listen in the
  // process's own network: the bridge looks up who holds port 8000 in the real process table,
  // where this namespace's sockets are the only ones. Kills by program name stay hooked.
  platform::ScopedProcRoot real_proc_{"/proc"};
  std::string token_;
  std::string session_;
  std::optional<ServedHandler> served_;
};

// A client of the service's own socket: the frame sent as it stands, every frame received
// until the connection ends (the end included, with its error text).
inline std::vector<Frame> direct_exchange(const std::string& token, const std::string& frame) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  std::vector<Frame> frames;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  beast::error_code ec;
  ws.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8000), ec);
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& upgrade) { upgrade.set(beast::http::field::authorization, "Bearer " + token); }));
  if (!ec) ws.handshake("127.0.0.1:8000", "/inference/ws", ec);
  if (!ec) ws.write(asio::buffer(frame), ec);
  while (!ec) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (!ec) frames.push_back({ws.got_text() ? Frame::text : Frame::binary, beast::buffers_to_string(buffer.data())});
  }
  frames.push_back({Frame::end, ec.message()});
  return frames;
}

}  // namespace kivo::http::api::testing
