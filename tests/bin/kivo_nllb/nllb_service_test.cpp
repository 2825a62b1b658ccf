// The pieces of kivo_nllb's service in the test's process: the blocking pool (its cap, its
// idle threads, a thread that cannot start), the work handed to it and resumed on the
// caller's executor, the answer of each outcome, and the routes before the slot is filled.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "bin/kivo_nllb/blocking_pool.hpp"
#include "bin/kivo_nllb/nllb_service.hpp"
#include "platform/threads.hpp"
#include "storage/service_token.hpp"
#include "support/test_support.hpp"

namespace kivo::nllb {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// A gate the jobs wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_for_waiting(int count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ >= count; });
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(BlockingPool, StartsThreadsUpToItsCapAndQueuesTheRest) {
  BlockingPool pool(3, 10s);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      gate.wait();
      ++done;
    }));
  }
  ASSERT_TRUE(gate.wait_for_waiting(3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate.waiting(), 3);  // two wait in the queue, not on threads of their own
  EXPECT_EQ(pool.threads(), 3U);
  gate.open();
  EXPECT_TRUE(kivo::testing::wait_until([&] { return done == 5; }, 10s));
  EXPECT_EQ(pool.threads(), 3U);
}

TEST(BlockingPool, AnIdleThreadTakesTheNextJobAndEndsAfterTheKeepAlive) {
  BlockingPool pool(4, 300ms);
  std::mutex mutex;
  std::set<std::thread::id> ran_on;
  std::atomic<int> done{0};
  auto job = [&] {
    std::lock_guard lock(mutex);
    ran_on.insert(std::this_thread::get_id());
    ++done;
  };
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(pool.submit(job));
    ASSERT_TRUE(kivo::testing::wait_until([&] { return done == i; }, 10s));
    std::this_thread::sleep_for(20ms);  // the thread is idle again before the next job comes
  }
  EXPECT_EQ(ran_on.size(), 1U);
  EXPECT_EQ(pool.threads(), 1U);
  EXPECT_TRUE(kivo::testing::wait_until([&] { return pool.threads() == 0; }, 10s));
  // A pool whose threads have all ended starts a new one.
  ASSERT_TRUE(pool.submit(job));
  EXPECT_TRUE(kivo::testing::wait_until([&] { return done == 4; }, 10s));
}

TEST(BlockingPool, AThreadThatCannotStartDropsTheJobOnlyWhenNoThreadIsLeft) {
  BlockingPool pool(4, 10s, "kivo-pool-test");
  std::atomic<bool> refuse{true};
  platform::ScopedThreadFault fault([&](std::string_view name) { return refuse && name == "kivo-pool-test" ? EAGAIN : 0; });
  std::atomic<int> done{0};
  auto submitted = pool.submit([&] { ++done; });
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error(), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(pool.threads(), 0U);

  // With one thread busy, the job whose own thread cannot start waits for that one.
  refuse = false;
  Gate gate;
  ASSERT_TRUE(pool.submit([&] {
    gate.wait();
    ++done;
  }));
  ASSERT_TRUE(gate.wait_for_waiting(1));
  refuse = true;
  ASSERT_TRUE(pool.submit([&] { ++done; }));
  EXPECT_EQ(pool.threads(), 1U);
  gate.open();
  EXPECT_TRUE(kivo::testing::wait_until([&] { return done == 2; }, 10s));
}

// Runs the task on an io_context of the test's thread; what it resumed with, and where.
template <class T>
struct TaskRun {
  std::optional<Result<T>> outcome;
  bool resumed_on_caller = false;
};

template <class T>
TaskRun<T> run_task(BlockingPool& pool, std::function<T()> work) {
  asio::io_context io;
  TaskRun<T> run;
  auto task = [&]() -> asio::awaitable<void> {
    auto running = run_blocking_task<T>(pool, std::move(work));
    run.outcome = co_await std::move(running);
    run.resumed_on_caller = io.get_executor().running_in_this_thread();
  };
  asio::co_spawn(io, task, asio::detached);
  io.run();
  return run;
}

