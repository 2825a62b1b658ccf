/*
 * Runs the one-shot completion from claim to answer and compares the whole JSON document. A
 * request is relayed to the worker as a job, the caller waits for the reply, and a generation that
 * ran leaves an audit record with its stop reason. A scripted tiny model makes the text
 * predictable, and a replaced clock does the same for the request id, which is built from
 * milliseconds. The caller owns the busy flag: it claims before the relay and releases after it,
 * and the claim also decides which stop requests count. The remaining tests cover refusals and a
 * worker that dies.
 */
#include <gtest/gtest.h>

#include <thread>

#include "bin/inference/audit.hpp"
#include "bin/inference/completion.hpp"
#include "json/json_write.hpp"
#include "platform/clock.hpp"
#include "tiny_service.hpp"
#include "worker_gate.hpp"

namespace kivo::inference {
namespace {

using test::TinyService;
using Script = testing::TinyModelScript;

// At temperature 0 the likeliest token is taken, so the model follows its script and the expected
// text is the same on each run.
InferenceRequest greedy(std::uint32_t max_tokens = 2048) {
  InferenceRequest request;
  request.prompt = "Hi";
  request.max_tokens = max_tokens;
  request.temperature = 0.0f;
  return request;
}

// As the route runs it: busy claimed first, released after the answer.
std::string complete(TinyService& service, InferenceRequest request) {
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a string.
  EXPECT_TRUE(claim_busy(service.state));
  json::Value answer = relay_complete_job(service.state, std::move(request));
  release_busy(service.state);
  return json::write_compact(answer);
}

platform::SystemTime at_ms(std::int64_t ms) { return platform::SystemTime(std::chrono::milliseconds(ms)); }

TEST(CompleteRequestId, MillisecondsOfTheClock) {
  {
    platform::ScopedClock clock([] { return at_ms(1700000000123); });
    EXPECT_EQ(complete_request_id(), "complete-1700000000123");
  }
  {
    platform::ScopedClock clock([] { return at_ms(0); });
    EXPECT_EQ(complete_request_id(), "complete-0");
  }
  {
    // A clock set before the epoch gives 0 and not a negative number in the id.
    platform::ScopedClock clock([] { return at_ms(-5000); });
    EXPECT_EQ(complete_request_id(), "complete-0");
  }
}

// Busy is not claimed here, and the relay answers all the same: it leaves the claim to its caller.
TEST(Completion, RelayRefusalsOfAnEmptyState) {
  InferenceServiceState state;
  EXPECT_EQ(json::write_compact(relay_complete_job(state, greedy())), R"j({"error":"model not loaded"})j");
}

TEST(Completion, RelayWithAModelButNoWorker) {
  test::load_runtime_backends();
  testing::TempFolder folder;
  ASSERT_TRUE(testing::write_tiny_model(folder / test::kTinyModelName));
  llama_model* model = llama_model_load_from_file((folder / test::kTinyModelName).c_str(), llama_model_default_params());
  ASSERT_NE(model, nullptr);
  InferenceServiceState state;
  ASSERT_TRUE(state.set_model(adopt_model(model)));
  EXPECT_EQ(json::write_compact(relay_complete_job(state, greedy())), R"j({"error":"inference worker not ready"})j");
}

TEST(Completion, AnswerDocumentAndItsAudit) {
  test::load_runtime_backends();
  TinyService service;
  // Each pair names a piece and the one that follows it. From the newline the model says hello,
  // then world, then ends, so two tokens are counted and the end of sequence is not. The mark
  // before a word becomes a space in the text.
  ASSERT_TRUE(service.load(Script{{{"\n", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "<eos>"}}}));
  platform::ScopedClock clock([] { return at_ms(1700000000123); });
  EXPECT_EQ(complete(service, greedy()),
            R"j({"model":"tiny-medgemma-test.gguf","request_id":"complete-1700000000123","text":" hello world","tokens_generated":2})j");
  const AuditRecord record = audit_snapshot(service.state).back();
  EXPECT_EQ(record.request_id, "complete-1700000000123");
  EXPECT_EQ(record.model, "tiny-medgemma-test.gguf");
  EXPECT_EQ(record.generated_tokens, 2u);
  EXPECT_EQ(record.stop_reason, "eos");
  // The one-shot path leaves the streaming counters alone and writes no lines of its own.
  EXPECT_EQ(service.state.generated_tokens.load(), 0u);
  EXPECT_TRUE(service.lines.lines_starting("[inference]").empty());
  EXPECT_FALSE(service.state.busy.load());
}

TEST(Completion, StopReasonsAndWhatTheAnswerKeeps) {
  test::load_runtime_backends();
  struct Case {
    std::string name;
    Script script;
    std::uint32_t max_tokens;
    std::string document;
    std::string stop_reason;
  };
  // This script goes round without an end, so the token limit is what stops it. A round is two
  // tokens, which makes 256 rounds for the cap of 512 and 50 rounds for a limit of 100.
  const Script loop{{{"\n", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "▁hello"}}};
  std::string hello_world_512;
  for (int i = 0; i < 256; ++i) hello_world_512 += " hello world";
  std::string hello_world_100;
  for (int i = 0; i < 50; ++i) hello_world_100 += " hello world";
  // The piece that triggers a stop is neither in the text nor in the count: after hello and
  // start_of_turn, user ends the run with 2 tokens. The two bytes of é are two tokens but one
  // character, so with both thought markers the count is 4. A piece without a successor in the
  // script, such as unused95, is followed by the end of sequence.
  const Case cases[] = {
      {"capped at 512 in this program", loop, 1000,
       R"j({"model":"tiny-medgemma-test.gguf","request_id":"complete-1","text":")j" + hello_world_512 +
           R"j(","tokens_generated":512})j",
       "token_limit"},
      {"fewer than the cap", loop, 100,
       R"j({"model":"tiny-medgemma-test.gguf","request_id":"complete-1","text":")j" + hello_world_100 +
           R"j(","tokens_generated":100})j",
       "token_limit"},
      {"an end of turn is kept out of the text", Script{{{"\n", "▁hello"}, {"▁hello", "▁<end_of_turn>\n"}}}, 2048,
       R"j({"model":"tiny-medgemma-test.gguf","request_id":"complete-1","text":" hello","tokens_generated":1})j",
       "control_token"},
      {"the piece that completes the user's turn is kept out",
       Script{{{"\n", "▁hello"}, {"▁hello", "<start_of_turn>"}, {"<start_of_turn>", "user"}}}, 2048,
       R"j({"model":"tiny-medgemma-test.gguf","request_id":"complete-1","text":" hello<start_of_turn>","tokens_generated":2})j",
       "next_turn"},
      {"thought markers and a split character",
       Script{{{"\n", "<unused94>"}, {"<unused94>", "<0xC3>"}, {"<0xC3>", "<0xA9>"}, {"<0xA9>", "<unused95>"}}}, 2048,
       R"j({"model":"tiny-medgemma-test.gguf","request_id":"complete-1","text":"<thought>é</thought>","tokens_generated":4})j",
       "eos"},
      {"an end of turn first is an empty answer", Script{{{"\n", "<end_of_turn>"}}}, 2048,
       R"j({"error":"Model completed without producing a response (stop reason: control_token)"})j", "control_token"},
      {"no tokens asked for", loop, 0,
       R"j({"error":"Model completed without producing a response (stop reason: token_limit)"})j", "token_limit"},
      {"end of sequence after one piece", {}, 2048,
       R"j({"model":"tiny-medgemma-test.gguf","request_id":"complete-1","text":" ok","tokens_generated":1})j", "eos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so that the ring holds exactly the one record checked below.
    TinyService service;
    ASSERT_TRUE(service.load(c.script));
    platform::ScopedClock clock([] { return at_ms(1); });
    EXPECT_EQ(complete(service, greedy(c.max_tokens)), c.document);
    // Cases that answer with an error for lack of output are recorded too, since the generation
    // did run. Requests refused before generating, as in the image and budget tests, leave no
    // record.
    ASSERT_EQ(audit_snapshot(service.state).size(), 1u);
    EXPECT_EQ(audit_snapshot(service.state).back().stop_reason, c.stop_reason);
  }
}

