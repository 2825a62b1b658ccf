// The dispatcher and the command rows: exact name matching, argument decoding refused before
// the operation runs, reply forms, synchronous and asynchronous execution, one reply each.
#include "app/dispatcher.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/panic.hpp"
#include "fake_app.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "shell_test_env.hpp"
#include "startup/startup_state.hpp"

namespace kivo::app {
namespace {

using testing::FakeApp;

struct Answer {
  // What dispatch_ipc_command returned: whether the name is in the table. It stays true for a
  // command whose arguments were refused or whose operation failed.
  bool handled = false;
  bool ok = false;
  std::string json;  // the reply as JSON text
  // The thread that delivered the reply. Comparing it with the test's own thread tells inline
  // execution from execution on the task pool.
  std::thread::id thread;
};

// Calls the dispatcher as the bridge does and waits for the reply (a call left without one
// fails the test instead of hanging it).
Answer call(const Dispatcher& dispatcher, std::string name, std::string_view args_json, bool bytes = false) {
  // The promise is shared with the reply callback, so a reply that arrives after the wait below
  // has given up still finds a live promise to write to.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  ReplyChannel channel([promise](bool ok, std::string json) {
    // The true stored here for handled is a placeholder, because the callback cannot know what the
    // dispatcher returned; it is overwritten once the reply is in.
    promise->set_value(Answer{true, ok, std::move(json), std::this_thread::get_id()});
  });
  Payload payload;
  if (bytes) {
    // A bytes payload is passed on unparsed, so in this mode the text may be anything, even empty.
    payload.is_bytes = true;
    payload.bytes = std::string(args_json);
  } else {
    // The parse result is taken without a check, so callers must pass valid JSON here. Malformed
    // text is covered by the test of answer_bridge_call.
    payload.arguments = json::parse(args_json).value();
  }
  const bool handled = dispatcher.dispatch_ipc_command(Invocation{name, std::move(payload), channel});
  // For an unknown name the dispatcher returns false and leaves the reply to its caller, so the
  // not-found rejection is sent from here. Without it such a call would run into the timeout
  // below.
  if (!handled) channel.reject(not_found_text(name));
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "no reply to " << name;
    return Answer{handled, false, "<no reply>", {}};
  }
  Answer answer = future.get();
  // Replaces the callback's placeholder with the dispatcher's own result; the not-found tests
  // depend on this.
  answer.handled = handled;
  return answer;
}

// Error replies are JSON text as well, so an expected message has to be quoted and escaped before
// it is compared: the part string "yes" of a message arrives with a backslash before both quotes.
std::string json_quoted(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

// A table shaped like the real one: names of the shortest and longest real lengths.
std::vector<CommandRow> lookup_rows() {
  return {
      command("mesh_qr", Execution::sync, [] { return std::string("qr"); }),
      command("inference_performance_status", Execution::sync, [] { return std::string("perf"); }),
      command("startup_status", Execution::sync, [] { return std::string("status"); }),
  };
}

TEST(DispatchTest, NamesMatchExactlyOrAreNotFound) {
  FakeApp app;
  Dispatcher dispatcher(lookup_rows(), app);
  struct Case {
    std::string name;
    bool found;
  };
  // The misses are near ones: a changed case, a space before or after, a name cut short by one
  // letter and one with a letter too many. They would catch a lookup that trims, folds case or
  // compares just a prefix.
  const Case cases[] = {
      {"mesh_qr", true},        {"inference_performance_status", true}, {"startup_status", true},
      {"MESH_QR", false},       {"mesh_qr ", false},                    {" mesh_qr", false},
      {"mesh", false},          {"", false},                            {"mesh_q", false},
      {"mesh_qrr", false},      {"inference_performance_statuss", false}, {"Startup_status", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name: '" + c.name + "'");
    Answer answer = call(dispatcher, c.name, "{}");
    EXPECT_EQ(answer.handled, c.found);
    if (c.found) {
      EXPECT_TRUE(answer.ok);
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.json, json_quoted("Command " + c.name + " not found"));
    }
  }
  // A name with an embedded NUL byte is a different name.
  EXPECT_FALSE(call(dispatcher, std::string("mesh_qr\0", 8), "{}").handled);
}

TEST(DispatchTest, ApplicationTableAnswersStartupStatus) {
  // The expected reply holds the starting values, phase native_boot and sequence 0, so the test
  // needs startup state that earlier tests have not moved on.
  startup::ScopedStartupState fresh;
  FakeApp app;
  Dispatcher dispatcher(app_commands(), app);  // also checks that no name is registered twice
  Answer answer = call(dispatcher, "startup_status", R"({"ignored":1})");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json,
            R"({"phase":"native_boot","sequence":0,"core_ready":false,"accepting_onboarding":false,)"
            R"("ready":false,"detail":"Starting KIVO","warnings":[]})");
  EXPECT_EQ(call(dispatcher, "startup_status", "[]").json, answer.json) << "a command without arguments ignores them";
  // With no arguments to decode, the kind of payload is not looked at. A command with even one
  // optional argument refuses bytes, as BytesPayloadRefusesEveryArgumentKind shows.
  EXPECT_TRUE(call(dispatcher, "startup_status", "", true).ok) << "and a bytes payload too";
}

