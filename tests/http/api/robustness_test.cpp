// A thousand hostile requests against the program's table on a listener of the test's own:
// malformed, unauthenticated and oversized. Each gets its status with the four security
// headers (a request the parser refuses an empty 400 or 431), the listener serves on, and no
// file of the data directory changes.
#include "http/api/api_router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "api_test_env.hpp"
#include "commands/setup/certificates.hpp"
#include "mesh/lan_address.hpp"
#include "text/hex.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using kivo::testing::ScopedEnv;
using kivo::testing::slurp;

// Every entry of the tree with its type, mode and, for files, the SHA-256 of its bytes.
std::map<std::string, std::string> tree_digest(const std::filesystem::path& root) {
  std::map<std::string, std::string> digest;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto status = std::filesystem::symlink_status(entry.path());
    std::string fact = fmt::format("type={} mode={:o}", static_cast<int>(status.type()),
                                   static_cast<unsigned>(status.permissions()));
    if (entry.is_regular_file()) {
      const std::string bytes = slurp(entry.path());
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int size = 0;
      EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_sha256(), nullptr);
      fact += " sha256=" + text::to_hex_lower(std::span<const std::uint8_t>(md, size));
    }
    digest[std::filesystem::relative(entry.path(), root).string()] = fact;
  }
  return digest;
}

std::string request(std::string_view head, std::string_view body = "") {
  return fmt::format("{}\r\nContent-Length: {}\r\n\r\n{}", head, body.size(), body);
}

TEST(Robustness, AThousandHostileRequests) {
  TempFolder temp;
  ScopedEnv env({{"KIVO_MODELS_DIR", (temp / "models").string()},
                 {"KIVO_DATA_DIR", (temp / "data").string()},
                 {"KIVO_FRONTEND_DIR", std::nullopt},
                 {"KIVO_DEV_SSL", std::nullopt}});
  mesh::ScopedLanProbeTarget lan("127.0.0.1");
  mesh::ScopedFreshMeshKey key;
  ASSERT_TRUE(setup::regenerate_certs());  // a data directory with files worth watching
  kivo::testing::put(temp / "data" / "P-1.json", "sealed record stand-in");
  const auto before = tree_digest(temp / "data");

  ServedHandler served(build_router());
  const std::string join = mesh::issue_join_credential("Ana", "medic");
  const std::string huge_header = "X-Filler: " + std::string(70 * 1024, 'a');
  const std::string json = "Content-Type: application/json";
  struct Case {
    const char* what;
    std::string bytes;
    int status;
    std::string body;
  };
  const std::string post = "POST /api/session HTTP/1.1\r\nHost: t\r\n";
  const Case cases[] = {
      {"not a request line", "GARBAGE\r\n\r\n", 400, ""},
      {"unknown version", "GET /health HTTP/7.1\r\nHost: t\r\n\r\n", 400, ""},
      {"header without a colon", "GET /health HTTP/1.1\r\nBroken header\r\n\r\n", 400, ""},
      {"header name with a space", "GET /health HTTP/1.1\r\nBad Name: x\r\n\r\n", 400, ""},
      {"headers past 64 KiB", "GET /health HTTP/1.1\r\n" + huge_header + "\r\n\r\n", 431, ""},
      {"two lengths", "POST /api/session HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, ""},
      {"bad chunk size", "POST /api/session HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, ""},
      {"declared body over the limit", post + json + "\r\nContent-Length: 26214401\r\n\r\n" + std::string(4096, '{'),
       413, "Failed to buffer the request body: length limit exceeded"},
      {"chunked body over the limit",
       post + json + "\r\nTransfer-Encoding: chunked\r\n\r\n1900001\r\n" + std::string(4096, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"no credential", request(post + json, R"({"client_id":"dev-1"})"), 401,
       R"({"error":"Missing field session credential"})"},
      {"lower-case scheme", request(post + json + "\r\nAuthorization: bearer " + join, R"({"client_id":"dev-1"})"),
       401, R"({"error":"Malformed field session credential"})"},
      {"control byte in the credential",
       request(post + json + "\r\nAuthorization: Bearer ab\x01" "cd", R"({"client_id":"dev-1"})"), 400, ""},
      {"forged credential",
       request(post + json + "\r\nAuthorization: Bearer eyJuYW1lIjoiWCJ9.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
               R"({"client_id":"dev-1"})"),
       401, R"({"error":"Invalid mesh credential"})"},
      {"bearer of 3000 bytes", request(post + json + "\r\nAuthorization: Bearer " + std::string(3000, 'A'),
                                       R"({"client_id":"dev-1"})"),
       401, R"({"error":"Malformed mesh credential"})"},
      {"bad JSON", request(post + json, "{\"client_id\":"), 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 13"},
      {"empty body", request(post + json, ""), 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"wrong shape", request(post + json, "[]"), 422,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
       "SessionExchangeRequest with 1 element at line 1 column 2"},
      {"not JSON at all", request(post + "Content-Type: text/html", "<p>"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"unknown path", request("GET /api/patients/../../etc/passwd HTTP/1.1\r\nHost: t"), 404, ""},
      {"encoded NUL", request("GET /%00/health HTTP/1.1\r\nHost: t"), 404, ""},
      {"method not served", request("PUT /health HTTP/1.1\r\nHost: t", "x"), 405, ""},
      {"unknown method", request("BREW /health HTTP/1.1\r\nHost: t"), 405, ""},
  };
  const std::vector<std::pair<std::string, std::optional<std::string>>> security_headers = {
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
       "font-src 'self' data:; media-src 'self' data: blob:; connect-src 'self' data: blob: ws: wss:; "
       "worker-src 'self' blob:; frame-src 'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'; "
       "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Permissions-Policy", "camera=(self), microphone=(self), geolocation=()"},
  };
  int sent = 0;
  std::map<std::string, int> wrong;
  while (sent < 1000) {
    for (const Case& c : cases) {
      if (sent == 1000) break;
      const Answer answer = raw_exchange(served.port(), c.bytes);
      ++sent;
      bool secured = true;
      for (const auto& [name, value] : security_headers) secured = secured && answer.header(name) == value;
      if (answer.status != c.status || answer.body != c.body || !secured) {
        if (wrong[c.what]++ == 0) {
          ADD_FAILURE() << c.what << ": " << answer.status << " " << answer.body << (secured ? "" : " (security headers)");
        }
      }
    }
  }
  EXPECT_TRUE(wrong.empty());

  // Still serving, and not a byte of the data directory changed.
  const Answer health = raw_exchange(served.port(), request("GET /health HTTP/1.1\r\nHost: t"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(tree_digest(temp / "data"), before);
  EXPECT_EQ(fetch({"-X", "POST", "-H", "Content-Type: application/json", "-H", bearer(join), "--data",
                   R"({"client_id":"dev-1"})", served.url("/api/session")})
                .status,
            200);
}

}  // namespace
}  // namespace kivo::http::api
