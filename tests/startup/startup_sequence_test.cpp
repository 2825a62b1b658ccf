// The start-up sequence run in this process: the real migration and service token over a
// data folder of the test's own, everything else through the sequence's seams (certificates,
// port reclamation, listener bodies on free ports, the warm-up), so no fixed port and no
// other process is touched. Each case compares the whole list of published transitions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_value.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/threads.hpp"
#include "startup/startup_sequence.hpp"
#include "startup/startup_state.hpp"
#include "storage/install_key.hpp"
#include "storage/record_store.hpp"
#include "storage/service_token.hpp"
#include "support/test_support.hpp"

namespace kivo::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::put;
using kivo::testing::ScopedEnv;
using kivo::testing::TempFolder;

// A loopback socket bound to a free port; nobody can connect until listen() is called.
struct Port {
  // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname() then tells
  // which one. The socket stays bound for the object's life, which keeps the number reserved while
  // the sequence is told to use it.
  Port() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no free port");
    }
    number = ntohs(addr.sin_port);
  }
  ~Port() { ::close(fd); }
  // Nothing here calls accept(): the kernel completes connections into the backlog by itself, so a
  // listening socket is enough for a connection attempt to succeed.
  void open() const { (void)::listen(fd, 16); }
  int fd = -1;
  std::uint16_t number = 0;
};


// Shared with the detached listener threads, which may outlive a test case.
struct Listeners {
  Port api, mesh, https;
  // Atomic because the test thread sets these flags while detached listener threads may read them.
  // A flag left false keeps its port bound but not listening, so connections to it are refused.
  std::atomic<bool> open_api{true}, open_mesh{true}, open_https{true};
  std::mutex mutex;
  std::vector<std::string> threads;  // "<name> <enough stack>"
  // Runs on the listener thread itself, since it records the name and stack size of the calling
  // thread. A stack of at least kListenerThreadStack is noted as " 4M", anything less as " small".
  void ran() {
    std::lock_guard lock(mutex);
    threads.push_back(kivo::testing::current_thread_name() + (kivo::testing::current_stack_size() >= kListenerThreadStack ? " 4M" : " small"));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    auto out = threads;
    // The two listener threads may run in either order; sorting a copy gives the tests one fixed
    // order to compare with.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Imitates a successful result of the certificate step. The sequence's log line is made from
// "action" and "ip"; CertificateResultLogLine varies those two.
json::Value regenerated_for(const char* ip) {
  json::Object o;
  o.set("action", "regenerated");
  o.set("ip", ip);
  o.set("ready", true);
  o.set("reason", "No root CA found");
  return o;
}

// Runs the sequence with replaced steps that note their calls in calls_ and return whatever the
// test put into the matching members. A test sets those members first, calls
// run_startup_steps(steps_), then compares the log file, the captured lines and calls_.
class SequenceTest : public ::testing::Test {
 protected:
  SequenceTest() {
    // The listener bodies capture this shared pointer by value and not the fixture, because their
    // threads are detached and may still run after the fixture is gone. The steps that capture
    // "this" touch unguarded members, so they must be finished when run_startup_steps returns.
    auto l = listeners_;
    steps_.load_onboarding_receipt = [this] { calls_.push_back("receipt"); };
    steps_.onboarding_complete = [this] {
      calls_.push_back("onboarding?");
      return onboarded_;
    };
    steps_.ensure_certificates = [this]() -> Result<json::Value> {
      calls_.push_back("certificates");
      return certificates_;
    };
    steps_.reclaim_ports = [this](std::chrono::steady_clock::time_point start) {
      calls_.push_back("ports");
      // Remembers how many listener runs were already noted. Tests that call restart() keep the
      // same Listeners, so after one full run the count is 2 before the next one starts any
      // thread.
      listeners_at_ports_ = listeners_->seen().size();
      reclaim_start_ = start;
      return reclaim_;
    };
    // The index is built before any listener runs: no device's first list pays for it.
    steps_.build_patient_index = [this, l] {
      // Notes the listener runs since the port step. In a second run with 2 older entries this
      // gives 2 - 2 = 0, so the expected text stays "index, listeners 0" in every run.
      calls_.push_back("index, listeners " + std::to_string(l->seen().size() - listeners_at_ports_));
    };
    // One thread serves both the API and the mesh port. ran() comes before the ports are opened:
    // once the sequence has managed to connect, the thread is sure to be in the list that seen()
    // returns.
    steps_.http_listener = [l] {
      l->ran();
      if (l->open_api) l->api.open();
      if (l->open_mesh) l->mesh.open();
    };
    steps_.https_listener = [l] {
      l->ran();
      if (l->open_https) l->https.open();
    };
    // The member is looked up at call time, so a test can exchange warmup_ after the steps were
    // set up. The call is noted first, which leaves a trace even when warmup_ throws.
    steps_.run_model_warmup = [this] {
      calls_.push_back("warmup");
      return warmup_();
    };
    steps_.api_port = l->api.number;
    steps_.mesh_port = l->mesh.number;
    steps_.https_port = l->https.number;
    // Short waits keep the cases with a silent port quick: about two seconds for the API and one
    // for the optional ports.
    steps_.api_wait_seconds = 2;
    steps_.optional_wait_seconds = 1;
  }

  // Every STARTUP record as "phase core/onboarding/ready | detail | warning".
  std::vector<std::string> transitions() const {
    // Reads the transitions back from the install log in the data folder and not from memory, so
    // the tests check what was really written. Lines that are not transition records are skipped.
    std::vector<std::string> out;
    std::ifstream in(temp_ / "data" / "KIVO_install.log");
    // The detail group is greedy, so a record is split at its last " warning=". The warning may be
    // empty, and the text then ends in " | ".
    const std::regex record(
        R"(\[STARTUP\] event=transition phase=(\S+) sequence=(\d+) core_ready=(\w+) onboarding=(\w+) )"
        R"(inference_ready=(\w+) detail=(.*) warning=(.*)$)");
    auto letter = [](const std::string& b) { return b == "true" ? "T" : "F"; };
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (!std::regex_search(line, m, record)) continue;
      // Records must be numbered from 1 without gaps: the third match has to carry sequence=3. A
      // lost, doubled or reordered record fails here even if its text looks right.
      EXPECT_EQ(std::stoul(m[2]), out.size() + 1) << line;
      out.push_back(m[1].str() + " " + letter(m[3]) + letter(m[4]) + letter(m[5]) + " | " + m[6].str() + " | " +
                    m[7].str());
    }
    return out;
  }

  // The start-up module's own lines (not the phase lines), time figures replaced by N.
  static std::vector<std::string> sequence_lines(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
      // Phase lines begin with "[startup:" and are already covered by transitions(); the remaining
      // lines begin with "[startup]". Durations differ between runs, so "done in 137ms" becomes
      // "done in Nms".
      if (line.target != "app_lib::startup" || line.message.starts_with("[startup:")) continue;
      out.push_back(std::regex_replace(line.message, std::regex(R"(\d+ms)"), "Nms"));
    }
    return out;
  }

