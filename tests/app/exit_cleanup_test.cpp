// The exit clean-up: its log lines, the fixed order of the stops, and a failing stop passed
// over with its cause on record; and the listening post on outgoing events that kivo-probe reads.
#include "app/exit_cleanup.hpp"

#include <new>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "runtime/event_tap.hpp"
#include "platform/log.hpp"

namespace kivo::app {
namespace {

using runtime::OutgoingKind;
using runtime::ScopedOutgoingObserver;
using runtime::tap_desktop_event;
using runtime::tap_mesh_broadcast;

// Leaves out the level, so a test that uses this form has to check the levels by itself.
std::vector<std::string> lines_of(const log::Capture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) lines.push_back(line.target + ": " + line.message);
  return lines;
}

// Level, target and message, as the console shows them.
std::vector<std::string> leveled_lines_of(const log::Capture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    lines.push_back(std::string(log::level_name(line.level)) + " " + line.target + ": " + line.message);
  }
  return lines;
}

class ExitCleanupTest : public ::testing::Test {
 protected:
  // The installed stops outlast the test body and may refer to its local variables, as the counter
  // in OnlyTheExitEventActs does. Clearing them here keeps a later clean-up from calling into a
  // dead frame.
  ~ExitCleanupTest() override { install_sidecar_stops({}); }
};

TEST_F(ExitCleanupTest, NoServiceStartedLogsThreeLines) {
  install_sidecar_stops({});
  log::Capture capture;
  kill_sidecars_on_exit(RunEvent::exit);
  // The whisper line appears although no whisper stop is installed, so the clean-up writes it
  // itself. The lines for nllb and the inference sidecar come from their own stops and are absent
  // here.
  EXPECT_EQ(lines_of(capture), (std::vector<std::string>{
                                   "app_lib: [KIVO] App exiting \u2014 killing sidecar subprocesses...",
                                   "app_lib::models::whisper: [whisper] Subprocess terminated",
                                   "app_lib: [KIVO] Sidecar cleanup complete.",
                               }));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.level, log::Level::info);
}

TEST_F(ExitCleanupTest, StopsRunInTheirOrderAndAFailingOneIsPassedOverWithItsCause) {
  // The stops log when they run, so the order of the captured lines is the order of the calls.
  // Designated initializers must follow the order of the struct's fields, so the list cannot be
  // shuffled here to test the order further.
  install_sidecar_stops({
      .stop_warmup = [] { log::info("app_lib::startup", "warm-up stopped"); },
      .stop_nllb = [] { log::info("app_lib::models::nllb", "[nllb] Subprocess terminated"); },
      .stop_whisper = [] { throw std::runtime_error("cannot kill"); },
      .stop_inference_sidecar =
          [] { log::info("app_lib::models::inference_sidecar", "[inference-sidecar] Subprocess terminated"); },
  });
  log::Capture capture;
  kill_sidecars_on_exit(RunEvent::exit);
  // The failure is logged where the whisper stop ran, and its termination line still follows. The
  // inference sidecar is stopped afterwards, which would not happen if the exception ended the
  // clean-up.
  EXPECT_EQ(leveled_lines_of(capture),
            (std::vector<std::string>{
                "INFO app_lib: [KIVO] App exiting \u2014 killing sidecar subprocesses...",
                "INFO app_lib::startup: warm-up stopped",
                "INFO app_lib::models::nllb: [nllb] Subprocess terminated",
                "ERROR app_lib: [KIVO] could not stop whisper: cannot kill",
                "INFO app_lib::models::whisper: [whisper] Subprocess terminated",
                "INFO app_lib::models::inference_sidecar: [inference-sidecar] Subprocess terminated",
                "INFO app_lib: [KIVO] Sidecar cleanup complete.",
            }));
}

TEST_F(ExitCleanupTest, EveryStopThatThrowsIsNamedAndTheCleanUpStillEnds) {
  // Three kinds of failure: a system_error, whose text is the given prefix followed by the error
  // code's message; an int, which has no what() and gets a fixed text; and a bad_alloc. The
  // warm-up stop is left empty and is passed over without a line.
  install_sidecar_stops({
      .stop_nllb = [] { throw std::system_error(std::make_error_code(std::errc::no_such_process), "kill"); },
      .stop_whisper = [] { throw 7; },
      .stop_inference_sidecar = [] { throw std::bad_alloc(); },
  });
  log::Capture capture;
  kill_sidecars_on_exit(RunEvent::exit);
  EXPECT_EQ(leveled_lines_of(capture),
            (std::vector<std::string>{
                "INFO app_lib: [KIVO] App exiting \u2014 killing sidecar subprocesses...",
                "ERROR app_lib: [KIVO] could not stop nllb: kill: No such process",
                "ERROR app_lib: [KIVO] could not stop whisper: a non-standard exception",
                "INFO app_lib::models::whisper: [whisper] Subprocess terminated",
                "ERROR app_lib: [KIVO] could not stop inference-sidecar: std::bad_alloc",
                "INFO app_lib: [KIVO] Sidecar cleanup complete.",
            }));
}

TEST_F(ExitCleanupTest, OnlyTheExitEventActs) {
  // Counts the nllb stop alone, as the other stops are left empty.
  int stops = 0;
  install_sidecar_stops({.stop_nllb = [&] { ++stops; }, .stop_whisper = {}, .stop_inference_sidecar = {}});
  log::Capture capture;
  kill_sidecars_on_exit(RunEvent::ready);
  kill_sidecars_on_exit(RunEvent::exit_requested);
  // The other two events must not write even the opening line, or the log would announce an exit
  // that is not under way.
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(stops, 0);
}

}  // namespace
}  // namespace kivo::app

// ---- the listening post on outgoing events

namespace kivo::app {
namespace {

TEST(EventTapTest, ObserverSeesEventsAndBroadcastsWhileInstalled) {
  // Declared before the observers, which refer to it, so that it outlives them.
  std::vector<std::string> seen;
  tap_mesh_broadcast(json::Value("before"));  // nobody listens: dropped
  {
    ScopedOutgoingObserver outer([&](OutgoingKind kind, std::string_view name, std::string_view json_text) {
      // The name and text arrive as views and are copied into an owned string, because the list is
      // read after the call has ended.
      seen.push_back(std::string(kind == OutgoingKind::mesh_broadcast ? "mesh" : "event") + ":" + std::string(name) +
                     ":" + std::string(json_text));
    });
    // A desktop event's text is passed on as written, key order included; a broadcast's value
    // is written compact.
    tap_desktop_event("task-created", R"({"id":"t1","b":1,"a":2})");
    {
      // The inner observer takes the place of the outer one and does not add to it: m1 leaves the
      // single entry "inner". When its scope ends, the outer observer receives events again.
      ScopedOutgoingObserver inner([&](OutgoingKind, std::string_view, std::string_view) { seen.push_back("inner"); });
      tap_mesh_broadcast(json::Value("m1"));
    }
    // A broadcast has an empty name, hence the two colons in a row in the expected entry. Its
    // members are given as type, a and written as a, type.
    tap_mesh_broadcast(json::Object::from_members({{"type", "x"}, {"a", 1}}));
  }
  // Sent after the outer observer is gone, so it must leave no entry in the list.
  tap_desktop_event("task-created", "\"after\"");
  EXPECT_EQ(seen, (std::vector<std::string>{R"(event:task-created:{"id":"t1","b":1,"a":2})", "inner",
                                            R"(mesh::{"a":1,"type":"x"})"}));
}

}  // namespace
}  // namespace kivo::app
