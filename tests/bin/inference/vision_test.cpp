// Image answers through the real projector library, on the tiny scripted model with its tiny
// projector and a 28 x 28 PNG the test writes itself.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "bin/inference/admission.hpp"
#include "bin/inference/audit.hpp"
#include "bin/inference/completion.hpp"
#include "bin/support/tiny_png.hpp"
#include "json/json_write.hpp"
#include "platform/clock.hpp"
#include "tiny_service.hpp"

namespace kivo::inference {
namespace {

using test::TinyService;
using Script = testing::TinyModelScript;

// "\n" -> hello -> world -> hello ...: an answer that only a limit or a stop ends.
const Script kEndless{{{"\n", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "▁hello"}}};

// Carries the data URL prefix, so runs using it also pass through the prefix removal.
std::string png_data_url() { return "data:image/png;base64," + testing::base64(testing::tiny_png()); }

// The tiny PNG with its header saying 20000 x 20000 grey pixels (big-endian width and height
// at bytes 16 to 23, the colour type at byte 25; the decoder does not check the header's
// checksum): 400 million pixels in 200 bytes, a size the decoder itself would allocate.
std::string oversized_png_b64() {
  std::string png = testing::tiny_png();
  // The explicit length 8 is needed because the text begins with a zero byte: read as a C string
  // it would be empty, and the replace would delete eight header bytes. 0x4e20 is 20000.
  png.replace(16, 8, std::string("\x00\x00\x4e\x20\x00\x00\x4e\x20", 8));
  png[25] = '\0';
  return testing::base64(png);
}

// image_b64 is set even when the text given is empty, so a text request has to reset it
// afterwards. Temperature 0 keeps the draws repeatable, which the tests rely on when they compare
// exact pieces.
InferenceRequest image_request(std::string image_b64, std::uint32_t max_tokens = 2048) {
  InferenceRequest request;
  request.prompt = "Hi";
  request.max_tokens = max_tokens;
  request.temperature = 0.0f;
  request.image_b64 = std::move(image_b64);
  return request;
}

struct Outcome {
  std::vector<std::string> events;
  std::vector<AuditRecord> audit;
};

// Runs one streamed request to its end. Submission can be refused with a number, which goes into
// the failure message. The check is an EXPECT with a return after it because a gtest ASSERT cannot
// be used in a function that returns a value.
Outcome stream(TinyService& service, InferenceRequest request, const std::string& id = "img") {
  Result<Admitted, unsigned> admitted = submit_stream_job(service.state, std::move(request), id);
  EXPECT_TRUE(admitted) << (admitted ? 0u : admitted.error());
  if (!admitted) return {};
  Outcome run;
  // Drain before taking the snapshot: draining blocks until the stream has ended, while a snapshot
  // taken earlier could miss the run's record.
  run.events = test::drain(admitted->events);
  run.audit = audit_snapshot(service.state);
  return run;
}

// The completion path is driven by hand: the busy flag is claimed before relay_complete_job() and
// released after it. Streamed runs need no such pair here, and the tests find busy false once the
// stream is drained.
std::string complete(TinyService& service, InferenceRequest request) {
  EXPECT_TRUE(claim_busy(service.state));
  json::Value answer = relay_complete_job(service.state, std::move(request));
  release_busy(service.state);
  return json::write_compact(answer);
}

TEST(VisionLoading, TheProjectorBesideTheModelLoadsAndVisionIsReady) {
  test::load_runtime_backends();
  TinyService service;
  Status loaded = service.load_with_projector();
  ASSERT_TRUE(loaded) << loaded.error();
  const std::vector<std::string> lines = service.lines.lines();
  // Stops the test before the indexed reads below. Their order shows that the projector is loaded
  // before the warm-up begins.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "[kivo-inference] Loading vision mmproj: " + (service.folder / test::kTinyProjectorName).string());
  EXPECT_EQ(lines[3], "[kivo-inference] Vision loaded (supports_vision=true)");
  EXPECT_EQ(lines[4], "[kivo-inference] Warming up model...");
  EXPECT_TRUE(service.state.vision_ready.load());
  EXPECT_TRUE(service.state.vision_context_loaded());
  EXPECT_TRUE(service.state.worker_ready.load());
}

// Follows one image request through its events, its audit record and its log lines, using the
// default script, which says one piece and then ends the sequence.
TEST(VisionStreaming, APngDataUrlIsAnsweredThroughTheProjector) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load_with_projector());
  const std::string png = testing::tiny_png();
  const std::string image_b64 = "data:image/png;base64," + testing::base64(png);
  const Outcome run = stream(service, image_request(image_b64));
  // The two spaces are not a slip: drain() writes one after the number, and the piece " ok" brings
  // its own.
  EXPECT_EQ(run.events, (std::vector<std::string>{"token 1  ok", "done"}));
  ASSERT_EQ(run.audit.size(), 1u);
  EXPECT_EQ(run.audit[0].request_id, "img");
  EXPECT_EQ(run.audit[0].model, "tiny-medgemma-test.gguf");
  // The draw that ends the sequence is not counted as a generated token.
  EXPECT_EQ(run.audit[0].generated_tokens, 1u);
  EXPECT_EQ(run.audit[0].stop_reason, "eos");

