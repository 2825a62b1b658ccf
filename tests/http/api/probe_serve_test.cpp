// kivo-probe serve as a whole program: kivo-triage's start-up and both listeners on the fixed
// ports, driven through its standard input. The tests move into a network namespace of their
// own with only loopback (the server and curl with them); where that is not allowed they run
// on the host's loopback under the port lock and skip when something else holds 7778.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <cstring>
#include <regex>

#include "api_test_env.hpp"
#include "json/json_parse.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using kivo::testing::put;
using kivo::testing::slurp;
using kivo::testing::wait_until;

// The program under test is a path fixed when the tests are built, so the tests run that binary
// and do not search for one at run time.
const std::filesystem::path kProbe = KIVO_PROBE_PATH;

// A new network namespace with its loopback interface up; false when not permitted.
bool enter_private_network() {
  // The move takes effect for the calling thread and the processes it starts afterwards, so it has
  // to come before the server and curl are spawned. It needs a privilege an ordinary user lacks;
  // when refused, nothing has changed and the caller falls back to the host's loopback.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // The socket carries no traffic: it is a handle for the interface ioctls. Opened after the move,
  // it belongs to the new namespace and so reaches that namespace's "lo".
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  // The request starts zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
  // terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  // Setting flags replaces the whole word, so the current flags are read first and IFF_UP is added
  // to them. When the read failed, `up` is already false and the write is skipped.
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// Tells whether something accepts TCP connections on the port by making one and dropping it on
// return. The error_code form turns a refusal into false instead of an exception, which lets
// callers poll with it while the server is still starting.
bool port_answers(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// kivo-probe serve with its standard input and output on FIFOs this process holds open for
// reading and writing both, so neither side waits for the other to open them.
class ServeProcess {
 public:
  // The order matters: the FIFOs must exist before they are opened, and both are open here before
  // the program is started on the same paths. Standard error is no FIFO, so it needs no reader and
  // err() can read it back at any time.
  ServeProcess(const std::filesystem::path& folder, const kivo::testing::EnvChanges& env)
      : in_path_(folder / "stdin"), out_path_(folder / "stdout"), err_path_(folder / "stderr") {
    ::mkfifo(in_path_.c_str(), 0600);
    ::mkfifo(out_path_.c_str(), 0600);
    // Close-on-exec: a program holding the writing end of its own input would never see its end.
    in_ = ::open(in_path_.c_str(), O_RDWR | O_CLOEXEC);
    // This descriptor also counts as a writer, so the FIFO never reports end of file here, even
    // once the program is gone. read_line therefore depends on its time limit to notice a silent
    // or dead program.
    out_ = ::open(out_path_.c_str(), O_RDWR | O_CLOEXEC);
    pid_ = kivo::testing::spawn_program(kProbe, {"serve"}, env, in_path_, out_path_, err_path_);
  }
  // Stops a program the test did not see end. The negative pid signals the process group of that
  // number rather than one process, and the wait afterwards reaps the child. After a successful
  // wait_exit both are skipped, since a reaped pid may by then belong to another process.
  ~ServeProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGKILL);
      (void)wait_exit(10s);
    }
    // close_input leaves -1 here, which prevents a second close of a number that may have been
    // handed out again.
    if (in_ >= 0) ::close(in_);
    ::close(out_);
  }

  // Sends one line and returns the line that answers it ("" when none came within 10 s).
  std::string ask(std::string_view line) {
    // Answers are matched to commands by order alone, so the program has to write exactly one line
    // per command. A failed or short write gives "" at once, as does any call after close_input,
    // when the descriptor is -1.
    const std::string text = std::string(line) + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    return read_line();
  }
  // Ends standard input: the program's cue to end.
  void close_input() {
    ::close(in_);
    in_ = -1;
  }
  // Polls for the exit without blocking and gives nothing when the limit passes. A normal end
  // yields the exit code and a signal yields 128 plus its number, so SIGKILL (9) reads as 137 and
  // cannot pass for a clean 0. The first success reaps the child; a later call would find no child
  // and run into its limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return std::nullopt;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string err() const { return slurp(err_path_); }

 private:
  // Takes the next line from the buffer, reading more only when no whole line is there yet. The
  // deadline is set once on entry, so a line that trickles in by pieces still has 10 s in total.
  std::string read_line() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      // The buffer is searched before polling because one read may have brought several lines, and
      // poll knows nothing of bytes already taken. With "a\nb" pending, this returns "a" and keeps
      // "b" as the start of the next line.
      if (const auto eol = pending_.find('\n'); eol != std::string::npos) {
        std::string line = pending_.substr(0, eol);
        pending_.erase(0, eol + 1);
        return line;
      }
      // The cast drops fractions, so less than a whole millisecond left counts as 0 and ends the
      // wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      // The descriptor is blocking, so a read without this poll could hang the test for good.
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[65536];
      // A read returns whatever is available, which may be part of a line; the loop then goes
      // round to look for the newline again.
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::filesystem::path in_path_, out_path_, err_path_;
  // Writing end of the program's standard input; -1 before it is opened and after close_input.
  int in_ = -1;
  int out_ = -1;
  pid_t pid_ = -1;
  // Set once the child has been reaped. From then on pid_ must not be signalled or waited for.
  bool exited_ = false;
  // Output read but not yet returned, kept from one read_line call to the next.
  std::string pending_;
};