TEST(Completion, AStopBeforeTheFirstTokenIsAnEmptyAnswer) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load());
  platform::ScopedClock clock([] { return at_ms(42); });
  ASSERT_TRUE(claim_busy(service.state));
  // The stop has to come after the claim to count, as the next test shows, so complete() cannot be
  // used here: it would claim by itself. A stopped run without text is a normal answer, unlike one
  // that ended by itself without text.
  service.state.request_stop();
  EXPECT_EQ(json::write_compact(relay_complete_job(service.state, greedy())),
            R"j({"model":"tiny-medgemma-test.gguf","request_id":"complete-42","text":"","tokens_generated":0})j");
  release_busy(service.state);
  EXPECT_EQ(audit_snapshot(service.state).back().stop_reason, "user_stop");
}

TEST(Completion, AStopBeforeTheClaimDoesNotReachTheAnswer) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load());
  platform::ScopedClock clock([] { return at_ms(42); });
  service.state.request_stop();
  EXPECT_EQ(complete(service, greedy()),
            R"j({"model":"tiny-medgemma-test.gguf","request_id":"complete-42","text":" ok","tokens_generated":1})j");
}

TEST(Completion, AnImageWithoutVision) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load());
  InferenceRequest request = greedy();
  request.image_b64 = "iVBORw0KGgo=";
  EXPECT_EQ(complete(service, request),
            R"j({"error":"Image inference was requested, but the vision model did not pass startup warmup"})j");
  EXPECT_TRUE(audit_snapshot(service.state).empty());
}