  const std::vector<std::string> lines = service.lines.lines_starting("[inference] REQ img");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "[inference] REQ img ROUTING: has_image=true vision_ready=true");
  EXPECT_EQ(lines[1], "[inference] REQ img \u2192 VISION PATH (image_size=0KB)");
  // The two sizes measure different things: the first is the decoded PNG, the second the request
  // text as received, data URL prefix included.
  EXPECT_EQ(lines[2], "[inference] REQ img VISION image decoded: " + std::to_string(png.size()) +
                          " bytes (b64 len=" + std::to_string(image_b64.size()) + ")");
  // The media marker goes in front of the user's "Hi" inside the user turn. The whole prompt is
  // shorter than 200 bytes, so the preview shows it uncut.
  EXPECT_EQ(lines[3],
            "[inference] REQ img VISION prompt (first 200): <start_of_turn>user\n<__media__>\nAnalyze the image above. "
            "Hi<end_of_turn>\n<start_of_turn>model\n");
  // The beginning of sequence, the text around the marker and the projector's 4 embeddings.
  EXPECT_EQ(lines[4], "[inference] REQ img VISION eval complete, n_cur=35");
  // Time and rate differ from run to run, so only their format is checked.
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(\[inference\] REQ img VISION DONE tokens=1 elapsed=\d+ms rate=\d+\.\dtok/s)")))
      << lines[5];
  // The image path keeps the text path's live counters out of it.
  EXPECT_EQ(service.state.generated_tokens.load(), 0u);
  EXPECT_FALSE(service.state.busy.load());
}

TEST(VisionStreaming, HowTheTokenLoopEnds) {
  struct Case {
    std::string name;
    Script script;
    std::uint32_t max_tokens;
    std::vector<std::string> events;
    std::uint32_t audited_tokens;
  };
  // What is sent and what is dropped differs by ending. The control piece "ok<|eot_id|>" is
  // dropped whole, its "ok" included. A new user turn is recognised only at "user", when
  // "<start_of_turn>" has already gone out, so that marker is both sent and counted. Rewritten
  // thought markers count as ordinary tokens. With no piece at all the run answers with an error,
  // yet it still leaves an audit record with 0 tokens.
  const Case cases[] = {
      {"end of sequence after one piece", {}, 2048, {"token 1  ok", "done"}, 1},
      {"the token limit", kEndless, 3, {"token 1  hello", "token 2  world", "token 3  hello", "done"}, 3},
      {"end of turn as the first draw: nothing was said",
       Script{{{"\n", "<end_of_turn>"}}},
       2048,
       {"error Vision model completed without producing a response"},
       0},
      {"a control piece after one piece",
       Script{{{"\n", "▁hello"}, {"▁hello", "ok<|eot_id|>"}}},
       2048,
       {"token 1  hello", "done"},
       1},
      {"the model writing the next user turn",
       Script{{{"\n", "▁hello"}, {"▁hello", "<start_of_turn>"}, {"<start_of_turn>", "user"}}},
       2048,
       {"token 1  hello", "token 2 <start_of_turn>", "done"},
       2},
      {"thought markers are rewritten",
       Script{{{"\n", "<unused94>"}, {"<unused94>", "▁yes"}, {"▁yes", "<unused95>"}}},
       2048,
       {"token 1 <thought>", "token 2  yes", "token 3 </thought>", "done"},
       3},
  };
  test::load_runtime_backends();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is part of the model file, so each case needs a service of its own.
    TinyService service;
    ASSERT_TRUE(service.load_with_projector(c.script));
    const Outcome run = stream(service, image_request(png_data_url(), c.max_tokens));
    EXPECT_EQ(run.events, c.events);
    // Every ending of the loop is recorded, and as "eos".
    ASSERT_EQ(run.audit.size(), 1u);
    EXPECT_EQ(run.audit[0].generated_tokens, c.audited_tokens);
    EXPECT_EQ(run.audit[0].stop_reason, "eos");
    // Without a first token there is no time to measure, so the field must be 0. Other rows are
    // left unchecked because their time varies.
    if (c.audited_tokens == 0) {
      EXPECT_EQ(run.audit[0].first_token_ms, 0u);
    }
    // The DONE line is written even for the row that ends in an error, since its token loop did
    // run.
    EXPECT_EQ(service.lines.lines_starting("[inference] REQ img VISION DONE tokens=").size(), 1u);
    EXPECT_FALSE(service.state.busy.load());
  }
}

