// The program's route table over real HTTP and HTTPS: the health probes, the session
// exchange, the setup downloads, the security headers on every kind of answer, and logs that
// never show a query or a credential.
#include "http/api/api_router.hpp"

#include <gtest/gtest.h>

#include "api_test_env.hpp"
#include "commands/setup/certificates.hpp"
#include "json/json_parse.hpp"
#include "mesh/lan_address.hpp"
#include "models/health.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using kivo::testing::put;
using kivo::testing::ScopedEnv;
using kivo::testing::slurp;

// The policy is compared as one whole string, so the order of directives and the single spaces
// between them count. The adjacent literals join into one, and each piece but the last ends in the
// space that separates it from the next directive.
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; media-src 'self' data: blob:; connect-src 'self' data: blob: ws: wss:; "
    "worker-src 'self' blob:; frame-src 'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

// The four headers every answer carries, exactly once each.
void expect_security_headers(const Answer& answer, std::string_view what) {
  // A missing header gives an empty optional, which never equals a string, so absence fails the
  // comparison rather than throwing. `what` names the request in the failure text, because this
  // helper is called from loops over many answers.
  EXPECT_EQ(answer.header("Content-Security-Policy"), kCsp) << what;
  EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(answer.header("Permissions-Policy"), "camera=(self), microphone=(self), geolocation=()") << what;
  const auto names = answer.header_names();
  // header() stops at its first match, so a second copy of the policy would go unseen by the
  // comparison above. The count goes through the whole list and, unlike header(), needs the exact
  // spelling of the name.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Content-Security-Policy"), 1) << what;
}

// The flag is global to the process, and the server under test runs in this same process, so
// setting it here is what the handlers read. Restoring the old value on destruction keeps one
// test's setting from reaching the next.
class ScopedInferenceReady {
 public:
  // exchange sets the new value and returns the old one in a single atomic step, so no change made
  // in between can be lost from saved_.
  explicit ScopedInferenceReady(bool ready) : saved_(models::INFERENCE_READY.exchange(ready)) {}
  ~ScopedInferenceReady() { models::INFERENCE_READY.store(saved_); }

 private:
  bool saved_;
};

// The program's table on a plain and a TLS port, over folders of the test's own.
class ApiRouter : public ::testing::Test {
 protected:
  // The body runs after every member is initialised, so the environment variables, the key and the
  // readiness flag are already in place when build_router() is called.
  ApiRouter() {
    // ServedHandler reads cert.pem and key.pem in its constructor and throws when it cannot make a
    // TLS context of them, so the certificate has to be written before the next line.
    make_test_certificate(temp_ / "tls");
    served_.emplace(build_router(), temp_ / "tls");
  }

  // This gives the path alone and creates nothing. A test that needs the folder makes it itself.
  std::string models() const { return (temp_ / "models").string(); }
  std::string data() const { return (temp_ / "data").string(); }

  // The defaults make a plain JSON request without a credential. Extra headers are passed as whole
  // "Name: value" lines, which is the form bearer() returns. An empty content type means that no
  // such header is sent.
  Answer post_session(std::string_view body, std::vector<std::string> headers = {},
                      std::string_view content_type = "application/json") {
    // --data-binary sends the bytes unchanged, but curl takes a leading "@" as a file name, so a
    // body given here must not begin with one.
    std::vector<std::string> args = {"-X", "POST", "--data-binary", std::string(body)};
    if (!content_type.empty()) {
      args.insert(args.end(), {"-H", fmt::format("Content-Type: {}", content_type)});
    } else {
      // Leaving the option out would not be enough: curl adds a form content type of its own to
      // posted data. A header name with nothing after the colon tells curl to drop it.
      args.insert(args.end(), {"-H", "Content-Type:"});
    }
    for (auto& header : headers) args.insert(args.end(), {"-H", header});
    args.push_back(served_->url("/api/session"));
    return fetch(args);
  }

