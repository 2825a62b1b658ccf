// kivo-triage and kivo-probe cmd run as separate processes: the run without a display ended
// by a signal, the benchmark switch, one command through the probe, and the real window under
// Xvfb.
#include <csignal>

#include <gtest/gtest.h>

#include "shell_test_env.hpp"
#include "x11_window.hpp"

namespace kivo::app {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::EnvChanges;
using testing::TempFolder;

const std::filesystem::path kTriage = KIVO_TRIAGE_PATH;
const std::filesystem::path kProbe = KIVO_PROBE_PATH;

constexpr std::string_view kNoWindow = "the window is not available";
const std::vector<std::string> kExitLines = {
    "INFO app_lib: [KIVO] App exiting \u2014 killing sidecar subprocesses...",
    "INFO app_lib::models::whisper: [whisper] Subprocess terminated",
    "INFO app_lib: [KIVO] Sidecar cleanup complete.",
};
constexpr std::string_view kInitialStatus =
    R"({"phase":"native_boot","sequence":0,"core_ready":false,"accepting_onboarding":false,"ready":false,)"
    R"("detail":"Starting KIVO","warnings":[]})";

// The environment of one run: its own data, log and browser-profile folders.
EnvChanges run_env(const TempFolder& temp, std::optional<std::string> display) {
  return {{"KIVO_DATA_DIR", (temp / "data").string()},
          {"XDG_DATA_HOME", (temp / "share").string()},
          {"LOCALAPPDATA", std::nullopt},
          {"DISPLAY", std::move(display)},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"TMPDIR", temp.path().string()}};
}

// A line of the start-up thread or of a listener: those are detached and may still be logging
// when the signal or the closed window ends the program. The start-up's own steps log under
// the layers they call too (the record store makes the key).
bool from_background_thread(const std::string& line) {
  for (std::string_view target :
       {" app_lib::startup:", " app_lib::setup:", " app_lib::storage:", " app_lib::http:", " app_lib::mesh"}) {
    if (line.find(target) != std::string::npos) return true;
  }
  return false;
}

// The exit lines, all of them, in order, after everything else the program's own threads printed.
void expect_exit_lines_last(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!from_background_thread(line)) lines.push_back(line);
  }
  ASSERT_GE(lines.size(), kExitLines.size()) << out;
  const std::vector<std::string> tail(lines.end() - static_cast<long>(kExitLines.size()), lines.end());
  EXPECT_EQ(tail, kExitLines) << out;
}

class HeadlessTest : public ::testing::TestWithParam<int> {};