TEST(VisionStreaming, AStopAfterThreePiecesSucceedsAndIsRecordedAsEos) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load_with_projector(kEndless));
  // The observer sees each event as it is sent and asks for the stop during the third piece. That
  // piece still arrives and no fourth follows. The script never ends by itself and the limit is
  // 2048, so only the stop can explain three tokens.
  ScopedSendObserver stop_at_three([&](const StreamEvent& event) {
    if (const auto* token = std::get_if<StreamToken>(&event); token && token->seq == 3) service.state.request_stop();
  });
  const Outcome run = stream(service, image_request(png_data_url()));
  EXPECT_EQ(run.events, (std::vector<std::string>{"token 1  hello", "token 2  world", "token 3  hello", "done"}));
  ASSERT_EQ(run.audit.size(), 1u);
  EXPECT_EQ(run.audit[0].generated_tokens, 3u);
  EXPECT_EQ(run.audit[0].stop_reason, "eos");
  EXPECT_EQ(service.lines.lines_starting("[inference] REQ img STOPPED"),
            (std::vector<std::string>{"[inference] REQ img STOPPED at token #3"}));
}

// These errors arise while the image is decoded or the prompt is split, before any token is drawn.
// Unlike the run without a piece above, they leave neither an audit record nor a DONE line.
TEST(VisionStreaming, FailuresBeforeTheTokenLoopLeaveNoRecord) {
  struct Case {
    std::string name;
    std::string image_b64;
    std::string prompt;
    std::string error_start;  // the error begins so (the whole text when `whole`)
    bool whole;
  };
  const Case cases[] = {
      {"not base64", "data:abc", "Hi", "Base64 decode error: Invalid symbol 58, offset 4.", true},
      {"base64 of something that is no image", "aGVsbG8gd29ybGQ=", "Hi", "Image decode failed: NullResult", true},
      {"an empty image", "data:image/png;base64,", "Hi", "Image decode failed: NullResult", true},
      {"an image that declares 20000 x 20000", oversized_png_b64(), "Hi", "Image decode failed: ImageTooLarge(20000x20000)",
       true},
      // The runtime takes the prompt zero-terminated; the marker part ends at byte 57.
      {"a NUL in the prompt", "", std::string("a\0b", 3),
       "Vision tokenize: CStringError(NulError(58, [60, 115, 116, 97, 114, 116, 95, 111, 102, 95, 116, 117, 114, 110, 62, "
       "117, 115, 101, 114, 10, 60, 95, 95, 109, 101, 100, 105, 97, 95, 95, 62, 10, 65, 110, 97, 108, 121, 122, 101, 32, "
       "116, 104, 101, 32, 105, 109, 97, 103, 101, 32, 97, 98, 111, 118, 101, 46, 32, 97, 0, 98, 60",
       false},
      // The library refuses a second marker for the one image while it splits the prompt.
      {"two media markers for one image", "", "<__media__>", "Vision tokenize: ImagePreprocessingError", true},
  };
  test::load_runtime_backends();
  // One service serves all the rows, so each failure must leave it fit for the next request, and
  // the audit list must still be empty after every row.
  TinyService service;
  ASSERT_TRUE(service.load_with_projector());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty field in a row means "use the good PNG", for rows whose fault lies in the prompt.
    // The empty image row therefore gives a data URL with nothing after the comma.
    InferenceRequest request = image_request(c.image_b64.empty() ? png_data_url() : c.image_b64);
    request.prompt = c.prompt;
    const Outcome run = stream(service, request, "bad");
    ASSERT_EQ(run.events.size(), 1u);
    const std::string expected = "error " + c.error_start;
    if (c.whole) {
      EXPECT_EQ(run.events[0], expected);
    } else {
      EXPECT_TRUE(run.events[0].starts_with(expected)) << run.events[0];
    }
    EXPECT_TRUE(audit_snapshot(service.state).empty());
  }
  EXPECT_TRUE(service.lines.lines_starting("[inference] REQ bad VISION DONE").empty());
  // The projector context is free again after every failure.
  EXPECT_EQ(stream(service, image_request(png_data_url())).events, (std::vector<std::string>{"token 1  ok", "done"}));
}