// The whole header value as one string: the adjacent literals join, and the space closing each of
// them but the last separates the directives. The comparison is exact, so the order of directives
// counts too.
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; media-src 'self' data: blob:; connect-src 'self' data: blob: ws: wss:; "
    "worker-src 'self' blob:; frame-src 'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

// Each test gets its own folder and starts its own program with start(). ca(), exchange() and
// anything else that talks to the server is of use only after that call.
class ProbeServe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is probed only when no private network was obtained, since a new namespace has no
    // listeners to collide with. A skip in SetUp also keeps the test body from running.
    if (!enter_private_network() && port_answers(7778)) GTEST_SKIP() << "port 7778 is held outside the tests";
    std::filesystem::create_directories(temp_ / "models");
    put(temp_ / "front" / "index.html", "<!doctype html><p>KIVO front end</p>");
    put(temp_ / "front" / "app.js", "console.log(1);");
  }

  // Starts the program and waits until the start-up has opened both listeners.
  ServeProcess& start(kivo::testing::EnvChanges extra = {}) {
    // Data, models, front end and temporary files all point below this test's folder, so one
    // test's state does not reach the next.
    kivo::testing::EnvChanges env = {{"KIVO_DATA_DIR", (temp_ / "data").string()},
                                     {"KIVO_MODELS_DIR", (temp_ / "models").string()},
                                     {"KIVO_FRONTEND_DIR", (temp_ / "front").string()},
                                     {"XDG_DATA_HOME", (temp_ / "share").string()},
                                     {"LOCALAPPDATA", std::nullopt},
                                     {"KIVO_DEV_SSL", std::nullopt},
                                     {"KIVO_USE_SSL", std::nullopt},
                                     {"KIVO_FRONTEND_PORT", std::nullopt},
                                     {"TMPDIR", temp_.path().string()}};
    // Applied last, so a test can replace a default above as well as add a variable.
    for (auto& [name, value] : extra) env[name] = value;
    // The folder has to exist before the ServeProcess constructor makes its FIFOs in it.
    std::filesystem::create_directories(temp_ / "process");
    serve_.emplace(temp_ / "process", env);
    // Both ports are awaited because tests go straight on to use either. A failure is recorded
    // with the program's standard error, but the test goes on with the returned process.
    const bool up = wait_until([] { return port_answers(7778) && port_answers(7780); }, 30s);
    EXPECT_TRUE(up) << serve_->err();
    return *serve_;
  }

  // The root certificate the program itself puts in its data folder, with which curl checks the
  // TLS listener. There is none to read before start().
  std::string ca() const { return (temp_ / "data" / "ssl" / "rootCA.pem").string(); }

  // Posts a join credential to be exchanged for a session. The content type is a parameter so that
  // a test can send a wrong one, and the CA is passed for plain HTTP too, where curl has no use
  // for it.
  Answer exchange(const std::string& credential, std::string_view body, std::string_view content_type,
                  std::string_view base = "http://127.0.0.1:7778") {
    return fetch({"--cacert", ca(), "-X", "POST", "-H", fmt::format("Content-Type: {}", content_type), "-H",
                  bearer(credential), "--data-binary", std::string(body), fmt::format("{}/api/session", base)});
  }

  // The join credential of a mesh_qr answer.
  static std::string join_of(const std::string& line) {
    // Expects a successful answer: an error line is not JSON and has no app_url to read.
    const std::string url = *json::parse(line).value().as_object()->find("app_url")->as_string();
    // The 6 is the length of "&join=". Everything after it is taken, so join has to be the last
    // parameter of the link.
    return url.substr(url.find("&join=") + 6);
  }

  // Members are destroyed in reverse order, so the program is stopped before the folder it works
  // in goes away. Keep temp_ declared before serve_.
  TempFolder temp_;
  std::optional<ServeProcess> serve_;
};

