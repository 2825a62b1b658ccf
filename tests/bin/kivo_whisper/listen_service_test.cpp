// The speech-to-text API as the listener serves it, called in the test's process: the query,
// the answers and their statuses, the silence gate, the parameters /listen hands the library,
// and requests that run side by side.
#include "bin/kivo_whisper/listen_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "bin/kivo_whisper/whisper_lines.hpp"
#include "bin/kivo_whisper/whisper_model.hpp"
#include "json/json_write.hpp"
#include "platform/clock.hpp"
#include "platform/threads.hpp"
#include "storage/service_token.hpp"
#include "whisper_test_support.hpp"

namespace kivo::whisper {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// The value is compared as a whole word: letter case does not matter, but a space on either side,
// a leading zero or an extra letter makes it false, so "01" and "1 " both mean not fast.
TEST(FastFlag, OnlyOneOrTrueInAnyCase) {
  struct Case {
    const char* value;
    bool fast;
  };
  const Case cases[] = {{"1", true},      {"true", true},   {"TRUE", true},  {"tRuE", true},  {"yes", false},
                        {"0", false},     {"", false},      {" true", false}, {"true ", false}, {"01", false},
                        {"truee", false}, {"on", false},    {"t", false},    {"1 ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(fast_flag(c.value), c.fast);
  }
}

// An absent key leaves its default, "auto" or not fast, while a key without a value gives the
// empty string. Key names are matched in exact case, so "Lang" and "FAST" count as other keys.
TEST(ReadListenParams, TheTwoKeysDecodedOthersIgnored) {
  struct Case {
    const char* query;
    ListenParams params;
  };
  // Values are form-decoded: "%20" and "+" both become a space, which is kept, and the byte FF,
  // which is not UTF-8, becomes the three bytes of U+FFFD. Of a key sent twice the later value
  // wins, so "fast=1&fast=0" ends as false.
  const Case cases[] = {
      {"", {"auto", false}},
      {"lang=de", {"de", false}},
      {"lang=", {"", false}},
      {"lang", {"", false}},
      {"lang=%20en%20", {" en ", false}},
      {"lang=+en+", {" en ", false}},
      {"lang=%00", {std::string("\0", 1), false}},
      {"lang=%FF", {"\xef\xbf\xbd", false}},
      {"lang=en&lang=fr", {"fr", false}},
      {"fast=TRUE", {"auto", true}},
      {"fast=1&lang=sw", {"sw", true}},
      {"fast=yes", {"auto", false}},
      {"fast=1&fast=0", {"auto", false}},
      {"Lang=de&FAST=1&other=x", {"auto", false}},
      {"fast=%74rue", {"auto", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(read_listen_params(c.query), c.params);
  }
}

TEST(ListenResponseValue, SortedKeysAndTheFloatWidened) {
  struct Case {
    ListenResponse response;
    const char* json;
  };
  // The float is widened to a double before it is printed, so 1.1f shows as 1.100000023841858.
  // JSON has no number for infinity, hence the null. The language of one NUL is built with an
  // explicit length, because a plain literal would end at that byte and give an empty string.
  const Case cases[] = {
      {{"", "en", 2.0f}, R"({"duration_seconds":2.0,"language":"en","text":""})"},
      {{"Hallo", "de", 0.5f}, R"({"duration_seconds":0.5,"language":"de","text":"Hallo"})"},
      {{"", "auto", 1.1f}, R"({"duration_seconds":1.100000023841858,"language":"auto","text":""})"},
      {{"\"q\"", std::string("\0", 1), 0.0f}, R"({"duration_seconds":0.0,"language":"\u0000","text":"\"q\""})"},
      {{"", "en", std::numeric_limits<float>::infinity()}, R"({"duration_seconds":null,"language":"en","text":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json::write_compact(listen_response_value(c.response)), c.json);
  }
}

// The service's whole handler over a models folder and a data folder of the test's own, with
// the model slot and the token cell emptied for the case.
class ListenApi : public ::testing::Test {
 protected:
  // The model is a parameter so that a derived fixture can start from a folder without one.
  explicit ListenApi(const std::filesystem::path& model = testing::kTinyModel) : folders_(model) {}

  // Drives one request through the handler on an io_context of its own and returns when run() has
  // no work left, so calls made this way follow one another. An authorization of std::nullopt
  // sends no header at all, which is a different case from a wrong token.
  http::Reply call(bhttp::verb method, std::string target, std::string body = {},
                   std::optional<std::string> authorization = "Bearer " + testing::kToken, bool too_large = false) {
    http::Request request;
    // 11 is Beast's notation for HTTP/1.1.
    request.message = http::RequestMessage(method, target, 11);
    if (authorization) request.message.set(bhttp::field::authorization, *authorization);
    request.message.body() = std::move(body);
    // The flag alone tells the handler that the body was over the limit, so a case needs no body
    // of that size.
    request.body_too_large = too_large;
    asio::io_context io;
    std::optional<http::Reply> reply;
    // Nothing runs before io.run(): co_spawn only queues the coroutine here. Its completion writes
    // to the local reply by reference, which holds because run() returns before this frame ends.
    asio::co_spawn(io, handler_(std::move(request)), [&reply](std::exception_ptr, http::Reply r) { reply = std::move(r); });
    io.run();
    return std::move(*reply);
  }
  // The query is appended as it stands, so it must be empty or bring its own question mark.
  http::Reply listen(std::string query, std::string body) {
    return call(bhttp::verb::post, "/listen" + query, std::move(body));
  }

  // The order of these members matters. The environment is made from the folders, and the handler
  // comes last, when the environment, the token cell and the model slot are in place. Destruction
  // goes the other way, so the folders outlive everything that was set up from them.
  testing::ServiceFolders folders_;
  kivo::testing::ScopedEnv env_{folders_.env()};
  storage::ScopedTokenCell token_cell_;
  ScopedModelSlot slot_;
  // One handler serves all the requests of a case, so its token cache carries over from call to
  // call; the next case gets a new fixture and a new cache.
  http::Handler handler_ = whisper_service_handler(std::make_shared<service::SidecarTokenCache>());
};

std::string silent_wav(std::size_t samples) { return testing::pcm16_wav(std::vector<std::int16_t>(samples, 0), 1, 16'000); }

TEST_F(ListenApi, HealthNeedsNoTokenAndTellsWhetherTheModelIsLoaded) {
  struct Case {
    const char* target;
    std::optional<std::string> authorization;
  };
  // A wrong token does not turn the answer into a 401, and a query string does not keep the path
  // from matching.
  const Case cases[] = {{"/health", std::nullopt}, {"/health", "Bearer wrong"}, {"/health?x=1", std::nullopt}};
  // The pass without a model must come first, because the load fills the slot and nothing in the
  // case empties it again.
  for (bool loaded : {false, true}) {
    if (loaded) ASSERT_TRUE(whisper_load_model());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      const http::Reply reply = call(bhttp::verb::get, c.target, {}, c.authorization);
      EXPECT_EQ(reply.response.result_int(), 200u);
      EXPECT_EQ(reply.response.body(), loaded ? R"({"ready":true,"service":"kivo_whisper"})"
                                              : R"({"ready":false,"service":"kivo_whisper"})");
    }
  }
}

// The token is checked before the route: an unknown path answers 401 without the token, as /listen
// does, and 404 only with it.
TEST_F(ListenApi, EveryOtherPathNeedsTheToken) {
  struct Case {
    const char* what;
    bhttp::verb method;
    const char* target;
    std::optional<std::string> authorization;
    unsigned status;
  };
  const std::string good = "Bearer " + testing::kToken;
  // The scheme is matched in its exact case and with exactly one space after it, so the right
  // token behind "bearer" or behind two spaces is still refused.
  const Case cases[] = {
      {"no token", bhttp::verb::post, "/listen", std::nullopt, 401},
      {"lower-case scheme", bhttp::verb::post, "/listen", "bearer " + testing::kToken, 401},
      {"two spaces after the scheme", bhttp::verb::post, "/listen", "Bearer  " + testing::kToken, 401},
      {"no route, no token", bhttp::verb::get, "/transcribe", std::nullopt, 401},
      {"no route, the token", bhttp::verb::get, "/transcribe", good, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const http::Reply reply = call(c.method, c.target, silent_wav(16'000), c.authorization);
    EXPECT_EQ(reply.response.result_int(), c.status);
    // These refusals have an empty body, unlike failures of the audio work, which answer with a
    // JSON error.
    EXPECT_EQ(reply.response.body(), "");
  }
}

TEST_F(ListenApi, ABodyPastTheLimitIsRefusedInPlainText) {
  // The token is right and the body is empty, so the flag is the one thing that can lead to the
  // 413.
  const http::Reply reply = call(bhttp::verb::post, "/listen", {}, "Bearer " + testing::kToken, true);
  EXPECT_EQ(reply.response.result_int(), 413u);
  EXPECT_EQ(reply.response.body(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(reply.response[bhttp::field::content_type], "text/plain; charset=utf-8");
}

// The silence gate answers before the language is decided, so the value comes back untrimmed and
// unchecked. With audible input " en " is answered as "en", and a NUL in the value is a failure
// instead of an echo.
TEST_F(ListenApi, SilenceIsAnsweredWithTheLanguageAsSent) {
  std::vector<std::int16_t> opposite;
  // Each frame holds a value and its negative, from -15,000 up to 14,700 in steps of 300. Both
  // channels are loud, but mixed down to one they sum to zero, so the gate must be measuring the
  // mono signal. The 8,000 frames make 0.5 s.
  for (int i = 0; i < 8'000; ++i) {
    const auto v = static_cast<std::int16_t>((i % 100) * 300 - 15'000);
    opposite.push_back(v);
    opposite.push_back(static_cast<std::int16_t>(-v));
  }
  // Half of the samples are 150 and half are 0, so the root mean square is 150 / sqrt(2), about
  // 106, and 106 / 32,768 is about 0.0032. The signal is not zero, so this row tests the threshold
  // itself.
  std::vector<std::int16_t> faint(16'000, 0);
  for (std::size_t i = 0; i < faint.size(); i += 2) faint[i] = 150;  // a level of 0.0032
  struct Case {
    const char* what;
    std::string query;
    std::string body;
    const char* answer;
  };
  // The duration is counted on the samples after resampling, not taken from the file. In the last
  // row 1,000 samples at 44.1 kHz become 362 at 16 kHz, and 362 / 16,000 is 0.022625, where 1,000
  // / 44,100 would give about 0.022676.
  const Case cases[] = {
      {"two seconds, English", "?lang=en", silent_wav(32'000), R"({"duration_seconds":2.0,"language":"en","text":""})"},
      {"no lang", "", silent_wav(32'000), R"({"duration_seconds":2.0,"language":"auto","text":""})"},
      {"an empty lang", "?lang=", silent_wav(8'000), R"({"duration_seconds":0.5,"language":"","text":""})"},
      {"lang untrimmed", "?lang=%20en%20", silent_wav(8'000), R"({"duration_seconds":0.5,"language":" en ","text":""})"},
      {"lang unsupported, not looked up", "?lang=Klingon", silent_wav(8'000),
       R"({"duration_seconds":0.5,"language":"Klingon","text":""})"},
      {"a NUL never reaches the library", "?lang=%00", silent_wav(8'000),
       R"({"duration_seconds":0.5,"language":"\u0000","text":""})"},
      {"1.1 seconds", "?lang=en", silent_wav(17'600), R"({"duration_seconds":1.100000023841858,"language":"en","text":""})"},
      {"stereo channels that cancel", "?lang=de", testing::pcm16_wav(opposite, 2, 16'000),
       R"({"duration_seconds":0.5,"language":"de","text":""})"},
      {"below the gate", "?fast=1", testing::pcm16_wav(faint, 1, 16'000),
       R"({"duration_seconds":1.0,"language":"auto","text":""})"},
      {"resampled length", "?lang=en", testing::pcm16_wav(std::vector<std::int16_t>(1'000, 0), 1, 44'100),
       R"({"duration_seconds":0.022624999284744263,"language":"en","text":""})"},
  };
  int runs = 0;
  // The hook stands before the library's run. Returning std::nullopt lets the library go on, while
  // a number is taken as the code the run ended with.
  ScopedTranscriptionSeam seam({.fail_state = false, .run = [&runs](const whisper_full_params&) {
                                  ++runs;
                                  return std::nullopt;
                                }});
  ScopedLineCapture lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const http::Reply reply = listen(c.query, c.body);
    EXPECT_EQ(reply.response.result_int(), 200u);
    EXPECT_EQ(reply.response.body(), c.answer);
    EXPECT_EQ(reply.response[bhttp::field::content_type], "application/json");
  }
  // An empty text could also come from a model that found no words; the count of zero proves that
  // the gate gave these answers.
  EXPECT_EQ(runs, 0);
  // The model was loaded by the first request; nothing else was said.
  EXPECT_EQ(lines.lines().size(), 2u);
}

TEST_F(ListenApi, FailuresAreAnsweredWithTheirStatus) {
  struct Case {
    const char* what;
    std::string query;
    std::string body;
    unsigned status;
    std::string answer;
  };
  // Unreadable input and input without samples are 400; an abnormal end of the task is 500 with
  // "Task failed: " before the reason. Two samples at 48 kHz are less than one at 16 kHz, so none
  // is left. The NUL row needs noise, since silence would be answered with 200. The last row is
  // 1,800,001 one-byte samples at 1,000 Hz, one past 1,800 s; its bytes are the midpoint of 8-bit
  // audio, so the length is checked before the silence gate.
  const Case cases[] = {
      {"text", "", std::string(5'000, 'a'), 400, R"({"error":"Probe: Invalid data found when processing input"})"},
      {"no samples", "", testing::pcm16_wav({100, 100}, 1, 48'000), 400, R"({"error":"No audio samples"})"},
      {"a NUL in lang", "?lang=en%00", testing::noise_wav(16'000), 500,
       R"({"error":"Task failed: the language value holds a NUL character, which the model's language table cannot be asked for"})"},
      {"past thirty minutes", "", testing::wav_file(1, 1, 1'000, 8, std::string(1'800'001, '\x80')), 500,
       R"({"error":"Task failed: audio is longer than 1800 s"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const http::Reply reply = listen(c.query, c.body);
    EXPECT_EQ(reply.response.result_int(), c.status);
    EXPECT_EQ(reply.response.body(), c.answer);
  }
  // The service goes on.
  EXPECT_EQ(call(bhttp::verb::get, "/health").response.result_int(), 200u);
  EXPECT_EQ(listen("?lang=en", silent_wav(16'000)).response.result_int(), 200u);
}

TEST_F(ListenApi, AnOpusTrackOfSixChannelsIsAFailedTask) {
  testing::TempFolder folder;
  std::vector<std::string> args = testing::sine_input(48'000, 0.5);
  // Mapping family 1 is the Opus channel layout that allows more than two channels, which six
  // need.
  args.insert(args.end(), {"-ac", "6", "-c:a", "libopus", "-mapping_family", "1", "-f", "ogg"});
  const http::Reply reply = listen("?lang=en", testing::ffmpeg_output(folder, "six.ogg", args));
  EXPECT_EQ(reply.response.result_int(), 500u);
  // The raw string has a delimiter of its own because the message contains a closing parenthesis
  // followed by a quote, which would end a plain R"( literal early.
  EXPECT_EQ(reply.response.body(),
            R"json({"error":"Task failed: an Opus track of 6 channels cannot be decoded (one or two are)"})json");
  EXPECT_EQ(listen("?lang=en", silent_wav(16'000)).response.result_int(), 200u);
}

TEST_F(ListenApi, ATokenWrittenByALaterLaunchIsTaken) {
  // A service that outlives the kivo-triage that started it is reused by the next one, which
  // writes a token of its own.
  platform::SystemTime now = platform::SystemTime{} + std::chrono::hours(24 * 365 * 50);
  // The hook reads now by reference, so adding to it moves the service's time without any
  // sleeping.
  platform::ScopedClock clock([&now] { return now; });
  EXPECT_EQ(listen("?lang=en", silent_wav(16'000)).response.result_int(), 200u);
  const std::string next(64, 'f');
  kivo::testing::put(folders_.data / ".sidecar_token", next);
  const auto with = [&](const std::string& token) {
    return call(bhttp::verb::post, "/listen?lang=en", silent_wav(16'000), "Bearer " + token).response.result_int();
  };
  // The clock has not moved since the first request, so the reading done for that request does not
  // use up the one look a second.
  EXPECT_EQ(with(next), 200u);  // a token that does not match makes the service look again
  // The token that was found replaces the earlier one instead of being accepted beside it.
  EXPECT_EQ(with(testing::kToken), 401u);
  // At most one look a second.
  const std::string third(64, '3');
  kivo::testing::put(folders_.data / ".sidecar_token", third);
  now += 500ms;
  EXPECT_EQ(with(third), 401u);
  // This makes 1,100 ms since the look that found the second token, but only 600 ms since the
  // refused try. The 200 shows that a refused try does not start the second anew.
  now += 600ms;
  EXPECT_EQ(with(third), 200u);
}

TEST_F(ListenApi, AWorkerThreadThatDoesNotStartIsAFailedTask) {
  // The hook returns an errno value for a thread about to start, and 0 lets it start, so only the
  // worker named here fails. Silence is enough as input: the 500 in place of the gate's 200 shows
  // that the worker is needed before the audio is judged.
  platform::ScopedThreadFault fault([](std::string_view name) { return name == "kivo-listen" ? EAGAIN : 0; });
  const http::Reply reply = listen("", silent_wav(16'000));
  EXPECT_EQ(reply.response.result_int(), 500u);
  EXPECT_EQ(reply.response.body(),
            R"json({"error":"Task failed: the worker thread did not start: Resource temporarily unavailable (os error 11)"})json");
}

TEST_F(ListenApi, FastChoosesTheGreedyStrategy) {
  struct Case {
    const char* query;
    whisper_sampling_strategy strategy;
    int candidates;  // best-of for greedy, the beam's width otherwise
  };
  const Case cases[] = {
      {"?fast=TRUE", WHISPER_SAMPLING_GREEDY, 1}, {"?fast=1", WHISPER_SAMPLING_GREEDY, 1},
      {"?fast=true&lang=en", WHISPER_SAMPLING_GREEDY, 1}, {"?fast=yes", WHISPER_SAMPLING_BEAM_SEARCH, 5},
      {"?fast=0", WHISPER_SAMPLING_BEAM_SEARCH, 5},     {"", WHISPER_SAMPLING_BEAM_SEARCH, 5},
      {"?fast=%20true", WHISPER_SAMPLING_BEAM_SEARCH, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<whisper_full_params> seen;
    // The copies are shallow, so a pointer in them, such as language, may outlive its string once
    // the request has ended; the checks below read plain values only. Returning 0 ends the run as
    // a success without the library.
    ScopedTranscriptionSeam seam({.fail_state = false, .run = [&seen](const whisper_full_params& p) {
                                    seen.push_back(p);
                                    return 0;
                                  }});
    // The audio must be noise: silence would be answered by the gate and the hook would see no
    // parameters.
    const http::Reply reply = listen(c.query, testing::noise_wav(8'000));
    EXPECT_EQ(reply.response.result_int(), 200u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].strategy, c.strategy);
    EXPECT_EQ(c.strategy == WHISPER_SAMPLING_GREEDY ? seen[0].greedy.best_of : seen[0].beam_search.beam_size, c.candidates);
    EXPECT_EQ(seen[0].no_speech_thold, 0.65f);
  }
}

TEST_F(ListenApi, ARealRunAnswersWithTheRequestedLanguage) {
  // Random weights give arbitrary words, so only the part of the answer before the text is
  // compared. The language is trimmed here, and 24,000 samples are 1.5 s.
  const http::Reply reply = listen("?lang=%20en%20&fast=1", testing::noise_wav(24'000));
  ASSERT_EQ(reply.response.result_int(), 200u) << reply.response.body();
  EXPECT_TRUE(reply.response.body().starts_with(R"({"duration_seconds":1.5,"language":"en","text":")"))
      << reply.response.body();
}

TEST_F(ListenApi, RequestsRunSideBySide) {
  // Each run waits until the other has started too: requests served one after the other
  // would never get there.
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  ScopedTranscriptionSeam seam({.fail_state = false, .run = [&](const whisper_full_params&) -> std::optional<int> {
                                  std::unique_lock lock(mutex);
                                  ++started;
                                  changed.notify_all();
                                  // wait_for gives up the mutex while it waits, which lets the
                                  // other run come in and count itself. If that does not happen
                                  // within 20 s, the code -99 makes the answer an error, so the
                                  // case fails instead of hanging.
                                  if (!changed.wait_for(lock, 20s, [&] { return started == 2; })) return -99;
                                  return 0;
                                }});
  ASSERT_TRUE(whisper_load_model());
  asio::io_context io;
  // No lock is needed, because both completions run on the one thread that is inside io.run().
  std::vector<http::Reply> replies;
  for (int i = 0; i < 2; ++i) {
    http::Request request;
    request.message = http::RequestMessage(bhttp::verb::post, "/listen?lang=en", 11);
    request.message.set(bhttp::field::authorization, "Bearer " + testing::kToken);
    request.message.body() = testing::noise_wav(16'000, 11 + i);
    asio::co_spawn(io, handler_(std::move(request)), [&replies](std::exception_ptr, http::Reply r) { replies.push_back(std::move(r)); });
  }
  io.run();
  ASSERT_EQ(replies.size(), 2u);
  for (const http::Reply& reply : replies) {
    EXPECT_EQ(reply.response.body(), R"({"duration_seconds":1.0,"language":"en","text":""})");
  }
}

// A client of a request that the case can make leave.
class LeavingClient final : public http::ClientPresence {
 public:
  bool gone() const override { return gone_.load(); }
  void leave() { gone_ = true; }

 private:
  // Atomic because leave() can be called on one thread while the request's work asks gone() on
  // another.
  std::atomic<bool> gone_{false};
};

// A null client gives the handler nobody to ask, and such a request runs to its end like one whose
// client stays.
http::Request listen_request(std::string query, std::string body,
                             std::shared_ptr<const http::ClientPresence> client = nullptr) {
  http::Request request;
  request.message = http::RequestMessage(bhttp::verb::post, "/listen" + query, 11);
  request.message.set(bhttp::field::authorization, "Bearer " + testing::kToken);
  request.message.body() = std::move(body);
  request.client = std::move(client);
  return request;
}

// The answer is the same whether the run was stopped midway or the request was still waiting for
// its turn.
constexpr std::string_view kStoppedAnswer = R"({"error":"Eval: the run was stopped: the client closed the connection"})";

TEST_F(ListenApi, ARunWhoseClientLeavesEndsAtTheModelsNextStep) {
  // The client gives up as the run begins; the library itself runs and is stopped.
  auto client = std::make_shared<LeavingClient>();
  // The client is gone before the library starts, and std::nullopt then starts it for real, so the
  // stop has to come from the run's own question about the client.
  ScopedTranscriptionSeam seam({.fail_state = false, .run = [&client](const whisper_full_params&) -> std::optional<int> {
                                  client->leave();
                                  return std::nullopt;
                                }});
  ScopedLineCapture lines;
  asio::io_context io;
  std::optional<http::Reply> reply;
  asio::co_spawn(io, handler_(listen_request("?lang=en", testing::noise_wav(16'000), client)),
                 [&reply](std::exception_ptr, http::Reply r) { reply = std::move(r); });
  io.run();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->response.result_int(), 400u);
  EXPECT_EQ(reply->response.body(), kStoppedAnswer);
  const std::vector<std::string> said = lines.lines();
  // The line is searched for, not compared by position, because loading the model writes lines
  // into the same capture.
  EXPECT_NE(std::find(said.begin(), said.end(), "[kivo-whisper] Transcription stopped: the client closed the connection"),
            said.end());
  // A client that stays gets its transcript.
  EXPECT_EQ(listen("?lang=en&fast=1", testing::noise_wav(8'000)).response.result_int(), 200u);
}

TEST_F(ListenApi, ARequestWhoseClientLeavesWhileWaitingForItsTurnNeverRuns) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> languages;  // of the runs that started
  bool release = false;
  ScopedTranscriptionSeam seam({.fail_state = false, .run = [&](const whisper_full_params& p) -> std::optional<int> {
                                  std::unique_lock lock(mutex);
                                  // The text is copied, since the pointer belongs to the
                                  // parameters of this run; it is null when the language is to be
                                  // detected.
                                  languages.emplace_back(p.language != nullptr ? p.language : "");
                                  changed.notify_all();
                                  if (!changed.wait_for(lock, 30s, [&] { return release; })) return -99;
                                  return 0;
                                }});
  ASSERT_TRUE(whisper_load_model());
  asio::io_context io;
  // Without the guard, run() could return on the runner thread before the first request is queued.
  auto work = asio::make_work_guard(io);
  std::mutex replies_mutex;
  std::map<std::string, http::Reply> replies;
  // Replies are filed under their language, so each request of the case needs a different one. The
  // completion captures lang by value because the parameter is gone by the time the reply comes.
  const auto send = [&](std::string lang, std::shared_ptr<const http::ClientPresence> client) {
    asio::co_spawn(io, handler_(listen_request("?lang=" + lang, testing::noise_wav(16'000), std::move(client))),
                   [&, lang](std::exception_ptr, http::Reply r) {
                     const std::lock_guard lock(replies_mutex);
                     replies.emplace(lang, std::move(r));
                   });
  };
  std::thread runner([&io] { io.run(); });
  send("en", nullptr);
  send("fr", nullptr);
  {
    std::unique_lock lock(mutex);
    // An EXPECT and not an ASSERT: returning here would destroy a thread that is still joinable,
    // which ends the whole process.
    EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return languages.size() == 2; }));
  }
  // Both turns are taken; the third request waits, and its client gives up.
  auto late = std::make_shared<LeavingClient>();
  send("de", late);
  // The two runs hold their turns until release is set below, so the client is certain to be gone
  // before a turn comes free.
  late->leave();
  {
    // The flag is set under the mutex so that a run cannot check it, find it false and then miss
    // the notification.
    const std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(kivo::testing::wait_until(
      [&] {
        const std::lock_guard lock(replies_mutex);
        return replies.size() == 3;
      },
      30s));
  // Dropping the guard lets run() return. After the join no other thread touches the replies, so
  // they are read without their lock.
  work.reset();
  runner.join();
  // The first two runs may start in either order.
  std::sort(languages.begin(), languages.end());
  EXPECT_EQ(languages, (std::vector<std::string>{"en", "fr"}));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies.at("de").response.result_int(), 400u);
  EXPECT_EQ(replies.at("de").response.body(), kStoppedAnswer);
  EXPECT_EQ(replies.at("en").response.result_int(), 200u);
  EXPECT_EQ(replies.at("fr").response.result_int(), 200u);
}

class ListenApiWithoutModel : public ListenApi {
 protected:
  // The empty path leaves the models folder without a model file.
  ListenApiWithoutModel() : ListenApi(std::filesystem::path()) {}
};

// With a model, this silence would be answered with 200, so the error shows that the model is
// loaded before the gate is asked.
TEST_F(ListenApiWithoutModel, TheLoadingErrorIsTheAnswer) {
  const http::Reply reply = listen("?lang=en", silent_wav(16'000));
  EXPECT_EQ(reply.response.result_int(), 400u);
  EXPECT_EQ(reply.response.body(), R"({"error":"No ggml-*.bin found in KIVO_MODELS_DIR"})");
}

}  // namespace
}  // namespace kivo::whisper
