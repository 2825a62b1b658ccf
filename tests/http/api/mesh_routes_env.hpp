// Fixture of the chat and notice route tests: the program's route table on a free loopback
// port over a data directory of the test's own, the mesh's fixed clock in UTC, an empty
// device registry, a fresh credential key, and every broadcast recorded. Requests go out
// through curl with a field session of the role asked for (name "Ana").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_test_env.hpp"
#include "http/api/api_router.hpp"
#include "mesh/join_token.hpp"
#include "mesh/lan_address.hpp"
#include "mesh/mesh_test_env.hpp"

namespace kivo::http::api::testing {

class MeshRoutesTest : public mesh::testing::MeshTest {
 protected:
  MeshRoutesTest() { served_.emplace(build_router()); }

  // A session of this process for Ana; a patient's is bound to patient P-1.
  static std::string session(std::string_view role) {
    return session_for(role, "dev-7", role == "patient" ? std::optional<std::string>("P-1") : std::nullopt);
  }

  // One request with a session of `role` (no Authorization header when empty); `body`, when
  // given, goes out as JSON unless `content_type` says otherwise.
  Answer call(std::string_view method, std::string_view path, std::string_view role,
              std::optional<std::string> body = std::nullopt, std::string_view content_type = "application/json") {
    std::vector<std::string> args = {"-X", std::string(method)};
    if (!role.empty()) args.insert(args.end(), {"-H", bearer(session(role))});
    if (body) {
      args.insert(args.end(), {"-H", fmt::format("Content-Type: {}", content_type), "--data-binary", *body});
    }
    args.push_back(served_->url(path));
    return fetch(std::move(args));
  }

  kivo::testing::ScopedEnv route_env_{{{"KIVO_MODELS_DIR", (temp_.path() / "models").string()},
                                       {"KIVO_FRONTEND_DIR", std::nullopt},
                                       {"KIVO_DEV_SSL", std::nullopt},
                                       {"KIVO_USE_SSL", std::nullopt},
                                       {"KIVO_FRONTEND_PORT", std::nullopt}}};
  mesh::ScopedLanProbeTarget lan_{"127.0.0.1"};
  mesh::ScopedFreshMeshKey mesh_key_;
  mesh::testing::BroadcastRecorder broadcasts_;
  std::optional<ServedHandler> served_;
};

}  // namespace kivo::http::api::testing