TEST_F(ProbeServe, CommandsLineByLineAndEndOfInputEndsIt) {
  ServeProcess& serve = start();
  // The answer is compared as text, so the order of the keys is part of what is checked. The
  // command puts status first, while the HTTP route sorts the same fields by name. Doubled braces
  // are fmt's escape for single ones.
  EXPECT_EQ(serve.ask("get_health {}"),
            fmt::format(R"({{"status":"waiting","models_dir":"{}","llm_ready":false,"llm_model":null,)"
                        R"("tts_ready":false,"stt_ready":false,"translation_ready":false}})",
                        (temp_ / "models").string()));
  // Errors arrive on standard output as the one answering line, so a failed command does not put
  // later answers out of step.
  EXPECT_EQ(serve.ask("no_such_command {}"), R"(error: "Command no_such_command not found")");
  EXPECT_EQ(serve.ask("get_health"), R"(error: "usage: COMMAND 'ARGS-JSON'")");
  // The start-up goes on beside the commands and ends waiting for the onboarding.
  std::string status;
  // Start-up runs on after the listeners open, so the phase is asked for repeatedly rather than
  // once. The last answer is kept outside the lambda for the failure message.
  EXPECT_TRUE(wait_until(
      [&] {
        status = serve.ask("startup_status {}");
        return status.starts_with(R"({"phase":"awaiting_onboarding",)");
      },
      10s))
      << status;
  serve.close_input();
  // A 0 means the program ended by itself; a death by signal would show as 128 or more.
  EXPECT_EQ(serve.wait_exit(10s), 0);
  EXPECT_FALSE(port_answers(7778));
}