TEST(Completion, AnImageWithVisionReadyButNoProjectorContext) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load());
  (void)service.state.vision_ready.exchange(true);  // without the context loading sets with it
  InferenceRequest request = greedy();
  request.image_b64 = "iVBORw0KGgo=";
  EXPECT_EQ(complete(service, request), R"j({"error":"Vision context not loaded","text":""})j");
}

TEST(Completion, BudgetErrorWithTheCutOutputReserve) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load());
  // 9 tokens of turn prompt around the text; the output reserve is the cut 512.
  std::string text;
  // With the 9 turn tokens this makes 3585 prompt tokens. Adding 512 for output gives 4097, one
  // more than the context of 4096 holds.
  for (int i = 0; i < 3576; ++i) text += " ok";
  InferenceRequest request = greedy(2048);
  request.prompt = text;
  EXPECT_EQ(complete(service, request),
            R"j({"error":"Request needs 3585 prompt tokens plus 512 output tokens, but this profile has a 4096-token context"})j");
  EXPECT_TRUE(audit_snapshot(service.state).empty());
  // Takes off one " ok", three characters and one token. 3584 + 512 is exactly 4096, which still
  // fits.
  request.prompt.resize(request.prompt.size() - 3);
  platform::ScopedClock clock([] { return at_ms(7); });
  EXPECT_EQ(complete(service, request),
            R"j({"model":"tiny-medgemma-test.gguf","request_id":"complete-7","text":" ok","tokens_generated":1})j");
}

TEST(Completion, TheWorkerDyingWhileTheJobWaitsIsAnError) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Occupies the worker until release is set, then kills it by throwing, so that the relay's job
  // is caught waiting in the queue.
  ASSERT_EQ(send_job(service.state, make_job([released](llama_context*) {
              released.wait();
              throw std::runtime_error("the job failed");
            })),
            JobSend::sent);
  std::string answer;
  std::atomic<bool> relaying{false};
  // The relay needs a thread of its own because it blocks until the worker replies, and this
  // thread has to release the worker meanwhile. The answer is read after the join, so the two
  // never touch it at once.
  std::thread relay([&] {
    relaying = true;
    answer = complete(service, greedy());
  });
  ASSERT_TRUE(testing::wait_until([&] { return relaying.load(); }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the relay's job is queued by now
  release.set_value();
  relay.join();
  EXPECT_EQ(answer, R"j({"error":"inference worker response failed: receiving on a closed channel"})j");

  // Now the worker is gone before the job is sent, so the error is a different one from that of a
  // job lost in the queue. The claim inside complete() also shows that the failed call gave busy
  // back.
  EXPECT_EQ(complete(service, greedy()), R"j({"error":"inference worker stopped"})j");
}

}  // namespace
}  // namespace kivo::inference