TEST(DispatchTest, RepeatedNameIsRefusedAtConstruction) {
  // The threadsafe style runs the test program anew for the death check instead of carrying on in
  // a forked copy. A fork keeps just the calling thread, which does not suit a program that uses
  // worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The app is built inside the statement so that its task pool belongs to the child process that
  // is meant to die.
  EXPECT_DEATH(
      {
        FakeApp app;
        Dispatcher dispatcher({command("mesh_qr", Execution::sync, [] {}), command("mesh_qr", Execution::sync, [] {})},
                              app);
      },
      "registered twice");
}

// One row with an argument of every kind; the operation notes that it ran.
struct ArgRow {
  // Compared before and after a call to prove whether the operation ran, as a refused call must
  // leave it unchanged.
  std::atomic<int> calls{0};
  // The row's operation captures this object, so it must outlive the dispatcher that holds the
  // row. The arg and opt entries are matched to the lambda's parameters by position: a new
  // parameter needs its entry at the same place in the list.
  CommandRow row() {
    return command(
        "update_things", Execution::sync,
        [this](std::string patient_id, std::optional<bool> full, std::optional<std::uint64_t> count,
               std::optional<std::int32_t> all, std::vector<std::uint8_t> data, json::Value any,
               std::vector<json::Value> records) {
          ++calls;
          // The reply echoes what was decoded, so an absent optional shows up as null. The two
          // lists are given as counts: data [1,255] becomes 2 and records [1,"x",null] becomes 3.
          json::Object out;
          out.set("patientId", patient_id);
          out.set("full", full ? json::Value(*full) : json::Value());
          out.set("count", count ? json::Value(*count) : json::Value());
          out.set("all", all ? json::Value(*all) : json::Value());
          out.set("data", json::Value(static_cast<std::uint64_t>(data.size())));
          out.set("any", any);
          out.set("records", json::Value(static_cast<std::uint64_t>(records.size())));
          return json::Value(std::move(out));
        },
        arg<std::string>("patientId"), opt<bool>("full"), opt<std::uint64_t>("count"), opt<std::int32_t>("all"),
        arg<std::vector<std::uint8_t>>("data"), arg<json::Value>("any"), arg<std::vector<json::Value>>("records"));
  }
};