  // Members are initialised in this order and destroyed in reverse. temp_ comes first because env_
  // builds its paths from it, and served_ comes last so that the server is gone before the key,
  // the environment and the folder it works with.
  TempFolder temp_;
  ScopedEnv env_{{{"KIVO_MODELS_DIR", (temp_ / "models").string()},
                  {"KIVO_DATA_DIR", (temp_ / "data").string()},
                  {"KIVO_FRONTEND_DIR", std::nullopt},
                  {"KIVO_DEV_SSL", std::nullopt}}};
  // The setup status test depends on this address: it appears as the host of the http_url it
  // expects.
  mesh::ScopedLanProbeTarget lan_{"127.0.0.1"};
  mesh::ScopedFreshMeshKey key_;
  ScopedInferenceReady ready_{false};
  // This is optional so that the server can be started from the constructor body, once its
  // certificate exists, and not during member initialisation.
  std::optional<ServedHandler> served_;
};

// The same body is expected on both paths, over both transports and with a query that tries to
// suggest another status, so nothing in the request may influence the report.
TEST_F(ApiRouter, HealthOfAnEmptyModelsFolder) {
  std::filesystem::create_directories(models());
  // Doubled braces are fmt's escape for literal ones. The folder is inserted without JSON
  // escaping, so the comparison relies on a path that has no quotes or backslashes.
  const std::string expected = fmt::format(
      R"({{"llm_model":null,"llm_ready":false,"models_dir":"{}","status":"waiting","stt_ready":false,)"
      R"("translation_ready":false,"tts_ready":false}})",
      models());
  // curl verifies the server's certificate, so the test certificate is handed to it as the
  // authority to trust. Without that the TLS requests would end with status 0.
  const std::string tls_ca = (temp_ / "tls" / "cert.pem").string();
  for (const Answer& answer : {fetch({served_->url("/health")}), fetch({served_->url("/api/health")}),
                               fetch({served_->url("/health?status=ready&join=x")}),
                               fetch({"--cacert", tls_ca, served_->tls_url("/health")}),
                               fetch({"--cacert", tls_ca, served_->tls_url("/api/health")})}) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(answer.body, expected);
  }
  // The two probes differ in status: with no models /health still answers 200 and says "waiting"
  // in its body, while /health/ready turns the same state into 503. The readiness body also leaves
  // out the folder and the model name.
  const Answer ready = fetch({served_->url("/health/ready")});
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body,
            R"({"llm_ready":false,"native":true,"status":"waiting","stt_ready":false,"translation_ready":false,"tts_ready":false})");
  // -I makes curl send HEAD, which must give the status of the GET but no body.
  const Answer head = fetch({"-I", served_->url("/health")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(ApiRouter, ReadinessNeedsAllFourModels) {
  std::filesystem::create_directories(models());
  // The files are empty on purpose: for these probes it is enough that they are present under
  // these names.
  for (const char* name : {"medgemma.Q4_K_M.gguf", "kokoro-v1.0.onnx", "voices-v1.0.bin", "ggml-small.bin"}) {
    put(temp_ / "models" / name, "");
  }
  models::INFERENCE_READY.store(true);
  // The language model alone makes /health ready; /health/ready still waits for translation.
  EXPECT_EQ(fetch({served_->url("/health")}).body,
            fmt::format(R"({{"llm_model":"medgemma.Q4_K_M.gguf","llm_ready":true,"models_dir":"{}","status":"ready",)"
                        R"("stt_ready":true,"translation_ready":false,"tts_ready":true}})",
                        models()));
  const Answer waiting = fetch({served_->url("/health/ready")});
  EXPECT_EQ(waiting.status, 503);
  EXPECT_EQ(waiting.body,
            R"({"llm_ready":true,"native":true,"status":"waiting","stt_ready":true,"translation_ready":false,"tts_ready":true})");
  // An empty directory of this name is enough to turn translation_ready true, the last of the four
  // flags readiness was waiting for.
  std::filesystem::create_directories(temp_ / "models" / "nllb-200-distilled-600M-ct2");
  const Answer ready = fetch({served_->url("/health/ready")});
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body,
            R"({"llm_ready":true,"native":true,"status":"ready","stt_ready":true,"translation_ready":true,"tts_ready":true})");
  // All model files are still there, so this shows that the inference flag alone can take
  // readiness back.
  models::INFERENCE_READY.store(false);
  EXPECT_EQ(fetch({served_->url("/health/ready")}).status, 503);
}

TEST_F(ApiRouter, SessionExchangeOnceThenRefused) {
  // A fixed clock makes the expiry exact: 1,700,000,000 plus the 12 hours of a session, 43,200
  // seconds, is the 1,700,043,200 expected below.
  platform::ScopedClock clock([] { return platform::SystemTime(std::chrono::seconds(1'700'000'000)); });
  // Name and role are left empty here, and the answer must fill them in as "Volunteer" and
  // "responder".
  const std::string join = mesh::issue_join_credential("", "");
  const Answer first = post_session(R"({"client_id":"dev-1"})", {bearer(join)});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  auto body = json::parse(first.body).value();
  // The token cannot be known in advance, so it is taken from the answer and put back into the
  // expected text. That way the rest of the body is still compared byte for byte.
  const std::string token = *body.as_object()->find("access_token")->as_string();
  EXPECT_EQ(first.body, R"({"access_token":")" + token +
                            R"(","client_id":"dev-1","expires_at":1700043200,"name":"Volunteer","patient_id":null,)"
                            R"("role":"responder","token_type":"Bearer"})");
  // The fields next to the token could be right while the token says something else, so its own
  // claims are verified too.
  EXPECT_EQ(mesh::verify_session_credential(token).value(),
            (records::JoinClaims{"Volunteer", "responder", 1'700'043'200, records::CredentialKind::session, "dev-1",
                                 std::nullopt}));

  // The device that made the exchange is refused just like a new one. A join credential is spent
  // by its first success and is not kept open for the client that used it.
  for (const char* client : {"dev-1", "dev-2"}) {
    const Answer again = post_session(fmt::format(R"({{"client_id":"{}"}})", client), {bearer(join)});
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.body, R"({"error":"Mesh join credential has already been used"})");
    EXPECT_EQ(again.header("WWW-Authenticate"), R"(Bearer realm="KIVO mesh join")");
  }
}

TEST_F(ApiRouter, SessionExchangeOfAPatientDevice) {
  platform::ScopedClock clock([] { return platform::SystemTime(std::chrono::seconds(1'700'000'000)); });
  // The patient id travels inside the join credential and must come out in the session. The
  // request below also carries an unknown key and a charset parameter, and neither may cause a
  // refusal.
  const std::string join = mesh::issue_patient_credential("Bed 4", "P-7").value();
  const Answer answer = post_session(R"({"client_id":"bed-4","other":[1,2]})", {bearer(join)},
                                     "application/json; charset=utf-8");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto token = *json::parse(answer.body).value().as_object()->find("access_token")->as_string();
  EXPECT_EQ(answer.body, R"({"access_token":")" + token +
                             R"(","client_id":"bed-4","expires_at":1700043200,"name":"Bed 4","patient_id":"P-7",)"
                             R"("role":"patient","token_type":"Bearer"})");
}

TEST_F(ApiRouter, SessionExchangeRefusals) {
  const std::string join = mesh::issue_join_credential("Ana", "medic");
  // This one is properly signed but of the session kind, so its refusal rests on the kind and not
  // on a bad signature.
  const std::string session = session_for("medic");
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> headers;
    std::string content_type;
    int status;
    std::string answer;
  };
  const std::string kJson = "application/json";
  // Columns count from one: in {"client_id":7} the brace is 1, the quoted name ends at 12, the
  // colon is 13 and the 7 is 14. The malformed case differs from a good header by one extra space
  // after "Bearer".
  const Case cases[] = {
      // The body is read first: its refusals come whatever the header holds.
      {"empty object", "{}", {bearer(join)}, kJson, 422,
       "Failed to deserialize the JSON body into the target type: missing field `client_id` at line 1 column 2"},
      {"empty object, no header", "{}", {}, kJson, 422,
       "Failed to deserialize the JSON body into the target type: missing field `client_id` at line 1 column 2"},
      {"client id of another type", R"({"client_id":7})", {bearer(join)}, kJson, 422,
       "Failed to deserialize the JSON body into the target type: client_id: invalid type: integer `7`, expected a "
       "string at line 1 column 14"},
      {"plain text", R"({"client_id":"dev-1"})", {bearer(join)}, "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"no content type", R"({"client_id":"dev-1"})", {bearer(join)}, "", 415,
       "Expected request with `Content-Type: application/json`"},
      {"not JSON", "{", {}, kJson, 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      // Then the credential.
      {"no header", R"({"client_id":"dev-1"})", {}, kJson, 401, R"({"error":"Missing field session credential"})"},
      {"malformed", R"({"client_id":"dev-1"})", {"Authorization: Bearer  " + join}, kJson, 401,
       R"({"error":"Malformed field session credential"})"},
      {"a session instead of a join credential", R"({"client_id":"dev-1"})", {bearer(session)}, kJson, 401,
       R"({"error":"Expected a mesh join credential"})"},
      {"bad client id", R"({"client_id":"dev 1"})", {bearer(join)}, kJson, 401, R"({"error":"Invalid mesh client id"})"},
      {"garbage", R"({"client_id":"dev-1"})", {"Authorization: Bearer x.y"}, kJson, 401,
       R"({"error":"Malformed mesh credential"})"},
  };
  for (const Case& c : cases) {
    const Answer answer = post_session(c.body, c.headers, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.body, c.answer) << c.what;
    // Credential refusals are JSON and carry the challenge header. Body refusals are plain text
    // and must not carry it, since another credential would not help.
    if (c.status == 401) {
      EXPECT_EQ(answer.header("WWW-Authenticate"), R"(Bearer realm="KIVO mesh join")") << c.what;
      EXPECT_EQ(answer.header("Content-Type"), "application/json") << c.what;
    } else {
      EXPECT_EQ(answer.header("WWW-Authenticate"), std::nullopt) << c.what;
      EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8") << c.what;
    }
  }
  // None of the refusals used the join credential up.
  EXPECT_EQ(post_session(R"({"client_id":"dev-1"})", {bearer(join)}).status, 200);
}

TEST_F(ApiRouter, ProtectedRoutesRefuseFromTheHeaderBlockAndPublicOnesTakeSmallBodies) {
  // Only the header block is sent: the answers cannot be waiting for the 20 MB it announces.
  const std::string head = "POST /api/patients HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 20000000\r\n";
  struct Case {
    const char* what;
    std::string headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no credential", "", 401, R"({"error":"Missing field session credential"})"},
      {"garbage", "Authorization: Bearer x.y\r\n", 401, R"({"error":"Malformed mesh credential"})"},
      {"a role that may not post", "Authorization: Bearer " + session_for("patient", "dev-7", "P-1") + "\r\n", 403,
       R"({"error":"This action requires a clinical field credential"})"},
  };
  for (const Case& c : cases) {
    // The blank line added here ends the header block, and nothing follows it. curl would go on to
    // send a body, so the request is written to a raw socket, and an answer that waited for the
    // body would show up as status 0.
    const Answer answer = raw_exchange(served_->port(), head + c.headers + "\r\n", std::chrono::seconds(10));
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.body, c.body) << c.what;
    // The announced body is never read, so the connection cannot be reused for a further request
    // and has to be closed.
    EXPECT_EQ(answer.header("Connection"), "close") << c.what;
    expect_security_headers(answer, c.what);
  }
  // The session exchange takes a small JSON body, not the protected routes' 25 MiB.
  const std::string padded = R"({"client_id":"dev-1","pad":")" + std::string(70 * 1024, 'x') + R"("})";
  // The padding alone is 70 × 1024 = 71,680 bytes. The credential is fresh and the JSON well
  // formed, which leaves the size as the reason for the refusal.
  const Answer large = post_session(padded, {bearer(mesh::issue_join_credential("Ana", "medic"))});
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(ApiRouter, CertificateDownloadsBeforeAndAfterTheAuthorityExists) {
  for (const char* path : {"/api/setup/cert.pem", "/api/setup/cert.mobileconfig"}) {
    const Answer missing = fetch({served_->url(path)});
    EXPECT_EQ(missing.status, 503) << path;
    EXPECT_EQ(missing.body, "No root CA. Run regenerate first.") << path;
    EXPECT_EQ(missing.header("Cache-Control"), "no-store") << path;
    EXPECT_EQ(missing.header("Content-Type"), std::nullopt) << path;
    expect_security_headers(missing, path);
  }
  // This writes the authority under the test's own data folder, where the download is compared
  // with it below. Everything above must run first, while no authority exists.
  ASSERT_TRUE(setup::regenerate_certs());

  const Answer pem = fetch({served_->url("/api/setup/cert.pem?download=1")});
  EXPECT_EQ(pem.status, 200);
  EXPECT_EQ(pem.body, slurp(temp_ / "data" / "ssl" / "rootCA.pem"));
  // The first three headers are compared as a list, so their order and spelling are fixed as well
  // as their values. Taking begin() + 3 needs an answer with at least three headers.
  const std::vector<std::pair<std::string, std::string>> pem_headers(pem.headers.begin(), pem.headers.begin() + 3);
  EXPECT_EQ(pem_headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "application/x-pem-file"},
                             {"Content-Disposition", "attachment; filename=KIVO-rootCA.pem"},
                             {"Cache-Control", "no-store"}}));
  expect_security_headers(pem, "cert.pem");

  const Answer profile = fetch({served_->url("/api/setup/cert.mobileconfig")});
  EXPECT_EQ(profile.status, 200);
  // The beginning is enough to tell a profile from an error text; the rest of the document is not
  // compared here.
  EXPECT_TRUE(profile.body.starts_with("<?xml")) << profile.body;
  const std::vector<std::pair<std::string, std::string>> profile_headers(profile.headers.begin(),
                                                                          profile.headers.begin() + 3);
  EXPECT_EQ(profile_headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Content-Type", "application/x-apple-aspen-config"},
                                 {"Content-Disposition", "attachment; filename=KIVO.mobileconfig"},
                                 {"Cache-Control", "no-store"}}));
}

