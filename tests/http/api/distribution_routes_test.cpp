// GET /api/distribution/status behind the field session: the same object as the desktop
// command, for every role the table allows; patients and callers without a session refused.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "http/api/api_router.hpp"
#include "http/api/api_test_env.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using kivo::testing::ScopedEnv;

// One server and one prepared models folder serve four table-driven requests, which differ only in
// the session they carry. The folder and environment are set up before the router is built, and
// reverse destruction takes the server down before either of them.
TEST(DistributionRoutes, StatusForTheRolesTheTableAllows) {
  TempFolder temp;
  ScopedEnv env({{"KIVO_DATA_DIR", (temp / "data").string()}, {"KIVO_MODELS_DIR", (temp / "models").string()}});
  std::filesystem::create_directories(temp / "models");
  kivo::testing::put(temp / "models" / "kokoro-v1.0.onnx", "");
  // resize_file needs an existing file, hence the empty one written first; the growth reads as
  // zeros, so "installed" here cannot depend on real model content.
  std::filesystem::resize_file(temp / "models" / "kokoro-v1.0.onnx", 325532387);
  kivo::testing::put(temp / "models" / "voices-v1.0.bin", "");
  std::filesystem::resize_file(temp / "models" / "voices-v1.0.bin", 28214398);
  ServedHandler served(build_router());

  // Compared as exact text, so key order and spacing count too. Packs with no files here still
  // report a size_mb.
  const std::string status = "{\"models_dir\":\"" + (temp / "models").string() +
                             "\",\"packs\":{\"ai\":{\"installed\":false,\"size_mb\":3101},\"stt\":{\"installed\":false,"
                             "\"size_mb\":133},\"translation\":{\"installed\":false,\"size_mb\":1433},\"voice\":{"
                             "\"installed\":true,\"size_mb\":327}}}";
  struct Case {
    // nullopt means no credential header is sent at all, which expects 401, while a patient's
    // session is recognised but refused with 403.
    std::optional<std::string> role;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"medic", 200, status},
      {"responder", 200, status},
      {"patient", 403, R"({"error":"This action requires a clinical field credential"})"},
      {std::nullopt, 401, R"({"error":"Missing field session credential"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role.value_or("none"));
    std::vector<std::string> args;
    if (c.role) {
      // Only the patient session is bound to a patient id.
      args = {"-H", bearer(session_for(*c.role, "dev-7", *c.role == "patient" ? std::optional<std::string>("PAT-1")
                                                                              : std::nullopt))};
    }
    args.push_back(served.url("/api/distribution/status"));
    const Answer answer = fetch(std::move(args));
    // EXPECT rather than ASSERT, so one failing role does not hide the rest.
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

}  // namespace
}  // namespace kivo::http::api