  // Prepares another run within one test. The log must be removed because transitions() expects
  // the numbering to begin at 1. The data folder, the steps and the listeners are kept, so ports
  // opened by an earlier run are still open.
  void restart() {
    state_.reset();  // the seams nest: the old one goes before the new one is made
    state_ = std::make_unique<ScopedStartupState>();
    fs::remove(temp_ / "data" / "KIVO_install.log");
    calls_.clear();
  }

  // The order of these members matters: the environment takes its paths from temp_ and is set
  // before the start-up state is made. On destruction the state goes first and the folder last.
  TempFolder temp_;
  ScopedEnv env_{{{"KIVO_DATA_DIR", (temp_ / "data").string()}, {"KIVO_MODELS_DIR", (temp_ / "models").string()}}};
  std::unique_ptr<ScopedStartupState> state_ = std::make_unique<ScopedStartupState>();
  storage::ScopedTokenCell token_;
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
  std::size_t listeners_at_ports_ = 0;
  StartupSteps steps_;
  std::vector<std::string> calls_;
  bool onboarded_ = false;
  Result<json::Value> certificates_ = regenerated_for("10.0.0.5");
  ReclaimOutcome reclaim_ = ReclaimOutcome::completed;
  std::chrono::steady_clock::time_point reclaim_start_{};
  std::function<Status()> warmup_ = [] { return Status{}; };
};