TEST(DispatchTest, ArgumentsAreDecodedInTableOrderAndRefusedBeforeTheOperation) {
  FakeApp app;
  ArgRow op;
  Dispatcher dispatcher({op.row()}, app);
  const std::string frame = "invalid args `";
  struct Case {
    std::string args;
    std::string error;  // empty: accepted
  };
  // Valid values for the three required arguments at the end of the row. With this tail a case has
  // one wrong argument at most, and the error can be traced to it.
  const std::string good_tail = R"("data":[1,255],"any":null,"records":[1,"x",null])";
  // Decoding stops at the first bad argument in row order: an empty object lacks four required
  // keys, yet the error names patientId alone. The wording separates a wrong kind from a right
  // kind out of range. For the u64 count, -1 is an integer and gives "invalid value", while 2.0
  // and 1e2 are floating point and give "invalid type" although both are whole numbers. A required
  // argument of kind json::Value accepts null but still has to be present.
  const Case cases[] = {
      {"{}", "invalid args `patientId` for command `update_things`: command update_things missing required key patientId"},
      {R"({"patientid":"PAT-1"})",
       "invalid args `patientId` for command `update_things`: command update_things missing required key patientId"},
      {R"({"patientId":42})",
       "invalid args `patientId` for command `update_things`: invalid type: integer `42`, expected a string"},
      {R"({"patientId":null})",
       "invalid args `patientId` for command `update_things`: invalid type: null, expected a string"},
      {R"({"patientId":"PAT-1","full":"yes",)" + good_tail + "}",
       "invalid args `full` for command `update_things`: invalid type: string \"yes\", expected a boolean"},
      {R"({"patientId":"PAT-1","count":-1,)" + good_tail + "}",
       "invalid args `count` for command `update_things`: invalid value: integer `-1`, expected u64"},
      {R"({"patientId":"PAT-1","count":2.0,)" + good_tail + "}",
       "invalid args `count` for command `update_things`: invalid type: floating point `2.0`, expected u64"},
      {R"({"patientId":"PAT-1","count":1e2,)" + good_tail + "}",
       "invalid args `count` for command `update_things`: invalid type: floating point `100.0`, expected u64"},
      {R"({"patientId":"PAT-1","all":3000000000,)" + good_tail + "}",
       "invalid args `all` for command `update_things`: invalid value: integer `3000000000`, expected i32"},
      {R"({"patientId":"PAT-1","data":[1,256],"any":1,"records":[]})",
       "invalid args `data` for command `update_things`: invalid value: integer `256`, expected u8"},
      {R"({"patientId":"PAT-1","data":"AQI=","any":1,"records":[]})",
       "invalid args `data` for command `update_things`: invalid type: string \"AQI=\", expected a sequence"},
      {R"({"patientId":"PAT-1","data":[],"records":[]})",
       "invalid args `any` for command `update_things`: command update_things missing required key any"},
      {R"({"patientId":"PAT-1","data":[],"any":{},"records":{}})",
       "invalid args `records` for command `update_things`: invalid type: map, expected a sequence"},
      // Accepted: optional kinds absent or null, any JSON null, a count at the top of its range.
      {R"({"patientId":"PAT-1",)" + good_tail + "}", ""},
      {R"({"patientId":"PAT-1","full":null,"count":null,"all":null,)" + good_tail + "}", ""},
      {R"({"patientId":"","full":true,"count":18446744073709551615,"all":-2147483648,)" + good_tail + "}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The counter runs on through the whole table, so each case is judged by the difference it
    // makes.
    const int before = op.calls;
    Answer answer = call(dispatcher, "update_things", c.args);
    // Refused arguments still count as handled, because the name was found and the dispatcher
    // itself sends the reply.
    ASSERT_TRUE(answer.handled);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << answer.json;
      EXPECT_EQ(op.calls, before + 1);
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.json, json_quoted(c.error));
      EXPECT_EQ(op.calls, before) << "the operation must not run";
    }
  }
  // The reply's keys come out in alphabetical order, not in the order in which the operation set
  // them.
  EXPECT_EQ(call(dispatcher, "update_things", R"({"patientId":"","full":true,"count":7,"all":-3,)" + good_tail + "}").json,
            R"({"all":-3,"any":null,"count":7,"data":2,"full":true,"patientId":"","records":3})");
}

