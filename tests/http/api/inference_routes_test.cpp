// The language-model routes behind the field session, against a stand-in service on port
// 8000 (in the test's own network): who may call which, and what each answers with the
// service down and up.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/api/api_router.hpp"
#include "http/api/api_test_env.hpp"
#include "http/api/generation_owners.hpp"
#include "models/inference_sidecar/sidecar_test_env.hpp"
#include "storage/service_token.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using kivo::testing::CannedReply;
using kivo::testing::FakeInferenceService;
using kivo::testing::ScopedEnv;

class InferenceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivo::testing::enter_private_network()) GTEST_SKIP() << "no network namespace of the test's own";
    served_.emplace(build_router());
  }

  Answer call(std::string_view method, std::string_view path, std::optional<std::string> role) {
    std::vector<std::string> args = {"-X", std::string(method)};
    if (role) args.insert(args.end(), {"-H", bearer(session_for(*role, "dev-7", *role == "patient" ? std::optional<std::string>("PAT-1") : std::nullopt))});
    if (method == "POST") args.insert(args.end(), {"--data-binary", "{\"ignored\":true}", "-H", "Content-Type: application/json"});
    args.push_back(served_->url(path));
    return fetch(std::move(args));
  }

  TempFolder temp_;
  ScopedEnv env_{{{"KIVO_DATA_DIR", (temp_ / "data").string()}, {"KIVO_MODELS_DIR", (temp_ / "models").string()}}};
  storage::ScopedTokenCell token_cell_;
  std::optional<ServedHandler> served_;
};

TEST_F(InferenceRoutes, TheRoleTableAndTheAnswersWithTheServiceDown) {
  const std::string fallback = R"({"active_model":"","busy":false,"loading":false,"model_loaded":false})";
  const std::string no_model = R"({"models":[{"id":"none","loaded":false}]})";
  const std::string refused = R"({"error":"This action requires a clinical field credential"})";
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> role;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/inference/health", "medic", 200, fallback},
      {"GET", "/inference/health", "responder", 200, fallback},
      {"GET", "/inference/health", "patient", 200, fallback},
      {"GET", "/inference/models", "doctor", 200, no_model},
      {"GET", "/inference/models", "responder", 200, no_model},
      {"GET", "/inference/models", "patient", 403, refused},
      // No generation of the caller's own runs: nothing to stop.
      {"POST", "/inference/stop", "paramedic", 200, R"({"stopped":false})"},
      {"POST", "/inference/stop", "patient", 200, R"({"stopped":false})"},
      {"POST", "/inference/stop", "responder", 403, refused},
      {"GET", "/inference/health", std::nullopt, 401, R"({"error":"Missing field session credential"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.role.value_or("none"));
    const Answer answer = call(c.method, c.path, c.role);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST_F(InferenceRoutes, WithTheServiceUpItsOwnAnswersComeThrough) {
  kivo::testing::put(temp_ / "data" / ".sidecar_token", std::string(64, 'a'));
  FakeInferenceService service;
  service.on("/inference/status", [](const kivo::testing::SeenRequest&) {
    return CannedReply{200, R"({"active_model":"medgemma","busy":true,"generated_tokens":12,"shape":"unchecked"})"};
  });
  service.on("/inference/stop", [](const kivo::testing::SeenRequest&) { return CannedReply{200, R"({"stopped":true})"}; });
  EXPECT_EQ(call("GET", "/inference/health", "patient").body,
            R"({"active_model":"medgemma","busy":true,"generated_tokens":12,"shape":"unchecked"})");
  EXPECT_EQ(call("GET", "/inference/models", "medic").body, R"({"models":[{"id":"tiny-medgemma-test.gguf","loaded":true}]})");
  {
    // Another device's generation is not the caller's to stop: the service is not asked.
    const GenerationOwnership other("dev-8");
    EXPECT_EQ(call("POST", "/inference/stop", "patient").body, R"({"stopped":false})");
    EXPECT_EQ(call("POST", "/inference/stop", "medic").body, R"({"stopped":false})");
  }
  {
    const GenerationOwnership own("dev-7");
    EXPECT_EQ(call("POST", "/inference/stop", "medic").body, R"({"stopped":true})");
  }
  std::vector<std::string> asked;
  for (const auto& request : service.seen()) {
    if (request.target == "/health") continue;
    asked.push_back(request.method + " " + request.target + " " + request.authorization.value_or("-") + " [" + request.body + "]");
  }
  const std::string token = "Bearer " + std::string(64, 'a');
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /inference/status " + token + " []", "POST /inference/stop " + token + " []"}));
}

}  // namespace
}  // namespace kivo::http::api
