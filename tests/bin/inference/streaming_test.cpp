/*
 * Runs whole requests through the inference service on a tiny model and checks what a client
 * receives, what the log lines and audit record say, and when the service is free again. A request
 * is submitted to the service state, the worker generates its answer, and the test drains the
 * event channel to its end before reading the audit ring. Scripted models fix which piece follows
 * which; the mixing model makes answers depend on the whole prompt. Tests that need a stop or
 * disconnect at an exact moment hold the worker behind a gate, submit, act, and then open the
 * gate.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>

#include "bin/inference/admission.hpp"
#include "bin/inference/audit.hpp"
#include "bin/inference/sampler.hpp"
#include "tiny_service.hpp"
#include "worker_gate.hpp"

namespace kivo::inference {
namespace {

using test::TinyService;
using Script = testing::TinyModelScript;

// Temperature 0 makes the draws repeatable, so answers can be compared word for word. The default
// limit of 2048 leaves room for the scripted endings to come first.
InferenceRequest greedy(std::string prompt = "Hi", std::uint32_t max_tokens = 2048) {
  InferenceRequest request;
  request.prompt = std::move(prompt);
  request.max_tokens = max_tokens;
  request.temperature = 0.0f;
  return request;
}

// What one run left behind. The audit member keeps its default values if the ring was empty, as
// after a prefill failure on a fresh service.
struct Outcome {
  std::vector<std::string> events;
  AuditRecord audit;
};

// One streamed request on a loaded service, to its end.
Outcome stream(TinyService& service, InferenceRequest request, const std::string& id = "r1") {
  // The result holds either the admission, with its event receiver and generation number, or an
  // error code. EXPECT does not leave the function, hence the separate return below before the
  // channel is touched.
  Result<Admitted, unsigned> admitted = submit_stream_job(service.state, std::move(request), id);
  EXPECT_TRUE(admitted) << (admitted ? 0u : admitted.error());
  if (!admitted) return {};
  Outcome run;
  run.events = test::drain(admitted->events);
  // Read only after drain has seen the stream end, when the run's record is already in the ring.
  // The newest record is last; if this run left none on a reused service, back() is the record of
  // an earlier run.
  const std::vector<AuditRecord> ring = audit_snapshot(service.state);
  if (!ring.empty()) run.audit = ring.back();
  return run;
}

TEST(Streaming, StopRulesOnScriptedAnswers) {
  struct Case {
    std::string name;
    Script script;
    std::vector<std::string> events;
    std::string stop_reason;
  };
  // A script is a list of pairs, a piece and the one that follows it. The turn prompt ends in a
  // line break, so the "\n" pair picks the first piece, and a piece without a pair is followed by
  // end of sequence. The ▁ mark stands for a blank, which is why "token 1  hello" has two. A piece
  // that triggers a stop is neither sent nor counted: in the two-piece user turn, <start_of_turn>
  // goes out as token 2 and only "user" is held back.
  const Case cases[] = {
      {"end of sequence after one piece", {}, {"token 1  ok", "done"}, "eos"},
      {"end of turn as its own piece",
       Script{{{"\n", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "<end_of_turn>"}}},
       {"token 1  hello", "token 2  world", "done"},
       "eos"},
      {"a piece of blank, end of turn and line break stops by the exact rule",
       Script{{{"\n", "▁hello"}, {"▁hello", "▁<end_of_turn>\n"}}},
       {"token 1  hello", "done"},
       "eos"},
      {"ok followed by end of turn in one piece stops and ok is not sent",
       Script{{{"\n", "▁hello"}, {"▁hello", "ok<end_of_turn>"}}},
       {"token 1  hello", "done"},
       "eos"},
      {"ok followed by eot_id in one piece", Script{{{"\n", "ok<|eot_id|>"}}}, {"error Model completed without producing a response (stop reason: eos)"}, "eos"},
      {"a blank and </s> stops", Script{{{"\n", "▁hello"}, {"▁hello", "▁</s>"}}}, {"token 1  hello", "done"}, "eos"},
      {"</s> followed by x is sent", Script{{{"\n", "▁</s>x"}}}, {"token 1  </s>x", "done"}, "eos"},
      {"the user's turn written in two pieces",
       Script{{{"\n", "▁hello"}, {"▁hello", "<start_of_turn>"}, {"<start_of_turn>", "user"}}},
       {"token 1  hello", "token 2 <start_of_turn>", "done"},
       "turn_boundary"},
      {"the model's own turn marker goes on",
       Script{{{"\n", "<start_of_turn>"}, {"<start_of_turn>", "model"}}},
       {"token 1 <start_of_turn>", "token 2 model", "done"},
       "eos"},
      {"thought markers arrive rewritten",
       Script{{{"\n", "<unused94>"}, {"<unused94>", "▁hello"}, {"▁hello", "<unused95>"}, {"<unused95>", "▁ok"}}},
       {"token 1 <thought>", "token 2  hello", "token 3 </thought>", "token 4  ok", "done"},
       "eos"},
      {"a character over two byte tokens arrives whole in the second piece",
       Script{{{"\n", "<0xC3>"}, {"<0xC3>", "<0xA9>"}}},
       {"token 1 ", "token 2 \xC3\xA9", "done"},
       "eos"},
      {"an invalid byte arrives as the replacement character", Script{{{"\n", "<0xFF>"}}},
       {"token 1 \xEF\xBF\xBD", "done"}, "eos"},
      {"an end of turn before any piece is an empty answer", Script{{{"\n", "<end_of_turn>"}}},
       {"error Model completed without producing a response (stop reason: eos)"}, "eos"},
  };
  test::load_runtime_backends();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script belongs to the loaded model, so each case loads its own service. That also starts
    // the counters and the audit ring empty.
    TinyService service;
    Status loaded = service.load(c.script);
    ASSERT_TRUE(loaded) << loaded.error();
    const Outcome run = stream(service, greedy());
    EXPECT_EQ(run.events, c.events);
    EXPECT_EQ(run.audit.stop_reason, c.stop_reason);
    // Counts the expected token events; done and error lines do not count, so an empty answer
    // gives 0. The audit record and the live counter must both agree with what the client was
    // sent.
    const auto emitted = static_cast<std::uint32_t>(std::count_if(
        c.events.begin(), c.events.end(), [](const std::string& e) { return e.starts_with("token "); }));
    EXPECT_EQ(run.audit.generated_tokens, emitted);
    EXPECT_EQ(service.state.generated_tokens.load(), emitted);
    EXPECT_EQ(service.state.first_token_ms.load(), run.audit.first_token_ms);
    EXPECT_FALSE(service.state.busy.load());
  }
}

TEST(Streaming, LinesAndAuditOfOneRun) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load(Script{{{"\n", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "<eos>"}}}));
  // Asks for 5000 tokens to show the cap: the START line below reports max_tokens=2048.
  const Outcome run = stream(service, greedy("Hi", 5000), "req-7");
  EXPECT_EQ(run.events, (std::vector<std::string>{"token 1  hello", "token 2  world", "done"}));

  const std::vector<std::string> lines = service.lines.lines_starting("[inference] REQ req-7");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[inference] REQ req-7 ROUTING: has_image=false vision_ready=false");
  EXPECT_EQ(lines[1], "[inference] REQ req-7 START model=tiny-medgemma-test.gguf max_tokens=2048");
  // Times vary from run to run, so only the shape of this line and the next is checked. The
  // end-of-sequence token is not counted, hence tokens=2.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[inference\] REQ req-7 FIRST_TOKEN \d+ms)"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\[inference\] REQ req-7 DONE tokens=2 elapsed=\d+ms rate=\d+\.\dtok/s)")))
      << lines[3];

  EXPECT_EQ(run.audit.request_id, "req-7");
  EXPECT_EQ(run.audit.model, "tiny-medgemma-test.gguf");
  EXPECT_EQ(run.audit.generated_tokens, 2u);
  EXPECT_EQ(run.audit.stop_reason, "eos");
  EXPECT_LE(run.audit.first_token_ms, run.audit.elapsed_ms);
  // Recomputed from the recorded time with the same function, so the comparison is exact whatever
  // the run took.
  EXPECT_EQ(run.audit.tokens_per_sec, tokens_per_second(2, run.audit.elapsed_ms));
}

TEST(Streaming, TokenLimits) {
  test::load_runtime_backends();
  TinyService service;
  // Hello and world follow each other without end, so in this test only the token limit can finish
  // an answer.
  ASSERT_TRUE(service.load(Script{{{"\n", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "▁hello"}}}));

  // With a limit of 0 the answer is empty, which the client sees as an error, not as done. Unlike
  // a prefill failure, the run still leaves an audit record, with a first-token time of 0.
  const Outcome none = stream(service, greedy("Hi", 0));
  EXPECT_EQ(none.events,
            (std::vector<std::string>{"error Model completed without producing a response (stop reason: token_limit)"}));
  EXPECT_EQ(none.audit.stop_reason, "token_limit");
  EXPECT_EQ(none.audit.generated_tokens, 0u);
  EXPECT_EQ(none.audit.first_token_ms, 0u);
  EXPECT_EQ(service.lines.lines_starting("[inference] REQ r1 ERROR: "),
            (std::vector<std::string>{
                "[inference] REQ r1 ERROR: Model completed without producing a response (stop reason: token_limit)"}));

  const Outcome three = stream(service, greedy("Hi", 3), "r2");
  EXPECT_EQ(three.events, (std::vector<std::string>{"token 1  hello", "token 2  world", "token 3  hello", "done"}));
  EXPECT_EQ(three.audit.stop_reason, "token_limit");
}

// The highest position of sequence 0 in the worker's context, read on the worker.
llama_pos worker_position_max(TinyService& service) {
  // The job refers to this local promise, and get() below keeps the frame waiting until the worker
  // has set the value. The queue is first in, first out, so the position is read after the jobs
  // sent before it.
  std::promise<llama_pos> answer;
  std::future<llama_pos> answered = answer.get_future();
  EXPECT_EQ(send_job(service.state, make_job([&answer](llama_context* context) {
              answer.set_value(llama_memory_seq_pos_max(llama_get_memory(context), 0));
            })),
            JobSend::sent);
  return answered.get();
}

TEST(Streaming, TheLastPieceOfTheLimitIsNotDecoded) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load(Script{{{"\n", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "<eos>"}}}));
  const std::vector<std::string> answer{"token 1  hello", "token 2  world", "done"};

  // Ended by end-of-sequence: both pieces were decoded, the second to draw the end from.
  EXPECT_EQ(stream(service, greedy("Hi", 16)).events, answer);
  // For a prompt of P tokens at positions 0 to P-1, the two decoded pieces take P and P+1, so this
  // is P+1.
  const llama_pos after_both = worker_position_max(service);

  // Ended by the limit of 2: the same pieces, the second never decoded.
  const Outcome limited = stream(service, greedy("Hi", 2), "r2");
  EXPECT_EQ(limited.events, answer);
  EXPECT_EQ(limited.audit.stop_reason, "token_limit");
  // Only the first piece was decoded this time, so the highest position is P, one less than
  // before. Decoding the last piece would be wasted work, since nothing is drawn after it.
  EXPECT_EQ(worker_position_max(service), after_both - 1);

  // The next turn still answers from what the context holds.
  EXPECT_EQ(stream(service, greedy("Hi", 16), "r3").events, answer);
}

TEST(Streaming, ARepetitionLoopStopsAtTheFortyEighthPiece) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load(Script{{{"\n", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "▁hello"}}}));
  const Outcome run = stream(service, greedy());
  // 48 pieces plus done. The two-word cycle already satisfies the 40-word rule at piece 40, yet
  // the run goes on to 48, so the rule is not acted on at every piece. The 48th piece is still
  // sent and counted before the stop.
  ASSERT_EQ(run.events.size(), 49u);
  EXPECT_EQ(run.events[47], "token 48  world");
  EXPECT_EQ(run.events[48], "done");
  EXPECT_EQ(run.audit.stop_reason, "repetition");
  EXPECT_EQ(run.audit.generated_tokens, 48u);
  EXPECT_EQ(service.lines.lines_starting("[inference] REQ r1 REPETITION"),
            (std::vector<std::string>{"[inference] REQ r1 REPETITION STOP at token #48"}));
}

TEST(Streaming, AnOpenThoughtIsNeverCaughtAsRepetition) {
  test::load_runtime_backends();
  TinyService service;
  // The opening marker is never closed, so the loop behind it must run on to the limit. This needs
  // the check to see the rewritten <thought>, because the raw <unused94> is not a thought tag and
  // the loop would be caught.
  ASSERT_TRUE(service.load(
      Script{{{"\n", "<unused94>"}, {"<unused94>", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "▁hello"}}}));
  // 80 is well past the 48 pieces at which the same loop is stopped outside a thought. The 81
  // events are 80 pieces and done.
  const Outcome run = stream(service, greedy("Hi", 80));
  ASSERT_EQ(run.events.size(), 81u);
  EXPECT_EQ(run.events[0], "token 1 <thought>");
  EXPECT_EQ(run.audit.stop_reason, "token_limit");
}

TEST(Streaming, BudgetErrorNamesTheNumbers) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load());
  // The turn prompt around the text is 9 tokens: <bos> <start_of_turn> user \n ... <end_of_turn>
  // \n <start_of_turn> model \n; every " ok" is one more.
  std::string text;
  // Gives 9 + 2040 = 2049 prompt tokens. With 2048 for the output that makes 4097, one more than
  // the context holds.
  for (int i = 0; i < 2040; ++i) text += " ok";
  const Outcome over = stream(service, greedy(text, 2048));
  EXPECT_EQ(over.events, (std::vector<std::string>{"error Request needs 2049 prompt tokens plus 2048 output tokens, "
                                                   "but this profile has a 4096-token context"}));
  // Prefill failures leave no summary line and no audit record.
  EXPECT_TRUE(audit_snapshot(service.state).empty());
  EXPECT_TRUE(service.lines.lines_starting("[inference] REQ r1 DONE").empty());
  EXPECT_FALSE(service.state.busy.load());

  // Removes one " ok", three bytes and one token. Now 2048 + 2048 = 4096 fills the context exactly
  // and is accepted, so the bound is inclusive.
  text.resize(text.size() - 3);
  const Outcome fits = stream(service, greedy(text, 2048), "r2");
  EXPECT_EQ(fits.events, (std::vector<std::string>{"token 1  ok", "done"}));
}

TEST(Streaming, APromptWithANulByteFailsToTokenize) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load());
  // The explicit length of 4 keeps the NUL and the c; built from the bare literal, the string
  // would end at "ab". The reported position counts from the start of the whole turn prompt: 20
  // bytes of turn opening plus 2 for "ab" gives 22.
  const Outcome run = stream(service, greedy(std::string("ab\0c", 4)));
  // "<start_of_turn>user\n" is 20 bytes.
  EXPECT_EQ(run.events, (std::vector<std::string>{"error Tokenize err: nul byte found in provided data at position: 22"}));
  EXPECT_EQ(service.lines.lines_starting("[inference] REQ r1 ERROR"),
            (std::vector<std::string>{
                "[inference] REQ r1 ERROR: Tokenize err: nul byte found in provided data at position: 22"}));
}

TEST(Streaming, AnImageWithoutVisionIsRejected) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load());
  InferenceRequest request = greedy();
  // Having an image depends on the optional being set, not on its length, so the ROUTING line must
  // say has_image=true.
  request.image_b64 = "";  // an empty text is an image too
  const Outcome run = stream(service, request, "img");
  EXPECT_EQ(run.events, (std::vector<std::string>{
                            "error Image inference was requested, but the vision model did not pass startup warmup"}));
  EXPECT_EQ(service.lines.lines_starting("[inference] REQ img"),
            (std::vector<std::string>{"[inference] REQ img ROUTING: has_image=true vision_ready=false",
                                      "[inference] REQ img IMAGE REJECTED: vision is not ready"}));
  EXPECT_TRUE(audit_snapshot(service.state).empty());
  EXPECT_FALSE(service.state.busy.load());
}

TEST(Streaming, AnImageWithVisionReadyButNoProjectorContext) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load());
  (void)service.state.vision_ready.exchange(true);  // without the context loading sets with it
  InferenceRequest request = greedy();
  // Base64 turns 4 characters into 3 bytes, so 2048 characters decode to 1536 bytes, and the log
  // rounds the text itself to 2KB. Decoding comes before the context check, which is why the
  // decoded line appears ahead of the error.
  request.image_b64 = std::string(2048, 'A');
  const Outcome run = stream(service, request, "img");
  EXPECT_EQ(run.events, (std::vector<std::string>{"error Vision context not loaded"}));
  EXPECT_EQ(service.lines.lines_starting("[inference] REQ img"),
            (std::vector<std::string>{"[inference] REQ img ROUTING: has_image=true vision_ready=true",
                                      "[inference] REQ img \u2192 VISION PATH (image_size=2KB)",
                                      "[inference] REQ img VISION image decoded: 1536 bytes (b64 len=2048)",
                                      "[inference] REQ img VISION ERROR: Vision context not loaded"}));
  EXPECT_FALSE(service.state.busy.load());
}

TEST(Streaming, AStopBeforeTheFirstDrawEndsWithDoneAndNoPieces) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load());
  // Occupies the worker so that the request submitted next stays queued. Without it, the answer
  // could be finished before the stop is made.
  test::WorkerGate gate(service.state);
  ASSERT_TRUE(gate.sent());
  Result<Admitted, unsigned> admitted = submit_stream_job(service.state, greedy(), "r1");
  ASSERT_TRUE(admitted);
  // Has to come after the submission: admission starts a new generation with a clear stop, so an
  // earlier request would have no effect.
  service.state.request_stop();
  gate.open();
  // An empty answer is an error when it ends by limit or end of sequence, but a requested stop
  // ends with a plain done.
  EXPECT_EQ(test::drain(admitted->events), (std::vector<std::string>{"done"}));
  EXPECT_EQ(audit_snapshot(service.state).back().stop_reason, "requested");
  EXPECT_EQ(service.lines.lines_starting("[inference] REQ r1 STOPPED"),
            (std::vector<std::string>{"[inference] REQ r1 STOPPED at token #0"}));
}

TEST(Streaming, ALateStopDoesNotEmptyTheNextAnswer) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load());
  Result<Admitted, unsigned> first = submit_stream_job(service.state, greedy(), "r1");
  ASSERT_TRUE(first);
  EXPECT_EQ(test::drain(first->events), (std::vector<std::string>{"token 1  ok", "done"}));

  // The first client's socket fails only now, and a stop arrives with nothing running.
  service.state.stop_generation(first->generation);
  // Nothing holds the busy flag here, so this stop must not be carried over to the next admission.
  service.state.request_stop();

  test::WorkerGate gate(service.state);
  Result<Admitted, unsigned> second = submit_stream_job(service.state, greedy(), "r2");
  ASSERT_TRUE(second);
  EXPECT_NE(second->generation, first->generation);
  // This time the second request is already admitted and waiting at the gate. The old number does
  // not match its generation, so the answer must arrive in full and end with eos.
  service.state.stop_generation(first->generation);  // and once more while the second waits
  gate.open();
  EXPECT_EQ(test::drain(second->events), (std::vector<std::string>{"token 1  ok", "done"}));
  EXPECT_EQ(audit_snapshot(service.state).back().stop_reason, "eos");
}

TEST(Streaming, StoppingTheRunningGenerationByItsNumber) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load());
  test::WorkerGate gate(service.state);
  Result<Admitted, unsigned> admitted = submit_stream_job(service.state, greedy(), "r1");
  ASSERT_TRUE(admitted);
  // Stops by the number handed out at admission, the way a connection handler ends its own run.
  // With a matching number the outcome is the same as for request_stop().
  service.state.stop_generation(admitted->generation);
  gate.open();
  EXPECT_EQ(test::drain(admitted->events), (std::vector<std::string>{"done"}));
  EXPECT_EQ(audit_snapshot(service.state).back().stop_reason, "requested");
}

TEST(Streaming, BusyIsFreeWhenTheFinalEventIsSent) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load(Script{{{"\n", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "<eos>"}}}));
  std::mutex mutex;
  std::vector<std::string> seen;  // each event with busy as it was at its send
  // Called for each event as it is sent, so busy is sampled at that moment and not when the client
  // reads. The mutex guards the list because sends happen on the worker while the test thread
  // reads it below. Being declared after the mutex and the list, the observer is destroyed before
  // them.
  ScopedSendObserver observer([&](const StreamEvent& event) {
    std::lock_guard lock(mutex);
    const std::string kind = std::holds_alternative<StreamToken>(event)   ? "token"
                             : std::holds_alternative<StreamDone>(event) ? "done"
                                                                         : "error";
    seen.push_back(kind + (service.state.busy.load() ? " busy" : " free"));
  });
  // Covers both final events: 2048 gives two tokens and done, while 0 gives the empty-answer
  // error. In both cases busy must be released before the event goes out.
  for (std::uint32_t max_tokens : {2048u, 0u}) {
    Result<Admitted, unsigned> admitted = submit_stream_job(service.state, greedy("Hi", max_tokens), "r");
    ASSERT_TRUE(admitted);
    (void)test::drain(admitted->events);
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"token busy", "token busy", "done free", "error free"}));
}

TEST(Streaming, TheNextRequestSentOnDoneIsAdmitted) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load(Script{{{"\n", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "<eos>"}}}));
  // Repeated because the order of releasing busy and sending done is a matter of timing between
  // two threads; one round could pass by luck.
  for (int round = 0; round < 5; ++round) {
    Result<Admitted, unsigned> admitted = submit_stream_job(service.state, greedy(), "r" + std::to_string(round));
    // The streamed message is evaluated only if the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(admitted) << "round " << round << ": " << admitted.error();
    while (std::optional<StreamEvent> event = admitted->events.next_blocking()) {
      // Leaves at done without waiting for the stream to end, since waiting would hide a busy flag
      // that is released too late.
      if (std::holds_alternative<StreamDone>(*event)) break;
    }
    // At once, as a client does the moment it reads the final event.
    EXPECT_FALSE(service.state.busy.load()) << "round " << round;
  }
  Result<Admitted, unsigned> last = submit_stream_job(service.state, greedy(), "last");
  ASSERT_TRUE(last);
  EXPECT_EQ(test::drain(last->events), (std::vector<std::string>{"token 1  hello", "token 2  world", "done"}));
}

TEST(Streaming, AClientThatWentAwayStopsTheRunAtTheNextPiece) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load(Script{{{"\n", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "▁hello"}}}));
  test::WorkerGate gate(service.state);
  Result<Admitted, unsigned> admitted = submit_stream_job(service.state, greedy(), "gone");
  ASSERT_TRUE(admitted);
  // Closed while the worker is still held, so even the first piece finds no receiver.
  admitted->events.close();
  gate.open();
  // With the receiver closed there is no stream to drain, so the test waits for the audit record
  // instead, for at most 20 seconds.
  ASSERT_TRUE(testing::wait_until([&] { return !audit_snapshot(service.state).empty(); }, std::chrono::seconds(20)));
  const AuditRecord record = audit_snapshot(service.state).back();
  EXPECT_EQ(record.stop_reason, "client_disconnected");
  // The piece is counted although its send failed; the failed send is what ends the run.
  EXPECT_EQ(record.generated_tokens, 1u);
  // Waited for separately, because the audit record may become visible before busy is released.
  EXPECT_TRUE(testing::wait_until([&] { return !service.state.busy.load(); }, std::chrono::seconds(20)));
}

// The answers of a conversation on the mixing model, turn by turn, each prompt holding the
// last one and its answer; on one service (the context keeps what the turns share) or each
// turn on a fresh one (a cleared context).
std::vector<std::vector<std::string>> conversation(bool one_service) {
  struct Turn {
    std::string system;
    std::string user;
  };
  // The first three turns share a system text, so each prompt extends the one before it. The
  // fourth changes the system text, so the kept context differs from the new prompt near its start
  // and little of it can be reused.
  const Turn turns[] = {
      {"You are brief.", "Assess the scene airway breathing circulation"},
      {"You are brief.", "history escalation"},
      {"You are brief.", "reassessment"},
      {"Another system text.", "observations"},
  };
  test::load_runtime_backends();
  std::vector<std::vector<std::string>> answers;
  // Optional, so that a model is loaded here only when the turns are to share one service.
  std::optional<TinyService> shared;
  if (one_service) {
    shared.emplace();
    Status loaded = shared->load(Script{{}, true});
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
  }
  std::string history;
  for (const Turn& turn : turns) {
    std::optional<TinyService> fresh;
    TinyService* service = &*shared;
    if (!one_service) {
      fresh.emplace();
      EXPECT_TRUE(fresh->load(Script{{}, true}));
      service = &*fresh;
    }
    InferenceRequest request = greedy(history + turn.user, 24);
    request.system = turn.system;
    const Outcome run = stream(*service, request);
    answers.push_back(run.events);
    std::string answer;
    for (const std::string& event : run.events) {
      // Recovers the piece from "token N text". Searching from position 6 finds the blank behind
      // the number, however many digits it has: "token 12  yes" gives " yes", with the piece's own
      // leading blank kept.
      if (event.rfind("token ", 0) == 0) answer += event.substr(event.find(' ', 6) + 1);
    }
    // The service wraps a prompt as one user turn, so the history must close that turn, add the
    // model's answer and open the next user turn. The next user text then lands inside a
    // well-formed turn, and the new prompt starts with the same text as the last.
    history += turn.user + "<end_of_turn>\n<start_of_turn>model\n" + answer + "<end_of_turn>\n<start_of_turn>user\n";
  }
  return answers;
}

TEST(Streaming, ATurnAfterTheCachedConversationAnswersAsAClearedContextDoes) {
  const auto kept = conversation(true);
  const auto cleared = conversation(false);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept, cleared);
  // The answers depend on the whole prompt (else the check above would prove nothing).
  EXPECT_NE(cleared[1], cleared[2]);
  // Two identical errors would also compare equal, so each answer must be shown to end with done.
  for (const auto& answer : cleared) {
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.back(), "done");
  }
}


// Answers on the mixing model, greedy and at temperatures with a fixed seed, as the runtime's
// own sampling call drew them: how the service samples may change, what it draws may not.
TEST(Streaming, SampledAnswersOnTheMixingModel) {
  struct Case {
    std::string name;
    float temperature;
    std::uint32_t seed;
    std::string prompt;
    std::vector<std::string> events;
  };
  // The expected pieces are literal, so a change in how probabilities are computed or how random
  // numbers are consumed shows up here. Each list has 16 pieces, the limit set below, and done.
  // The 0.01 row must still behave as greedy.
  const Case cases[] = {
      {"greedy",
       0.0f,
       1,
       "Assess the scene airway breathing circulation",
       {"token 1  airwa", "token 2  disabil", "token 3  hazar", "token 4  observat", "token 5  histo", "token 6  c",
        "token 7  observat", "token 8  observat", "token 9  immediate", "token 10  yes", "token 11  clea",
        "token 12  esca", "token 13  observat", "token 14  </s>x", "token 15  circulation", "token 16  disa", "done"}},
      {"greedy at the highest greedy temperature",
       0.01f,
       1,
       "history escalation",
       {"token 1  Asse", "token 2  histor", "token 3  disability,", "token 4  he", "token 5  scen", "token 6  di",
        "token 7  escalatio", "token 8  observati", "token 9  Assess", "token 10  briefl", "token 11  disa",
        "token 12  </s>x", "token 13  </s>x", "token 14  re", "token 15  briefl", "token 16  circ", "done"}},
      {"temperature 0.7",
       0.7f,
       1234,
       "Assess the scene airway breathing circulation",
       {"token 1  immedi", "token 2  reassessment", "token 3  briefl", "token 4  Ans", "token 5  clear",
        "token 6  esca", "token 7  exposur", "token 8  bre", "token 9  disa", "token 10  rea", "token 11  briefl",
        "token 12  escalati", "token 13 <think>", "token 14  the", "token 15  observati", "token 16  ex", "done"}},
      {"temperature 1.3 another seed",
       1.3f,
       99,
       "Assess the scene airway breathing circulation",
       {"token 1  immediat", "token 2  es", "token 3  clearly", "token 4  airwa", "token 5  circulati",
        "token 6  Ans", "token 7  observat", "token 8  observat", "token 9  i", "token 10 Ass", "token 11  obse",
        "token 12  Y", "token 13  observati", "token 14  an", "token 15  sc", "token 16  reas", "done"}},
      {"temperature 2.0",
       2.0f,
       7,
       "reassessment",
       {"token 1  disa", "token 2  A", "token 3  </s>x", "token 4  s", "token 5  A", "token 6  observ", "token 7  Y",
        "token 8 <think>", "token 9 <think>", "token 10  his", "token 11  disa", "token 12  bre",
        "token 13  reassessme", "token 14  imme", "token 15  disa", "token 16  imm", "done"}},
  };
  test::load_runtime_backends();
  for (const Case& c : cases) {
    // A fresh service for each case keeps one answer's cached context from taking part in the
    // next.
    TinyService service;
    ASSERT_TRUE(service.load(Script{{}, true}));
    // Set before the request is submitted and kept in scope until its answer is drained, so every
    // draw of the run uses this seed.
    ScopedSamplerSeed seed(c.seed);
    InferenceRequest request = greedy(c.prompt, 16);
    request.temperature = c.temperature;
    EXPECT_EQ(stream(service, request).events, c.events) << c.name;
  }
}

}  // namespace
}  // namespace kivo::inference