TEST_F(ApiRouter, SetupStatusAnswersWithoutCredential) {
  const Answer answer = fetch({served_->url("/api/setup/status")});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  auto status = json::parse(answer.body).value();
  // No authority is generated in this test, so the status has to say that there is none.
  EXPECT_EQ(*status.as_object()->find("ca_exists"), json::Value(false));
  // The host is the address set by lan_. The port is 7778 and not the free port this test's server
  // listens on.
  EXPECT_EQ(*status.as_object()->find("http_url"), json::Value("http://127.0.0.1:7778"));
}

TEST_F(ApiRouter, EveryKindOfAnswerCarriesTheSecurityHeaders) {
  const std::string join = mesh::issue_join_credential("Ana", "medic");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  };
  // The body "x" of the 415 case is not JSON either, so its status also shows that the content
  // type is checked before parsing. The 401 case sends a valid body, because otherwise the body's
  // refusal would come first.
  const Case cases[] = {
      {"health", {served_->url("/health")}, 200},
      {"readiness", {served_->url("/health/ready")}, 503},
      {"unknown path without a front end", {served_->url("/patient")}, 404},
      {"method not served", {"-X", "DELETE", served_->url("/health")}, 405},
      {"415", {"-X", "POST", "-H", "Content-Type: text/plain", "--data", "x", served_->url("/api/session")}, 415},
      {"401", {"-X", "POST", "-H", "Content-Type: application/json", "--data", R"({"client_id":"a"})",
               served_->url("/api/session")}, 401},
      {"200 over TLS", {"--cacert", (temp_ / "tls" / "cert.pem").string(), served_->tls_url("/api/health")}, 200},
  };
  for (const Case& c : cases) {
    const Answer answer = fetch(c.args);
    EXPECT_EQ(answer.status, c.status) << c.what;
    expect_security_headers(answer, c.what);
  }
}