TEST_P(HeadlessTest, KeepsRunningUntilASignalThenCleansUp) {
  TempFolder temp;
  Child triage(kTriage, {}, run_env(temp, std::nullopt), temp.path());
  ASSERT_TRUE(testing::wait_until([&] { return triage.out_contains(kNoWindow); }, 30s)) << triage.out() << triage.err();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(triage.running()) << "it must keep running without a window";
  triage.signal(GetParam());
  EXPECT_EQ(triage.wait_exit(30s), 0) << triage.err();
  const std::string out = triage.out();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n') >= 4, true);
  std::size_t not_available = 0;
  for (std::size_t at = out.find(kNoWindow); at != std::string::npos; at = out.find(kNoWindow, at + 1)) ++not_available;
  EXPECT_EQ(not_available, 1u) << "one line says the window is not available";
  expect_exit_lines_last(out);
  EXPECT_NE(testing::slurp(temp / "data" / "KIVO_install.log").find("[APP] event=session_start version=1.2.22"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(temp / "data" / "attachments"));
  EXPECT_TRUE(std::filesystem::exists(temp / "share" / "VelmoraLabs.KIVO-Fieldkit" / "logs" / "KIVO.log"));
  EXPECT_TRUE(std::filesystem::exists(temp / "share" / "VelmoraLabs.KIVO-Fieldkit" / "logs" / "KIVO Fieldkit.log"));
}

INSTANTIATE_TEST_SUITE_P(Signals, HeadlessTest, ::testing::Values(SIGTERM, SIGINT));

TEST(ProgramEntryTest, OnlyTheExactBenchmarkSwitchSkipsTheDesktop) {
  struct Case {
    std::vector<std::string> args;
    bool benchmark;
  };
  const Case cases[] = {
      {{"--benchmark-llm"}, true},
      {{"unrelated", "--benchmark-llm"}, true},
      {{"--BENCHMARK-LLM"}, false},
      {{"--benchmark-llm=1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    TempFolder temp;
    Child triage(kTriage, c.args, run_env(temp, std::nullopt), temp.path());
    if (c.benchmark) {
      EXPECT_EQ(triage.wait_exit(30s), 0);
      EXPECT_FALSE(triage.out_contains(kNoWindow));
    } else {
      ASSERT_TRUE(testing::wait_until([&] { return triage.out_contains(kNoWindow); }, 30s)) << triage.out();
      triage.signal(SIGTERM);
      EXPECT_EQ(triage.wait_exit(30s), 0);
    }
  }
}

struct ProbeRun {
  int code;
  std::string out;
};

ProbeRun probe_cmd(const TempFolder& temp, const std::vector<std::string>& args) {
  Child probe(kProbe, args, run_env(temp, std::nullopt), temp.path());
  auto code = probe.wait_exit(30s);
  return {code.value_or(-1), probe.out()};
}

TEST(ProbeCmdTest, RunsOneCommandThroughTheDispatcher) {
  TempFolder temp;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {{"cmd", "MESH_QR", "{}"}, 1, "\"Command MESH_QR not found\""},
      {{"cmd", "", "{}"}, 1, "\"Command  not found\""},
      {{"cmd", "startup_status ", "{}"}, 1, "\"Command startup_status  not found\""},
      {{"cmd", "startup_status", "{}"}, 0, std::string(kInitialStatus)},
      // The arguments are taken as the window takes a page's: an object, or the call is refused.
      {{"cmd", "startup_status", "[1,2]"}, 1, "\"Command startup_status arguments must be a JSON object\""},
      {{"cmd", "startup_status", "{"}, 1, "\"Command startup_status arguments must be a JSON object\""},
      {{"cmd", "MESH_QR", "["}, 1, "\"Command MESH_QR not found\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    ProbeRun run = probe_cmd(temp, c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.out);
  }
}

TEST(ProbeCmdTest, EventsFileGetsOnlyWhatWasSent) {
  TempFolder temp;
  const auto events = temp / "events.jsonl";
  ProbeRun run = probe_cmd(temp, {"cmd", "--events", events.string(), "startup_status", "{}"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, kInitialStatus);
  EXPECT_FALSE(std::filesystem::exists(events) && std::filesystem::file_size(events) > 0)
      << "startup_status sends no event";
}

// ---- the window under Xvfb

std::optional<std::filesystem::path> find_program(const std::string& name) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A private X server on a display number it picks itself.
class XServer {
 public:
  XServer(const std::filesystem::path& xvfb, const TempFolder& temp) {
    const auto fd_file = temp / "displayfd";
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::close(pipe_fds[0]);
      ::dup2(pipe_fds[1], 3);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(xvfb.c_str(), xvfb.c_str(), "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string number;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipe_fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(WindowTest, OpensTheWindowAndCleansUpOnClose) {
  auto xvfb = find_program("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
  TempFolder temp;
  XServer server(*xvfb, temp);
  if (server.display().empty()) GTEST_SKIP() << "Xvfb did not start";
  std::filesystem::create_directories(temp / "runtime");
  std::filesystem::permissions(temp / "runtime", std::filesystem::perms::owner_all);
  EnvChanges env = run_env(temp, server.display());
  env["XDG_RUNTIME_DIR"] = (temp / "runtime").string();
  // No session bus here: a reachable-nowhere address keeps the toolkit from launching one.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (temp / "no-bus").string();
  // In sanitizer builds the leak check at exit is off for this one run: the GL and web-engine
  // libraries leave a few blocks behind and are unloaded before the check, so their blocks
  // cannot be told apart from ours. Memory errors still stop the program; the runs without a
  // window keep the leak check.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
  Child triage(kTriage, {}, env, temp.path());

  // The page's own use of the bridge is proven by the front end's desktop suite, which drives
  // this same window; here the window itself, its size and the exit.
  testing::XConnection x(server.display());
  ASSERT_TRUE(x.connected());
  std::optional<testing::WindowInfo> window;
  ASSERT_TRUE(testing::wait_until([&] { return (window = x.find_window("KIVO Fieldkit")).has_value() || !triage.running(); },
                                  90s))
      << triage.out() << triage.err();
  ASSERT_TRUE(window) << triage.out() << triage.err();
  EXPECT_EQ(window->width, 1280);
  EXPECT_EQ(window->height, 800);
  if (const char* shot = std::getenv("KIVO_WINDOW_SCREENSHOT")) {  // for a person to look at
    std::this_thread::sleep_for(2s);  // the page's first answer comes before its first paint
    const std::string command = "import -display " + server.display() + " -window root '" + shot + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  x.request_close(window->id);
  EXPECT_EQ(triage.wait_exit(60s), 0) << triage.err();
  expect_exit_lines_last(triage.out());
  EXPECT_FALSE(triage.out_contains("navigation to")) << "the page stays on its own origin";
}

}  // namespace
}  // namespace kivo::app
