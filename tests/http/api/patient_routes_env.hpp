// The fixture of the patient, export and public route tests: the program's route table on a
// TLS port over a data directory of the test's own, a fixed clock (2026-12-19T06:30:05Z) in
// UTC, requests by curl with a field session of the chosen role, patient files stored and
// read directly through the record store, and a check after every test that no route
// broadcast anything to the mesh.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "api_test_env.hpp"
#include "http/api/api_router.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "mesh/join_token.hpp"
#include "mesh/mesh_test_env.hpp"
#include "storage/record_store.hpp"

namespace kivo::http::api::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kClinicalOnly = R"({"error":"This action requires a clinical field credential"})";

inline void expect_answer(const Answer& got, int status, std::optional<std::string_view> type, std::string_view body,
                          std::string_view what) {
  EXPECT_EQ(got.status, status) << what;
  EXPECT_EQ(got.header("Content-Type"), type ? std::optional<std::string>(std::string(*type)) : std::nullopt) << what;
  EXPECT_EQ(got.body, body) << what;
}

class PatientRouteTest : public mesh::testing::MeshTest {
 protected:
  PatientRouteTest() {
    make_test_certificate(root() / "tls");
    // The listeners' own settings, so each route's body limit is the program's.
    served_.emplace(build_router(), root() / "tls", router_server_options());
  }
  void TearDown() override { EXPECT_EQ(broadcasts_.seen(), std::vector<std::string>{}); }

  std::string ca() const { return (root() / "tls" / "cert.pem").string(); }

  // One request with a session of `role` ("" sends no credential; a patient session is bound
  // to PAT-1); a body goes as JSON unless another content type is given.
  Answer call(std::string_view method, std::string_view path, std::string_view role = "doctor",
              std::optional<std::string_view> body = std::nullopt, std::string_view content_type = kJson) {
    // The path goes as written: "..", "%2E" and the like are the routes' to judge, not curl's.
    std::vector<std::string> args = {"--path-as-is", "--cacert", ca(), "-X", std::string(method)};
    if (!role.empty()) {
      std::optional<std::string> patient;
      if (role == "patient") patient = "PAT-1";
      args.insert(args.end(), {"-H", bearer(session_for(role, "dev-7", patient))});
    }
    if (body) {
      args.insert(args.end(),
                  {"-H", fmt::format("Content-Type: {}", content_type), "--data-binary", std::string(*body)});
    }
    args.push_back(served_->tls_url(path));
    return fetch(std::move(args));
  }

  fs::path patient_file(std::string_view id) const { return data() / (std::string(id) + ".json"); }
  void store(std::string_view id, std::string_view document) {
    ASSERT_TRUE(storage::write_json_secure(patient_file(id), json::parse(document).value()));
  }
  std::string stored(std::string_view id) const {
    auto value = storage::read_json_secure(patient_file(id));
    return value ? json::write_compact(*value) : "<" + value.error() + ">";
  }

  kivo::testing::ScopedEnv frontend_{{{"KIVO_FRONTEND_DIR", std::nullopt}}};
  mesh::ScopedFreshMeshKey mesh_key_;
  mesh::testing::BroadcastRecorder broadcasts_;
  std::optional<ServedHandler> served_;
};

}  // namespace kivo::http::api::testing