TEST_F(ProbeServe, TheChecksOfTheHttpApi) {
  ServeProcess& serve = start();
  const std::string empty_health = fmt::format(
      R"({{"llm_model":null,"llm_ready":false,"models_dir":"{}","status":"waiting","stt_ready":false,)"
      R"("translation_ready":false,"tts_ready":false}})",
      (temp_ / "models").string());
  // The same expectations run against both listeners, so plain HTTP and TLS have to give identical
  // bodies.
  for (const char* base : {"http://127.0.0.1:7778", "https://127.0.0.1:7780"}) {
    SCOPED_TRACE(base);
    const Answer health = fetch({"--cacert", ca(), fmt::format("{}/health", base)});
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, empty_health);
    const Answer ready = fetch({"--cacert", ca(), fmt::format("{}/health/ready", base)});
    // The models folder is empty. /health answers 200 all the same and reports that in its fields,
    // while /health/ready turns the same state into a 503.
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body,
              R"({"llm_ready":false,"native":true,"status":"waiting","stt_ready":false,"translation_ready":false,"tts_ready":false})");
  }

  // The join link of the QR code, exchanged once for a session.
  const std::string qr = serve.ask("mesh_qr {}");
  const std::string url = *json::parse(qr).value().as_object()->find("app_url")->as_string();
  // Without arguments the command falls back to the name Volunteer and the role responder. The
  // host must be numeric, and the credential two URL-safe parts joined by a dot, the second
  // exactly 43 characters long.
  EXPECT_TRUE(std::regex_match(
      url, std::regex(R"(^https?://[0-9.]+:(7780|7778)\?name=Volunteer&role=responder&join=[A-Za-z0-9_-]+\.[A-Za-z0-9_-]{43}$)")))
      << url;
  const std::string join = join_of(qr);
  // The server runs on the real clock, so the expiry is bracketed by the seconds before and after
  // the request. With 1000 before and 1001 after, anything from 44200 to 44201 passes: twelve
  // hours, plus however long the exchange took.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const Answer first = exchange(join, R"({"client_id":"dev-1"})", "application/json");
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(first.status, 200) << first.body;
  const json::Value grant = json::parse(first.body).value();
  const json::Object& fields = *grant.as_object();
  const std::int64_t expires_at = fields.find("expires_at")->as_i64().value();
  EXPECT_GE(expires_at, before + 43200);
  EXPECT_LE(expires_at, after + 43200);
  // Token and expiry differ from run to run, so they are copied from the answer itself; the text
  // around them, key order included, is fixed.
  EXPECT_EQ(first.body, fmt::format(R"({{"access_token":"{}","client_id":"dev-1","expires_at":{},"name":"Volunteer",)"
                                    R"("patient_id":null,"role":"responder","token_type":"Bearer"}})",
                                    *fields.find("access_token")->as_string(), expires_at));
  // The same credential and client once more: being the same device does not allow a second
  // exchange.
  const Answer again = exchange(join, R"({"client_id":"dev-1"})", "application/json");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"error":"Mesh join credential has already been used"})");
  EXPECT_EQ(again.header("WWW-Authenticate"), R"(Bearer realm="KIVO mesh join")");

  // The first credential is spent, so a new one is needed. It is sent twice below, and neither
  // answer is the 401 of a used credential: the body's shape and the content type are what get
  // refused.
  const std::string fresh = join_of(serve.ask("mesh_qr {}"));
  const Answer shapeless = exchange(fresh, "{}", "application/json");
  EXPECT_EQ(shapeless.status, 422);
  // Only the opening is compared; what follows it is the detail of the parse error.
  EXPECT_TRUE(shapeless.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << shapeless.body;
  const Answer plain = exchange(fresh, R"({"client_id":"dev-2"})", "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");

  // A named clinician's code, exchanged over HTTPS: the role as the credential holds it.
  const std::string doctor_qr = serve.ask(R"(mesh_qr {"name":"José Ávila","role":"Doctor"})");
  // The link carries the name as percent-encoded UTF-8: é becomes %C3%A9, Á becomes %C3%81 and a
  // space %20. The role keeps its capital in the link, yet the session below reports it as
  // "doctor".
  EXPECT_NE(doctor_qr.find("name=Jos%C3%A9%20%C3%81vila&role=Doctor&join="), std::string::npos) << doctor_qr;
  const Answer doctor =
      exchange(join_of(doctor_qr), R"({"client_id":"tab-3"})", "application/json", "https://127.0.0.1:7780");
  EXPECT_EQ(doctor.status, 200);
  EXPECT_NE(doctor.body.find(R"("name":"José Ávila","patient_id":null,"role":"doctor")"), std::string::npos)
      << doctor.body;
  // The benchmark's route belongs to kivo-probe's bench mode only.
  EXPECT_EQ(fetch({"http://127.0.0.1:7778/api/bench/whoami"}).status, 404);
}