TEST(DispatchTest, BytesPayloadRefusesEveryArgumentKind) {
  FakeApp app;
  // A plain int is enough here: synchronous commands run on the calling thread.
  int calls = 0;
  Dispatcher dispatcher(
      {command("get_attachment", Execution::sync, [&](std::string) { ++calls; }, arg<std::string>("patientId")),
       command("list_patients", Execution::sync, [&](std::optional<std::string>) { ++calls; },
               opt<std::string>("status"))},
      app);
  EXPECT_EQ(call(dispatcher, "get_attachment", "raw", true).json,
            json_quoted("invalid args `patientId` for command `get_attachment`: command get_attachment expected a value for "
                   "key patientId but the IPC call used a bytes payload"));
  // An optional argument may be missing from a JSON object, but a bytes payload has no keys to
  // look in, so it is an error and not an absent value.
  EXPECT_EQ(call(dispatcher, "list_patients", "raw", true).json,
            json_quoted("invalid args `status` for command `list_patients`: command list_patients expected a value for key "
                   "status but the IPC call used a bytes payload"));
  EXPECT_EQ(calls, 0);
}

TEST(DispatchTest, ResultsBecomeReplies) {
  FakeApp app;
  Dispatcher dispatcher(
      {
          command("reply_void", Execution::sync, [] {}),
          command("reply_status_ok", Execution::sync, []() -> Status { return {}; }),
          command("reply_error", Execution::sync, []() -> Result<json::Value> { return fail("Patient not found"); }),
          command("reply_bytes", Execution::sync, [] { return std::vector<std::uint8_t>{37, 80, 68}; }),
          command("reply_text", Execution::sync, [] { return std::string("a \"b\""); }),
          command("reply_value", Execution::sync,
                  [] {
                    json::Object o;
                    // Set in the order z, a on purpose: the written reply has a first. The row
                    // reply_json_text returns the same kind of object as finished text and keeps z
                    // first, so JsonText is sent as it stands.
                    o.set("z", 1);
                    o.set("a", json::Array{true, nullptr});
                    return json::Value(std::move(o));
                  }),
          command("reply_list", Execution::sync, [] { return std::vector<std::string>{"x", "y"}; }),
          command("reply_json_text", Execution::sync, [] { return JsonText{R"({"z":1,"a":2})"}; }),
      },
      app);
  struct Case {
    std::string name;
    bool ok;
    std::string json;
  };
  // An operation without a result and a Status that succeeded both answer null. A failed Result
  // rejects with its message as a JSON string, and a byte vector becomes an array of numbers, not
  // text.
  const Case cases[] = {
      {"reply_void", true, "null"},
      {"reply_status_ok", true, "null"},
      {"reply_error", false, "\"Patient not found\""},
      {"reply_bytes", true, "[37,80,68]"},
      {"reply_text", true, R"("a \"b\"")"},
      {"reply_value", true, R"({"a":[true,null],"z":1})"},
      {"reply_list", true, R"(["x","y"])"},
      {"reply_json_text", true, R"({"z":1,"a":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = call(dispatcher, c.name, "{}");
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.json, c.json);
  }
}

