// Fixture of the roster, task and patient-device route tests: the program's route table on a
// TLS port over a data directory of the test's own, with a fixed clock (2026-12-19T06:30:05Z)
// in UTC, a record of every mesh broadcast, and requests sent by curl as one field session.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api_test_env.hpp"
#include "http/api/api_router.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "mesh/mesh_test_env.hpp"
#include "storage/record_store.hpp"

namespace kivo::http::api::testing {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// Who a request comes from: a field session with these claims, or no credential at all.
struct Caller {
  std::string name;
  std::string role;
  std::optional<std::string> client_id;
  std::optional<std::string> patient_id;
};

inline Caller as(std::string role, std::optional<std::string> client_id = "dev-7", std::string name = "Ana") {
  return Caller{std::move(name), std::move(role), std::move(client_id), std::nullopt};
}
inline Caller patient_device(std::optional<std::string> patient_id, std::string client_id = "bed-1",
                             std::string name = "Bed 1") {
  return Caller{std::move(name), "patient", std::move(client_id), std::move(patient_id)};
}

inline std::string credential_of(const Caller& caller) {
  return mesh::sign_mesh_credential(records::JoinClaims{caller.name, caller.role,
                                                        mesh::credential_now() + mesh::kSessionLifetime,
                                                        records::CredentialKind::session, caller.client_id,
                                                        caller.patient_id});
}

// The `type` of every broadcast, in the order sent.
inline std::vector<std::string> types_of(const std::vector<std::string>& broadcasts) {
  std::vector<std::string> types;
  for (const std::string& seen : broadcasts) {
    const json::Value event = json::parse(seen).value();
    const json::Value* type = event.as_object() ? event.as_object()->find("type") : nullptr;
    types.push_back(type && type->as_string() ? *type->as_string() : "<none>");
  }
  return types;
}

inline void expect_answer(const Answer& got, int status, std::optional<std::string_view> type, std::string_view body,
                          std::string_view what) {
  EXPECT_EQ(got.status, status) << what;
  EXPECT_EQ(got.header("Content-Type"), type ? std::optional<std::string>(std::string(*type)) : std::nullopt) << what;
  EXPECT_EQ(got.body, body) << what;
}

class PeopleRoutes : public mesh::testing::MeshTest {
 protected:
  PeopleRoutes() {
    make_test_certificate(root() / "tls");
    served_.emplace(build_router(), root() / "tls");
  }

  std::string ca() const { return (root() / "tls" / "cert.pem").string(); }

  // One request over HTTPS; a body goes as JSON unless another content type is given. `extra`
  // are more curl arguments (a form, say).
  Answer call(std::string_view method, std::string_view path, const Caller& caller,
              std::optional<std::string_view> body = std::nullopt, std::string_view content_type = kJson,
              std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--cacert", ca(), "-X", std::string(method)};
    args.insert(args.end(), {"-H", bearer(credential_of(caller))});
    if (body) {
      args.insert(args.end(), {"-H", fmt::format("Content-Type: {}", content_type), "--data-binary", std::string(*body)});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(served_->tls_url(path));
    return fetch(std::move(args));
  }

  // The JSON file of the data directory as compact text; "<none>" when it is not there.
  std::string stored(std::string_view file) const {
    const auto path = data() / std::string(file);
    if (!std::filesystem::exists(path)) return "<none>";
    return json::write_compact(storage::read_json_secure(path).value());
  }
  void store(std::string_view file, std::string_view json_text) {
    ASSERT_TRUE(storage::write_json_secure(data() / std::string(file), json::parse(json_text).value()));
  }

  mesh::testing::BroadcastRecorder broadcasts_;
  kivo::testing::ScopedEnv frontend_{{{"KIVO_FRONTEND_DIR", std::nullopt}}};
  mesh::ScopedFreshMeshKey key_;
  std::optional<ServedHandler> served_;
};

}  // namespace kivo::http::api::testing