TEST_F(ProbeServe, FrontEndAndTheSecurityHeadersOnEveryAnswer) {
  start();
  const std::string index = "<!doctype html><p>KIVO front end</p>";
  struct Case {
    // Names the case in failure messages, as the checks share one loop.
    const char* what;
    std::vector<std::string> args;
    int status;
    // Left empty where the body is not compared; status and headers are still checked.
    std::optional<std::string> body;
  };
  // The table is built after start() because the CA cases read the certificate the program has
  // written. Unknown paths, those under /api included, get the index page with a 404, while a POST
  // on a file that exists gets 405.
  const Case cases[] = {
      {"root", {"http://127.0.0.1:7778/"}, 200, index},
      {"deep link", {"http://127.0.0.1:7778/patient"}, 404, index},
      {"unknown API path", {"http://127.0.0.1:7778/api/nothing"}, 404, index},
      {"a file", {"http://127.0.0.1:7778/app.js"}, 200, "console.log(1);"},
      {"POST on a file", {"-X", "POST", "http://127.0.0.1:7778/index.html"}, 405, std::nullopt},
      {"health", {"http://127.0.0.1:7778/health"}, 200, std::nullopt},
      {"over TLS", {"--cacert", ca(), "https://127.0.0.1:7780/patient"}, 404, index},
      {"CA download", {"http://127.0.0.1:7778/api/setup/cert.pem"}, 200, slurp(ca())},
      {"415", {"-X", "POST", "-H", "Content-Type: text/plain", "--data", "x", "http://127.0.0.1:7778/api/session"}, 415,
       "Expected request with `Content-Type: application/json`"},
  };
  for (const Case& c : cases) {
    const Answer answer = fetch(c.args);
    EXPECT_EQ(answer.status, c.status) << c.what;
    if (c.body) {
      EXPECT_EQ(answer.body, *c.body) << c.what;
    }
    // Checked for every case, errors included, so a header added only on the successful path would
    // fail here.
    EXPECT_EQ(answer.header("Content-Security-Policy"), kCsp) << c.what;
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << c.what;
    EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer") << c.what;
    EXPECT_EQ(answer.header("Permissions-Policy"), "camera=(self), microphone=(self), geolocation=()") << c.what;
  }
  EXPECT_EQ(fetch({"-X", "POST", "http://127.0.0.1:7778/index.html"}).header("Allow"), "GET,HEAD");
}