TEST(DispatchTest, AsynchronousCommandReturnsAtOnceAndRepliesFromTheTaskPool) {
  FakeApp app;
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by the mutex above. It holds the operation on its worker until the test has seen that
  // the dispatcher has already returned.
  bool release = false;
  Dispatcher dispatcher(
      {
          command("translate_text", Execution::async,
                  [&](AppHandle& handle, std::string text) {
                    // The AppHandle is supplied by the dispatcher and has no arg entry, so the one
                    // entry in the row belongs to text. The event goes out before the wait and is
                    // therefore recorded by the time the reply arrives.
                    handle.emit("translate-stream-event", json::Value(text));
                    std::unique_lock lock(mutex);
                    // The predicate also covers a release that comes before the wait begins, in
                    // which case the operation goes straight on.
                    cv.wait(lock, [&] { return release; });
                    return text + "!";
                  },
                  arg<std::string>("text")),
          command("startup_status", Execution::sync, [] { return std::string("now"); }),
      },
      app);

  // The helper call() would block until the reply is in, so this call gets a promise and a channel
  // of its own.
  std::promise<Answer> slow_promise;
  auto slow = slow_promise.get_future();
  ReplyChannel channel([&](bool ok, std::string json) {
    slow_promise.set_value(Answer{true, ok, std::move(json), std::this_thread::get_id()});
  });
  json::Object args;
  args.set("text", "hola");
  // The payload's fields are is_bytes, arguments and bytes. This is an assertion because an
  // unhandled call would get no reply, and slow.get() below waits without a time limit.
  ASSERT_TRUE(dispatcher.dispatch_ipc_command(Invocation{"translate_text", {false, json::Value(args), {}}, channel}));
  // The dispatcher has returned although the operation is still waiting; a synchronous
  // command sent meanwhile is answered first, on this thread.
  Answer quick = call(dispatcher, "startup_status", "{}");
  EXPECT_EQ(quick.json, "\"now\"");
  EXPECT_EQ(quick.thread, std::this_thread::get_id());
  // The operation cannot have finished, since release is still false; a reply within this time
  // would mean that one was sent too early.
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  {
    // The flag changes under the lock, so the change cannot slip in between the worker's check of
    // the predicate and its going to sleep, where the notification would be lost.
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  Answer answer = slow.get();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "\"hola!\"");
  EXPECT_NE(answer.thread, std::this_thread::get_id());
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].first, "translate-stream-event");

  // The argument refusal of an asynchronous command comes from its task.
  Answer refused = call(dispatcher, "translate_text", "{}");
  EXPECT_FALSE(refused.ok);
  // The arguments are decoded inside the task, so even a refusal arrives from a worker and
  // dispatch_ipc_command has no early error to report.
  EXPECT_NE(refused.thread, std::this_thread::get_id());
  EXPECT_EQ(refused.json,
            json_quoted("invalid args `text` for command `translate_text`: command translate_text missing required key text"));
}

TEST(DispatchTest, TwoAsynchronousCallsGetOneReplyEach) {
  FakeApp app;
  // The operation returns its own argument, so a reply that reached the wrong call would show the
  // other pack's name.
  Dispatcher dispatcher({command("distribution_download", Execution::async, [](std::string pack) { return pack; },
                                 arg<std::string>("pack"))},
                        app);
  Answer a = call(dispatcher, "distribution_download", R"({"pack":"ai"})");
  Answer b = call(dispatcher, "distribution_download", R"({"pack":"stt"})");
  EXPECT_EQ(a.json, "\"ai\"");
  EXPECT_EQ(b.json, "\"stt\"");
}

TEST(DispatchTest, AsynchronousCommandPostedAfterStopIsAnsweredAndNotRun) {
  FakeApp app;
  int runs = 0;
  Dispatcher dispatcher(
      {command("distribution_download", Execution::async, [&](std::string pack) { ++runs; return pack; },
               arg<std::string>("pack"))},
      app);
  // Stopped before the call, so the task can no longer be queued. The caller must still get an
  // answer, or the page would wait for it without end.
  app.tasks().stop();
  Answer answer = call(dispatcher, "distribution_download", R"({"pack":"ai"})");
  // The name was found, so the call counts as handled although it is refused.
  EXPECT_TRUE(answer.handled);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("Command distribution_download was not run: the application is stopping")");
  EXPECT_EQ(runs, 0);
}