// The transitions that an undisturbed run publishes before it waits for the ports. All three flags
// are still false and the warnings are empty, hence the trailing separator.
const std::vector<std::string> kUpToServices = {
    "private_storage FFF | Securing legacy clinical files | ",
    "identity FFF | Creating this launch's sidecar identity | ",
    "receipt FFF | Loading the native onboarding receipt | ",
    "certificates FFF | Preparing field-network certificates | ",
    "ports FFF | Reclaiming KIVO service ports | ",
    "services FFF | Starting local API and mesh services | ",
};

// Takes a copy of the common part and appends the rest, so a test spells out just the transitions
// in which it differs.
std::vector<std::string> up_to_services_then(std::vector<std::string> rest) {
  auto out = kUpToServices;
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST_F(SequenceTest, FreshLaunchEndsAwaitingOnboarding) {
  log::Capture capture;
  const auto before = std::chrono::steady_clock::now();
  run_startup_steps(steps_);
  EXPECT_EQ(transitions(), up_to_services_then({
                               "core_ready TTF | KIVO core services are accepting connections | ",
                               "awaiting_onboarding TTF | Waiting for onboarding | ",
                           }));
  EXPECT_EQ(sequence_lines(capture), (std::vector<std::string>{
                                         "[startup] private storage ready; migrated 0 legacy files",
                                         "[startup] SSL certs regenerated for 10.0.0.5",
                                         "[startup] Onboarding incomplete \u2014 wizard owns model warmup",
                                         "[startup] background init done in Nms",
                                     }));
  // With onboarded_ left false there is no "warmup" entry: the model warm-up belongs to the
  // onboarding in that case. The index is built after the port step and before any listener has
  // run.
  EXPECT_EQ(calls_, (std::vector<std::string>{"receipt", "certificates", "ports", "index, listeners 0", "onboarding?"}));
  // The start time passed to the port step must lie within this run. An older one would use up the
  // port budget before any port was looked at.
  EXPECT_GE(reclaim_start_, before);
  EXPECT_LE(reclaim_start_, std::chrono::steady_clock::now());
  EXPECT_TRUE(std::regex_match(kivo::testing::slurp(temp_ / "data" / ".sidecar_token"), std::regex("[0-9a-f]{64}")));
  // Can be checked without waiting: both ports accepted a connection, as the empty warning shows,
  // and each thread notes itself before opening its port.
  EXPECT_EQ(listeners_->seen(), (std::vector<std::string>{"kivo-http 4M", "kivo-https 4M"}));
  const StartupStatus status = startup_status();
  EXPECT_EQ(status.phase, "awaiting_onboarding");
  // Six transitions up to the services, then core_ready and awaiting_onboarding, make eight.
  EXPECT_EQ(status.sequence, 8u);
  EXPECT_TRUE(status.warnings.empty());
}

TEST_F(SequenceTest, CertificateFailureDegradesAndTheSequenceGoesOn) {
  certificates_ = fail("Failed to write rootCA.pem: No space left on device (os error 28)");
  run_startup_steps(steps_);
  // The certificates phase is published twice, the second time with the failure as its warning.
  // Later records have an empty warning again, while the status checked below still keeps the
  // message.
  EXPECT_EQ(transitions(), (std::vector<std::string>{
                               "private_storage FFF | Securing legacy clinical files | ",
                               "identity FFF | Creating this launch's sidecar identity | ",
                               "receipt FFF | Loading the native onboarding receipt | ",
                               "certificates FFF | Preparing field-network certificates | ",
                               "certificates FFF | Certificate setup degraded | Failed to write rootCA.pem: No space "
                               "left on device (os error 28)",
                               "ports FFF | Reclaiming KIVO service ports | ",
                               "services FFF | Starting local API and mesh services | ",
                               "core_ready TTF | KIVO core services are accepting connections | ",
                               "awaiting_onboarding TTF | Waiting for onboarding | ",
                           }));
  EXPECT_EQ(startup_status().warnings,
            std::vector<std::string>{"Failed to write rootCA.pem: No space left on device (os error 28)"});
}

TEST_F(SequenceTest, CertificateResultLogLine) {
  json::Object none;
  none.set("action", "none");
  none.set("ip", "192.168.1.20");
  // An address that is a number and not a string must come out as "?", and a result that is no
  // object at all must not stop the sequence either.
  json::Object odd_ip;
  odd_ip.set("action", "regenerated");
  odd_ip.set("ip", 5);
  struct Case {
    json::Value result;
    std::string line;
  };
  const Case cases[] = {
      {regenerated_for("10.1.2.3"), "[startup] SSL certs regenerated for 10.1.2.3"},
      {none, "[startup] SSL certs ready for 192.168.1.20"},
      {odd_ip, "[startup] SSL certs regenerated for ?"},
      {json::Value("not an object"), "[startup] SSL certs ready for ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    restart();
    certificates_ = c.result;
    log::Capture capture;
    run_startup_steps(steps_);
    const auto lines = sequence_lines(capture);
    ASSERT_GE(lines.size(), 2u);
    // The first line reports the private storage, so the certificate line is the second one.
    EXPECT_EQ(lines[1], c.line);
  }
}

TEST_F(SequenceTest, OptionalIngressThatIsSlowOnlyWarns) {
  struct Case {
    bool mesh, https;
    std::string warning;
  };
  const Case cases[] = {
      {true, false, "Optional field ingress is still starting (mesh=true, https=false)"},
      {false, true, "Optional field ingress is still starting (mesh=false, https=true)"},
      {false, false, "Optional field ingress is still starting (mesh=false, https=false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    restart();
    // New sockets for every case: a port opened by an earlier run would still be listening and the
    // ingress would never look slow. The step functions below replace the fixture's own and hold
    // the new object alive.
    auto l = std::make_shared<Listeners>();
    l->open_mesh = c.mesh;
    l->open_https = c.https;
    steps_.http_listener = [l] {
      l->api.open();
      if (l->open_mesh) l->mesh.open();
    };
    steps_.https_listener = [l] {
      if (l->open_https) l->https.open();
    };
    steps_.api_port = l->api.number;
    steps_.mesh_port = l->mesh.number;
    steps_.https_port = l->https.number;
    run_startup_steps(steps_);
    // The warning travels with the core_ready record and the flags stay TTF. The optional ports
    // delay the start-up by their wait but do not make it fail.
    EXPECT_EQ(transitions(), up_to_services_then({
                                 "core_ready TTF | KIVO core services are accepting connections | " + c.warning,
                                 "awaiting_onboarding TTF | Waiting for onboarding | ",
                             }));
    // The warning is also kept in the status after awaiting_onboarding was published with none of
    // its own.
    EXPECT_EQ(startup_status().warnings, std::vector<std::string>{c.warning});
  }
}

TEST_F(SequenceTest, AfterOnboardingTheInstalledModelsDecide) {
  // An empty warmup means that it must not be called, and an empty last_line means that the line
  // before the closing one is not checked.
  struct Case {
    const char* name;
    bool onboarded;
    std::vector<std::string> files;  // in the models folder; a trailing "/" makes a folder
    bool make_folder;
    std::function<Status()> warmup;
    std::vector<std::string> after_core_ready;
    std::vector<std::string> calls_after_ports;
    std::string last_line;
  };
  const std::vector<std::string> no_models = {
      "degraded TTF | Onboarding receipt exists but no models were found | Installed model files are missing"};
  const std::string no_models_line = "[startup] No models \u2014 skipping warmup, will load after onboarding";
  // The cases cover what counts as an installed model: a folder or a file such as MedGemma.GGUF
  // does, while model.gguf.part does not. An error or an exception from the warm-up ends as
  // degraded with core services still up, and without finished onboarding the models found make no
  // difference.
  const Case cases[] = {
      {"no models folder", true, {}, false, {}, no_models, {"onboarding?"}, no_models_line},
      {"empty models folder", true, {}, true, {}, no_models, {"onboarding?"}, no_models_line},
      {"only other files", true, {"notes.txt", "model.gguf.part"}, true, {}, no_models, {"onboarding?"}, no_models_line},
      {"an unpacked model folder",
       true,
       {"nllb-600m/"},
       true,
       [] { return Status{}; },
       {"warming_models TTF | Loading installed model services | ", "ready TTT | KIVO startup is complete | "},
       {"onboarding?", "warmup"},
       ""},
      {"a model file in upper case, warm-up error",
       true,
       {"readme.md", "MedGemma.GGUF"},
       true,
       [] { return Status(fail("nllb: timeout")); },
       {"warming_models TTF | Loading installed model services | ",
        "degraded TTF | One or more model services failed to warm | nllb: timeout"},
       {"onboarding?", "warmup"},
       ""},
      {"warm-up that throws",
       true,
       {"kokoro.onnx"},
       true,
       []() -> Status { throw std::runtime_error("boom"); },
       {"warming_models TTF | Loading installed model services | ",
        "degraded TTF | Model warmup crashed | Model warmup panic: boom"},
       {"onboarding?", "warmup"},
       ""},
      {"onboarding not finished, models present",
       false,
       {"ggml.bin"},
       true,
       {},
       {"awaiting_onboarding TTF | Waiting for onboarding | "},
       {"onboarding?"},
       "[startup] Onboarding incomplete \u2014 wizard owns model warmup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // Files left by the previous case would count as installed models. Removing the folder itself
    // also gives the first case its missing folder, as distinct from an empty one.
    fs::remove_all(temp_ / "models");
    if (c.make_folder) fs::create_directories(temp_ / "models");
    for (const auto& f : c.files) {
      if (f.ends_with('/')) {
        fs::create_directories(temp_ / "models" / f);
      } else {
        put(temp_ / "models" / f, "x");
      }
    }
    onboarded_ = c.onboarded;
    warmup_ = c.warmup ? c.warmup : [] { return Status(fail("warm-up must not run")); };
    log::Capture capture;
    run_startup_steps(steps_);
    auto expected = up_to_services_then({"core_ready TTF | KIVO core services are accepting connections | "});
    expected.insert(expected.end(), c.after_core_ready.begin(), c.after_core_ready.end());
    EXPECT_EQ(transitions(), expected);
    std::vector<std::string> calls = {"receipt", "certificates", "ports", "index, listeners 0"};
    calls.insert(calls.end(), c.calls_after_ports.begin(), c.calls_after_ports.end());
    EXPECT_EQ(calls_, calls);
    const auto lines = sequence_lines(capture);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "[startup] background init done in Nms");
    if (!c.last_line.empty()) {
      // The closing "background init done" line is last, so the line that explains the decision is
      // the one before it. The size check above keeps this index in range.
      EXPECT_EQ(lines[lines.size() - 2], c.last_line);
    }
  }
}

TEST_F(SequenceTest, SilentDesktopApiFailsAfterItsWait) {
  // The API socket stays bound without listening, so connection attempts are refused until the two
  // seconds from the fixture have passed.
  listeners_->open_api = false;
  log::Capture capture;
  const auto start = std::chrono::steady_clock::now();
  run_startup_steps(steps_);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The expected text names port 7778 although this run waits on a port chosen by the kernel, so
  // the number does not follow steps_.api_port.
  EXPECT_EQ(transitions(), up_to_services_then({"failed FFF | Local API did not become ready | The desktop API is "
                                                "unavailable on port 7778"}));
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 4s);
  // The list ends with the certificate line: after the failure there is neither an onboarding line
  // nor the closing "background init done".
  EXPECT_EQ(sequence_lines(capture), (std::vector<std::string>{"[startup] private storage ready; migrated 0 legacy files",
                                                               "[startup] SSL certs regenerated for 10.0.0.5"}));
}

TEST_F(SequenceTest, ListenerThreadThatCannotStartIsLoggedAndItsPortStaysSilent) {
  // The fault picks the thread by name, so the kivo-http thread still starts and the mesh port
  // answers. The sequence then sees the HTTPS port as merely slow, and the real cause is found in
  // the log line checked below.
  platform::ScopedThreadFault fault([](std::string_view name) { return name == "kivo-https" ? EAGAIN : 0; });
  log::Capture capture;
  run_startup_steps(steps_);
  EXPECT_EQ(transitions(), up_to_services_then({
                               "core_ready TTF | KIVO core services are accepting connections | Optional field ingress "
                               "is still starting (mesh=true, https=false)",
                               "awaiting_onboarding TTF | Waiting for onboarding | ",
                           }));
  EXPECT_TRUE(capture.contains(log::Level::warn,
                               "[startup] could not start the kivo-https thread: " + platform::os_error_text(EAGAIN)));
}

TEST_F(SequenceTest, ExhaustedBudgetFailsBeforeAnyListener) {
  reclaim_ = ReclaimOutcome::budget_exhausted;
  run_startup_steps(steps_);
  EXPECT_EQ(transitions(), (std::vector<std::string>{
                               "private_storage FFF | Securing legacy clinical files | ",
                               "identity FFF | Creating this launch's sidecar identity | ",
                               "receipt FFF | Loading the native onboarding receipt | ",
                               "certificates FFF | Preparing field-network certificates | ",
                               "ports FFF | Reclaiming KIVO service ports | ",
                               "failed FFF | Startup budget exhausted during port cleanup | ",
                           }));
  // Listener threads are detached and cannot be joined. The pause gives one that was started by
  // mistake time to note itself before the list is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(listeners_->seen().empty());
}

TEST_F(SequenceTest, LegacyMigrationFailureStopsBeforeTheToken) {
  const fs::path chat = temp_ / "data" / "_chat.json";
  put(chat, R"({"messages":[]})");
  // The fault hits just the opening of the chat file for reading and returns EIO; other operations
  // go through. The migration cannot examine the file and must stop instead of passing over it.
  platform::ScopedFault fault([&](platform::Op op, const fs::path& path) {
    return op == platform::Op::open_read && path == chat ? EIO : 0;
  });
  run_startup_steps(steps_);
  EXPECT_EQ(transitions(), (std::vector<std::string>{
                               "private_storage FFF | Securing legacy clinical files | ",
                               "failed FFF | Could not secure legacy clinical files | Failed to inspect " +
                                   chat.string() + ": " + platform::os_error_text(EIO),
                           }));
  // The token belongs to the identity phase, which comes after the storage phase, so no token file
  // may exist. The replaced steps come later still, hence the empty call list.
  EXPECT_FALSE(fs::exists(temp_ / "data" / ".sidecar_token"));
  EXPECT_TRUE(calls_.empty());
}

// A data folder restored without its dot-files: the start-up stops before anything could seal
// a record under a second key and names the file to put back.
TEST_F(SequenceTest, AMissingKeyBesideSealedRecordsStopsTheStartUpNamingTheFile) {
  storage::ScopedKeyCell fresh_load;
  const fs::path data = temp_ / "data";
  // The content is not JSON and was not sealed with any key; a patient file of this kind without a
  // key beside it is enough to make the sequence refuse.
  put(data / "PAT-20250314-100000.json", std::string(64, 's'));
  run_startup_steps(steps_);
  EXPECT_EQ(transitions(), (std::vector<std::string>{
                               "private_storage FFF | Securing legacy clinical files | ",
                               "failed FFF | The encryption key is missing | The encryption key " +
                                   (data / ".encryption_key").string() + " is missing, but " +
                                   (data / "PAT-20250314-100000.json").string() +
                                   " holds records sealed with it. Restore .encryption_key from a backup of this "
                                   "installation and restart KIVO; nothing is stored until then.",
                           }));
  // The refusal must leave the folder as it was. A newly made key here would not open the existing
  // records and would hide that the old one is missing.
  EXPECT_FALSE(fs::exists(data / ".encryption_key"));
  EXPECT_FALSE(fs::exists(data / ".sidecar_token"));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SequenceTest, TemporariesLeftByInterruptedWritesAreRemovedAtTheStart) {
  storage::ScopedKeyCell fresh_load;
  // The name is a dot, the name of the target file, a UUID and ".tmp". The content is cut off in
  // the middle of a JSON array, like a write that was broken off.
  const fs::path leftover = temp_ / "data" / "._tasks.json.0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b.tmp";
  put(leftover, "[1, 2");
  // Dates the file an hour back, so it is older than this run and does not look like a write that
  // is still going on.
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - 1h);
  log::Capture capture;
  run_startup_steps(steps_);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(capture.contains(log::Level::info, "[startup] removed 1 temporary files left by interrupted writes"));
}

// Patients that do not open are missing from every list; the start-up says how many, and the
// start-up goes on for the others.
TEST_F(SequenceTest, UnreadablePatientFilesAreCountedForTheOperator) {
  storage::ScopedKeyCell fresh_load;
  // The key has to exist before the patient files are put there. Otherwise the sequence would stop
  // over a missing key, as in the test above, and would not get as far as counting unreadable
  // files.
  ASSERT_NE(storage::installation_key(), nullptr);
  const fs::path data = temp_ / "data";
  put(data / "PAT-a.json", std::string(64, 'x'));
  put(data / "PAT-b.json", std::string(64, 'y'));
  // This file is written through the store and can be read back, so the count must be 2 and not 3.
  ASSERT_TRUE(storage::write_json_secure(data / "PAT-c.json", json::Value(json::Object())));
  run_startup_steps(steps_);
  const auto records = transitions();
  ASSERT_GE(records.size(), 3u);
  // rfind() with position 0 tests for a prefix. The compared text stops at "PAT-" because either
  // of the two unreadable files may be the first one found.
  EXPECT_EQ(records[1].rfind("private_storage FFF | Some patient files could not be read | 2 patient files could not "
                             "be read and are missing from the patient lists (first: " +
                                 data.string() + "/PAT-",
                             0),
            0u)
      << records[1];
  EXPECT_EQ(records.back(), "awaiting_onboarding TTF | Waiting for onboarding | ");
  EXPECT_EQ(startup_status().warnings.size(), 1u);
}

TEST_F(SequenceTest, TokenFailureStopsTheSequence) {
  // Failing the rename imitates a disk that fills up at the last step of writing the token. The
  // name is matched by part, which covers both .sidecar_token itself and a temporary name that
  // contains it.
  platform::ScopedFault fault([](platform::Op op, const fs::path& path) {
    return op == platform::Op::rename && path.filename().string().find(".sidecar_token") != std::string::npos ? ENOSPC
                                                                                                               : 0;
  });
  run_startup_steps(steps_);
  const auto records = transitions();
  // Leaves the test if the count is wrong, because the lines below index the records directly.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], "private_storage FFF | Securing legacy clinical files | ");
  EXPECT_EQ(records[1], "identity FFF | Creating this launch's sidecar identity | ");
  EXPECT_TRUE(records[2].starts_with("failed FFF | Could not create sidecar identity | sidecar token: write failed: "))
      << records[2];
  EXPECT_NE(records[2].find(platform::os_error_text(ENOSPC)), std::string::npos) << records[2];
  // Loading the receipt is the first replaced step and comes after the identity phase, so no call
  // may have been noted.
  EXPECT_TRUE(calls_.empty());
}

TEST(InstalledModelsTest, ModelFilesOrAnyFolder) {
  using platform::DirEntry;
  struct Case {
    std::vector<DirEntry> listing;
    bool installed;
  };
  // A file counts by its ending in any letter case, a folder counts whatever its name. The file
  // "gguf" has no dot and does not count, while ".bin" does, although std::filesystem would report
  // no extension for that name.
  const Case cases[] = {
      {{}, false},
      {{{"notes.txt", false}, {"model.gguf.part", false}, {"gguf", false}}, false},
      {{{"a.gguf", false}}, true},
      {{{"B.ONNX", false}}, true},
      {{{"weights.Bin", false}}, true},
      {{{"readme", false}, {"whisper-small", true}}, true},
      {{{"folder.txt", true}}, true},
      {{{".bin", false}}, true},
  };
  for (const auto& c : cases) {
    // An empty listing has no last entry, so back() must not be called on it and a fixed label is
    // used.
    SCOPED_TRACE(c.listing.empty() ? "empty" : c.listing.back().name);
    EXPECT_EQ(has_installed_models(c.listing), c.installed);
  }
}

TEST(WaitForLocalPortTest, AnswersAsSoonAsAConnectionSucceedsElseAfterTheWholeSeconds) {
  Port port;
  port.open();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for_local_port(port.number, 2));
  // before its whole two seconds: a busy machine may take a while, but not the full wait
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  Port late;
  // Opens the port while the wait is already going on. The first attempts are refused, so the
  // function has to keep trying and not settle for its first answer.
  std::thread opener([&] {
    std::this_thread::sleep_for(400ms);
    late.open();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for_local_port(late.number, 3));
  const auto waited = std::chrono::steady_clock::now() - start;
  // Must be reached whatever the result: destroying a thread that is still joinable ends the
  // program, and the thread uses "late" by reference. The check above therefore does not leave the
  // test on failure.
  opener.join();
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, 3s);

  // Bound but not listening, so each attempt is refused at once. The function must still use up
  // its whole second before it answers false, since a service may open its port late.
  Port silent;
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_local_port(silent.number, 1));
  const auto gave_up = std::chrono::steady_clock::now() - start;
  EXPECT_GE(gave_up, 1s);
  EXPECT_LT(gave_up, 3s);
  // A wait of zero seconds is allowed and gives false for a port that does not answer.
  EXPECT_FALSE(wait_for_local_port(silent.number, 0));
}

}  // namespace
}  // namespace kivo::startup