// A failure thrown while the projector context is locked used to leave the lock broken, so
// that every later image run failed; now it is answered with its own text and the next run
// goes through.
TEST(VisionStreaming, AFailureThrownInsideARunLeavesTheProjectorUsable) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load_with_projector());
  // Atomic because the observer may run on the worker's thread while the test reads the flag.
  std::atomic<bool> thrown{false};
  {
    ScopedSendObserver throw_once([&](const StreamEvent& event) {
      // The type is tested first so that another kind of event does not use up the one throw. The
      // error event that reports the failure then passes through the observer untouched.
      if (std::holds_alternative<StreamToken>(event) && !thrown.exchange(true)) {
        throw std::runtime_error("the piece could not be sent");
      }
    });
    const Outcome failed = stream(service, image_request(png_data_url()));
    // The piece itself is missing from the events: the observer threw before it reached the
    // receiver, and the text of the exception became the only event.
    EXPECT_EQ(failed.events, (std::vector<std::string>{"error the piece could not be sent"}));
  }
  EXPECT_TRUE(thrown.load());
  EXPECT_EQ(service.lines.lines_starting("[inference] REQ img VISION ERROR"),
            (std::vector<std::string>{"[inference] REQ img VISION ERROR: the piece could not be sent"}));
  // The exception must not end the worker or leave the service claimed, or the second run below
  // could not be admitted and answered.
  EXPECT_TRUE(service.state.worker_ready.load());
  EXPECT_FALSE(service.state.busy.load());

  // A second id keeps the log lines of the two runs apart.
  const Outcome again = stream(service, image_request(png_data_url()), "img2");
  EXPECT_EQ(again.events, (std::vector<std::string>{"token 1  ok", "done"}));
  EXPECT_TRUE(service.lines.lines_starting("[inference] REQ img2 VISION ERROR").empty());
}

TEST(VisionCompletion, TheAnswerDocumentCollectsThePieces) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load_with_projector(kEndless));
  // A completion has no id from its caller; it gets one from the clock in milliseconds. Fixing the
  // clock at 77 makes it "complete-77", which the audit and log checks below depend on.
  platform::ScopedClock clock([] { return platform::SystemTime(std::chrono::milliseconds(77)); });
  // The pieces are joined as they come, so the text keeps the leading space of its first piece.
  // The limit of 3 ends the otherwise endless script.
  EXPECT_EQ(complete(service, image_request(png_data_url(), 3)),
            R"j({"model":"tiny-medgemma-test.gguf","text":" hello world hello","tokens_generated":3,"vision":true})j");
  const std::vector<AuditRecord> audit = audit_snapshot(service.state);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].request_id, "complete-77");
  EXPECT_EQ(audit[0].stop_reason, "eos");
  EXPECT_EQ(service.lines.lines_starting("[inference] REQ complete-77 VISION eval complete"),
            (std::vector<std::string>{"[inference] REQ complete-77 VISION eval complete, n_cur=35"}));
}

// A failed image completion answers with both "error" and "text", and the text is present even
// when no piece was collected, as in both failures here.
TEST(VisionCompletion, FailuresKeepTheCollectedText) {
  test::load_runtime_backends();
  TinyService service;
  ASSERT_TRUE(service.load_with_projector(Script{{{"\n", "<end_of_turn>"}}}));
  EXPECT_EQ(complete(service, image_request(png_data_url())),
            R"j({"error":"Vision model completed without producing a response","text":""})j");
  EXPECT_EQ(complete(service, image_request("data:abc")),
            R"j({"error":"Base64 decode error: Invalid symbol 58, offset 4.","text":""})j");
  // A text request on the same service still takes the text path.
  InferenceRequest text = image_request("");
  // An empty image text would still count as an image, so the field is cleared altogether.
  text.image_b64.reset();
  // The same script draws the end of turn first here too, but the text path words its error
  // differently, names the stop reason and has no "text" field, which shows which path answered.
  EXPECT_EQ(complete(service, text),
            R"j({"error":"Model completed without producing a response (stop reason: control_token)"})j");
}

}  // namespace
}  // namespace kivo::inference