TEST_F(ApiRouter, NoLogLineShowsAQueryOrACredential) {
  // The capture has to exist before the first request, so that the lines logged while answering
  // are in it.
  log::Capture capture;
  // The credential is sent twice below, once accepted and once refused as used, so both outcomes
  // are covered. The other requests carry the marker SECRET in a query or in the Authorization
  // header.
  const std::string join = mesh::issue_join_credential("Ana", "medic");
  (void)fetch({served_->url("/health?join=SECRET-Q1")});
  (void)fetch({served_->url("/nowhere?session=SECRET-Q2")});
  (void)post_session(R"({"client_id":"dev-1"})", {bearer(join)});
  (void)post_session(R"({"client_id":"dev-1"})", {bearer(join)});
  (void)post_session(R"({"client_id":"dev-1"})", {"Authorization: Bearer SECRET-A1"});
  (void)post_session("{", {"Authorization: Bearer SECRET-A2"});
  (void)fetch({served_->url("/api/setup/cert.pem?handoff=SECRET-Q3")});
  for (const log::Captured& line : capture.lines()) {
    EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;
    // The join credential is generated and has no marker in it, so it is searched for by its full
    // text.
    EXPECT_EQ(line.message.find(join), std::string::npos) << line.message;
  }
}

}  // namespace
}  // namespace kivo::http::api