// Both workers busy, a third call waiting for one: stopping the pool answers the waiting call
// at once, and the two running calls still get their own answers afterwards; one each.
TEST(DispatchTest, EveryAsynchronousCallGetsExactlyOneReplyWhenThePoolStops) {
  FakeApp app;  // two workers
  std::mutex mutex;
  std::condition_variable cv;
  // The number of calls that have entered the operation, guarded by the mutex.
  int inside = 0;
  bool release = false;
  Dispatcher dispatcher({command("translate_text", Execution::async,
                                 [&](std::string text) {
                                   std::unique_lock lock(mutex);
                                   ++inside;
                                   // One condition variable serves two conditions, inside == 2 for
                                   // the test and release for the workers. It has to be
                                   // notify_all: notify_one from the second worker could wake the
                                   // first worker and leave the test asleep.
                                   cv.notify_all();
                                   // Waiting gives up the mutex, which lets the second worker
                                   // enter while the first is still held here.
                                   cv.wait(lock, [&] { return release; });
                                   return text;
                                 },
                                 arg<std::string>("text"))},
                        app);
  // Replies may come from a worker or from the thread that stops the pool, so each list has its
  // own lock.
  struct Sent {
    std::mutex mutex;
    std::vector<std::string> replies;
  };
  std::array<Sent, 3> sent;
  auto send = [&](std::size_t i, std::string text) {
    // The index is captured by value because the channel lives on after send has returned; the
    // array is captured by reference and stays in the test's frame.
    ReplyChannel channel([&sent, i](bool ok, std::string json) {
      std::lock_guard lock(sent[i].mutex);
      sent[i].replies.push_back((ok ? "ok " : "refused ") + json);
    });
    json::Object args;
    args.set("text", std::move(text));
    // Inside a lambda a failed ASSERT leaves just the lambda; the test itself goes on.
    ASSERT_TRUE(dispatcher.dispatch_ipc_command(Invocation{"translate_text", {false, json::Value(args), {}}, channel}));
  };
  // Returns a copy made under the lock, so the comparisons below do not race with a reply that is
  // being added.
  auto replies = [&](std::size_t i) {
    std::lock_guard lock(sent[i].mutex);
    return sent[i].replies;
  };
  send(0, "uno");
  send(1, "dos");
  {
    std::unique_lock lock(mutex);
    // Both calls must be running before the third is sent and the pool stopped. Otherwise stop()
    // could find one of them still queued and refuse it, and the expected answers would no longer
    // hold.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 2; }));
  }
  send(2, "tres");
  // The two running operations wait for a release that is given further down, so stop() must
  // return without waiting for them; joining the workers here would hang the test.
  app.tasks().stop();
  // Read without waiting: the refusal has to be in place by the time stop() returns.
  EXPECT_EQ(replies(2), std::vector<std::string>{
                            R"(refused "Command translate_text was not run: the application is stopping")"});
  EXPECT_TRUE(replies(0).empty());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testing::wait_until([&] { return !replies(0).empty() && !replies(1).empty(); }, std::chrono::seconds(10)));
  // Comparing the whole list checks the number of replies along with the text.
  EXPECT_EQ(replies(0), std::vector<std::string>{R"(ok "uno")"});
  EXPECT_EQ(replies(1), std::vector<std::string>{R"(ok "dos")"});
  // Workers that become free after the stop must not pick up the call that was already refused.
  EXPECT_EQ(replies(2).size(), 1u);
}