// The desktop window's page: its own field session from the command, sent to the loopback
// listener, and the cross-origin answers its origin (and only its origin) gets.
TEST_F(ProbeServe, TheDesktopWindowsSessionAndItsOrigin) {
  ServeProcess& serve = start();
  // The spaces around the name and the capital of the role are there to be normalised: the grant
  // below has "Ana" and "medic".
  const std::string line = serve.ask(R"(desktop_field_session {"clientId":"node-lx2a9k-4f7q","name":" Ana ","role":"Medic"})");
  // Parsed without value(), so that an error line, which is not JSON, fails the assertion below
  // and is printed.
  const auto grant = json::parse(line);
  ASSERT_TRUE(grant && grant->as_object()) << line;
  const std::string token = *grant->as_object()->find("access_token")->as_string();
  const std::int64_t expires_at = grant->as_object()->find("expires_at")->as_i64().value();
  EXPECT_EQ(line, fmt::format(R"({{"access_token":"{}","client_id":"node-lx2a9k-4f7q","expires_at":{},"name":"Ana",)"
                              R"("patient_id":null,"role":"medic","token_type":"Bearer"}})",
                              token, expires_at));
  // The space is what makes this id invalid.
  EXPECT_EQ(serve.ask(R"(desktop_field_session {"clientId":"node 1"})"), R"(error: "Invalid mesh client id")");
  EXPECT_TRUE(serve.ask("desktop_field_session {}").starts_with("error: ")) << "the client id is required";

  const std::string chat = "http://127.0.0.1:7778/api/mesh/chat";
  const std::string window = "Origin: kivo://localhost";
  const Answer admitted = fetch({"-H", window, "-H", bearer(token), chat});
  EXPECT_EQ(admitted.status, 200) << admitted.body;
  EXPECT_EQ(admitted.header("Access-Control-Allow-Origin"), "kivo://localhost");
  // Tells caches that the answer depends on the Origin header, so one origin's copy is not served
  // to another.
  EXPECT_EQ(admitted.header("Vary"), "Origin");
  const Answer anonymous = fetch({"-H", window, chat});
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.header("Access-Control-Allow-Origin"), "kivo://localhost") << "the page must see the 401";

  // Sent without a credential, as browsers send preflights. It has to be answered ahead of the
  // session check, or the real request would never follow.
  const Answer preflight = fetch({"-X", "OPTIONS", "-H", window, "-H", "Access-Control-Request-Method: GET", "-H",
                                  "Access-Control-Request-Headers: authorization", "-H",
                                  "Access-Control-Request-Private-Network: true", chat});
  EXPECT_EQ(preflight.status, 204);
  // Collects the whole Access-Control family, so that the comparison fails on an unexpected header
  // as well as on a missing one.
  std::map<std::string, std::string> cors;
  for (const auto& [name, value] : preflight.headers) {
    if (name.starts_with("Access-Control-")) cors.emplace(name, value);
  }
  const std::map<std::string, std::string> expected = {
      {"Access-Control-Allow-Origin", "kivo://localhost"},
      {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE"},
      {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
      {"Access-Control-Max-Age", "600"},
      {"Access-Control-Allow-Private-Network", "true"},
  };
  EXPECT_EQ(cors, expected);

  // The second origin is the program's own TLS address: even that gets no cross-origin headers, as
  // these belong to the desktop window alone.
  for (const char* origin : {"Origin: http://x.test", "Origin: https://127.0.0.1:7780"}) {
    SCOPED_TRACE(origin);
    const Answer elsewhere =
        fetch({"-X", "OPTIONS", "-H", origin, "-H", "Access-Control-Request-Method: GET", chat});
    EXPECT_EQ(elsewhere.status, 401) << "no preflight answer: the session check refuses it";
    // The origin does not decide admission: a valid token still gets 200. What is missing are the
    // headers without which a browser keeps the answer from the page.
    const Answer read = fetch({"-H", origin, "-H", bearer(token), chat});
    EXPECT_EQ(read.status, 200);
    for (const Answer* answer : {&elsewhere, &read}) {
      for (const std::string& name : answer->header_names()) EXPECT_FALSE(name.starts_with("Access-Control-")) << name;
    }
  }
}

// Sends recognisable markers in queries and as a credential through found and unknown paths, a
// first and a repeated exchange and a malformed one, then searches what the program wrote.
TEST_F(ProbeServe, LogsShowNoQueryAndNoCredential) {
  ServeProcess& serve = start();
  const std::string join = join_of(serve.ask("mesh_qr {}"));
  (void)fetch({"http://127.0.0.1:7778/health?join=SECRET-QUERY-1"});
  (void)fetch({"--cacert", ca(), "https://127.0.0.1:7780/nowhere?session=SECRET-QUERY-2"});
  (void)exchange(join, R"({"client_id":"dev-1"})", "application/json");
  (void)exchange(join, R"({"client_id":"dev-1"})", "application/json");
  (void)exchange("SECRET-VALUE", "{", "application/json");
  (void)fetch({"http://127.0.0.1:7778/api/setup/cert.pem?handoff=SECRET-QUERY-3"});
  // The program is ended before its logs are read, so lines still to be written at exit are
  // searched too.
  serve.close_input();
  EXPECT_EQ(serve.wait_exit(10s), 0);
  const std::string log = serve.err() + slurp(temp_ / "data" / "KIVO_install.log");
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  // The part before the dot is searched by itself, so a log line holding a shortened credential is
  // caught as well: for "abc.def" the search is for "abc".
  EXPECT_EQ(log.find(join.substr(0, join.find('.'))), std::string::npos) << log;
}

TEST_F(ProbeServe, BenchModeAddsAnAuthenticatedJsonRoute) {
  // The route exists only with this variable set; under the default environment the same path is a
  // 404.
  ServeProcess& serve = start({{"KIVO_PROBE_BENCH_ROUTE", "1"}});
  // Only the role is given, so the name in the answers below is the default Volunteer.
  const Answer grant = exchange(join_of(serve.ask(R"(mesh_qr {"role":"medic"})")), R"({"client_id":"bench-1"})",
                                "application/json");
  ASSERT_EQ(grant.status, 200) << grant.body;
  const std::string token = *json::parse(grant.body).value().as_object()->find("access_token")->as_string();
  // One session, granted over plain HTTP, has to be accepted by both listeners.
  for (const char* base : {"http://127.0.0.1:7778", "https://127.0.0.1:7780"}) {
    const Answer whoami = fetch({"--cacert", ca(), "-H", bearer(token), fmt::format("{}/api/bench/whoami", base)});
    EXPECT_EQ(whoami.status, 200) << base;
    EXPECT_EQ(whoami.body, R"({"client_id":"bench-1","name":"Volunteer","role":"medic"})") << base;
  }
  const Answer anonymous = fetch({"http://127.0.0.1:7778/api/bench/whoami"});
  EXPECT_EQ(anonymous.status, 401);
  // The realm tells which credential is wanted: a field session here, a mesh join at the exchange
  // route.
  EXPECT_EQ(anonymous.header("WWW-Authenticate"), R"(Bearer realm="KIVO field session")");
}

}  // namespace
}  // namespace kivo::http::api