TEST(RunBlockingTask, ResumesOnTheCallerWithTheValueOrWhyThereIsNone) {
  const auto caller = std::this_thread::get_id();
  struct Case {
    const char* what;
    std::function<std::string()> work;
    bool refuse_threads;
    bool returned;         // the work's value, else why there is none
    std::string expected;
  };
  const Case cases[] = {
      {"a value, away from the caller's thread",
       [caller] { return std::string(std::this_thread::get_id() == caller ? "caller" : "pool"); }, false, true, "pool"},
      {"an exception", []() -> std::string { throw std::runtime_error("boom"); }, false, false,
       "ended by an exception: boom"},
      {"an exception of no standard type", []() -> std::string { throw 7; }, false, false,
       "ended by an exception of unknown type"},
      {"no thread", [] { return std::string("ran"); }, true, false,
       "not started: Resource temporarily unavailable (os error 11)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<platform::ScopedThreadFault> fault;
    if (c.refuse_threads) fault.emplace([](std::string_view name) { return name == "kivo-task-test" ? EAGAIN : 0; });
    // Each case on a pool of its own, so that no thread of an earlier case is left.
    BlockingPool own(2, 10s, "kivo-task-test");
    const TaskRun<std::string> run = run_task<std::string>(own, c.work);
    ASSERT_TRUE(run.outcome.has_value());
    ASSERT_EQ(run.outcome->has_value(), c.returned);
    EXPECT_EQ(c.returned ? **run.outcome : run.outcome->error(), c.expected);
    EXPECT_TRUE(run.resumed_on_caller);
  }
}

TEST(TranslateReply, EachOutcomeItsStatusAndBody) {
  struct Case {
    const char* what;
    Result<Result<TranslateResponse>> outcome;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"a translation", Result<TranslateResponse>(TranslateResponse{"en", "es", "hola \"mundo\""}), 200,
       R"({"source_lang":"en","target_lang":"es","translated":"hola \"mundo\""})"},
      {"an unsupported code", Result<TranslateResponse>(fail("Unsupported language code: xx")), 400,
       R"({"error":"Unsupported language code: xx"})"},
      {"the words elsewhere than at the start", Result<TranslateResponse>(fail("Translation: Unsupported language code")), 500,
       R"({"error":"Translation: Unsupported language code"})"},
      {"no translator", Result<TranslateResponse>(fail("Translator not loaded")), 503, R"({"error":"Translator not loaded"})"},
      {"not loaded anywhere in the text", Result<TranslateResponse>(fail("Translation: vocabulary not loaded")), 503,
       R"({"error":"Translation: vocabulary not loaded"})"},
      {"a poisoned lock", Result<TranslateResponse>(fail("poisoned lock: another task failed inside")), 500,
       R"({"error":"poisoned lock: another task failed inside"})"},
      {"the engine failed", Result<TranslateResponse>(fail("Translation: unknown failure")), 500,
       R"({"error":"Translation: unknown failure"})"},
      {"the work did not return", fail("ended by an exception: boom"), 500, R"({"error":"Task: ended by an exception: boom"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const http::Reply reply = translate_reply(c.outcome);
    EXPECT_EQ(reply.response.result_int(), c.status);
    EXPECT_EQ(reply.response[bhttp::field::content_type], "application/json");
    EXPECT_EQ(reply.response.body(), c.body);
  }
}

// The routes as the listener serves them, before the translator is in its slot (this test
// process never fills it).
TEST(NllbRoutes, BeforeTheSlotIsFilledHealthSaysSoAndTranslationsAre503) {
  kivo::testing::TempFolder data;
  const std::string token(64, 'a');
  kivo::testing::put(data / ".sidecar_token", token);
  kivo::testing::ScopedEnv env({{"KIVO_DATA_DIR", data.path().string()}});
  storage::ScopedTokenCell cell;
  const http::Handler handler = nllb_service_handler(std::make_shared<service::SidecarTokenCache>());
  auto call = [&](bhttp::verb method, const std::string& target, const std::string& body) {
    http::Request request;
    request.message = http::RequestMessage(method, target, 11);
    request.message.set(bhttp::field::authorization, "Bearer " + token);
    request.message.set(bhttp::field::content_type, "application/json");
    request.message.body() = body;
    asio::io_context io;
    std::optional<http::Reply> reply;
    asio::co_spawn(io, handler(std::move(request)), [&reply](std::exception_ptr, http::Reply r) { reply = std::move(r); });
    io.run();
    return std::move(*reply);
  };
  const http::Reply health = call(bhttp::verb::get, "/health", "");
  EXPECT_EQ(health.response.result_int(), 200U);
  EXPECT_EQ(health.response.body(), R"({"ready":false,"service":"kivo_nllb"})");
  // Before any code is looked at.
  for (const char* body : {R"({"text":"Hello","source":"en","target":"es"})", R"({"text":"Hello","source":"xx","target":"es"})"}) {
    SCOPED_TRACE(body);
    const http::Reply translated = call(bhttp::verb::post, "/translate", body);
    EXPECT_EQ(translated.response.result_int(), 503U);
    EXPECT_EQ(translated.response.body(), R"({"error":"Translator not loaded"})");
  }
}

}  // namespace
}  // namespace kivo::nllb