// The bridge's door: the name first, then the payload the page sent, which must be an object.
TEST(DispatchTest, BridgeCallOutsideTheTableOrWithoutAnObjectIsRefusedBeforeItRuns) {
  FakeApp app;
  int runs = 0;
  Dispatcher dispatcher({command("startup_status", Execution::sync, [&] {
                           ++runs;
                           return std::string("ran");
                         })},
                        app);
  const std::string not_object = json_quoted("Command startup_status arguments must be a JSON object");
  struct Case {
    std::string name;
    bool bytes;
    std::string payload;
    bool ok;
    std::string json;
  };
  // The name is checked before the payload, so startup_statuz with an array is reported as not
  // found. Space around the object is accepted, a second value after it is not. Bytes are exempt
  // from the object rule, even when empty or not valid text; the explicit length of 6 keeps the
  // leading NUL in that case.
  const Case cases[] = {
      {"startup_status", false, "{}", true, "\"ran\""},
      {"startup_status", false, R"( {"ignored":[1,2]} )", true, "\"ran\""},
      {"startup_status", true, std::string("\0\xff raw", 6), true, "\"ran\""},
      {"startup_status", true, "", true, "\"ran\""},
      {"startup_status", false, "[]", false, not_object},
      {"startup_status", false, "[{}]", false, not_object},
      {"startup_status", false, "42", false, not_object},
      {"startup_status", false, "\"{}\"", false, not_object},
      {"startup_status", false, "null", false, not_object},
      {"startup_status", false, "true", false, not_object},
      {"startup_status", false, "", false, not_object},
      {"startup_status", false, "{", false, not_object},
      {"startup_status", false, "{} {}", false, not_object},
      {"startup_status", false, "undefined", false, not_object},
      {"startup_statuz", false, "[]", false, json_quoted("Command startup_statuz not found")},
      {"STARTUP_STATUS", false, "{}", false, json_quoted("Command STARTUP_STATUS not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.payload);
    const int before = runs;
    std::vector<std::pair<bool, std::string>> replies;
    // The command is synchronous, so its reply is in the list when answer_bridge_call returns and
    // no waiting is needed.
    answer_bridge_call(dispatcher, BridgeCall{c.name, c.bytes, c.payload},
                       ReplyChannel([&](bool ok, std::string json) { replies.emplace_back(ok, std::move(json)); }));
    EXPECT_EQ(replies, (std::vector<std::pair<bool, std::string>>{{c.ok, c.json}}));
    EXPECT_EQ(runs, before + (c.ok ? 1 : 0));
  }
}

TEST(DispatchTest, ReplyChannelDeliversOnlyTheFirstReply) {
  int delivered = 0;
  std::string last;
  ReplyChannel channel([&](bool, std::string json) {
    ++delivered;
    last = json;
  });
  // Copies share one sent state: the copy's rejection is dropped because the original has already
  // resolved, and the copy reports sent() although it delivered nothing itself.
  ReplyChannel copy = channel;
  channel.resolve(json::Value(1));
  copy.reject("late");
  channel.resolve(json::Value(2));
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(last, "1");
  EXPECT_TRUE(copy.sent());
}

TEST(DispatchTest, OperationThatThrowsIsRejectedAndRecorded) {
  testing::TempFolder temp;
  // The dump file is looked for in this folder, so TMPDIR has to be set before the operation
  // throws. Being declared after the folder, the variable is restored before the folder goes away.
  testing::ScopedEnv env({{"TMPDIR", temp.path().string()}});
  FakeApp app;
  // The explicit return type is needed: a lambda that just throws would be deduced as void and
  // make a different kind of row.
  Dispatcher dispatcher({command("explode", Execution::sync, []() -> std::string { throw std::runtime_error("boom"); })},
                        app);
  ::testing::internal::CaptureStderr();
  Answer answer = call(dispatcher, "explode", "{}");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(answer.ok);
  // The exception does not leave the dispatcher; its what() text becomes the rejection, as with an
  // ordinary failure.
  EXPECT_EQ(answer.json, "\"boom\"");
  EXPECT_NE(testing::slurp(temp / "kivo_panic_dump.txt").find("=== PANIC DETECTED ===\npanicked at "), std::string::npos);
  EXPECT_NE(err.find(":\nboom\n"), std::string::npos);
}

}  // namespace
}  // namespace kivo::app
