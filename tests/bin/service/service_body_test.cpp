// The body reader's refusals of a model service, in their order, and the split of a record
// reader's errors into malformed JSON (400) and JSON of the wrong shape (422); and the pool
// for blocking work.
#include "bin/service/service_body.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "bin/service/blocking_work.hpp"
#include "json/json_text_reader.hpp"
#include "records/record_engine.hpp"

namespace kivo::service {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// A reader that reads the body as one JSON text and hands over its text, or refuses with
// whatever the test put in `refusal`.
std::optional<BodyReadError> refusal;
// It is handed over as a plain function pointer and can capture nothing, which is why the refusal
// it returns lives in a variable outside it.
Result<std::string, BodyReadError> echo_reader(std::string_view body) {
  if (refusal) return tl::unexpected(*refusal);
  return std::string(body);
}

// Without a content type the header is left out altogether, which is not the same as an empty one.
// The size is only a flag on the request, so a two-byte body can stand for one that is too large.
http::Request post(std::optional<std::string> content_type, std::string body, bool too_large = false) {
  http::Request request;
  request.message = http::RequestMessage(bhttp::verb::post, "/x", 11);
  if (content_type) request.message.set(bhttp::field::content_type, *content_type);
  request.message.body() = std::move(body);
  request.body_too_large = too_large;
  return request;
}

// The order is content type, then size, then the reader. Cases with two things wrong prove it:
// plain text that is also too large gives 415, and a too large body whose reader would refuse
// gives 413.
TEST(ReadServiceBody, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    std::optional<std::string> content_type;
    bool too_large;
    std::optional<BodyReadError> refused;
    unsigned status;  // 0: read
    const char* body;
  };
  // The two kinds differ in status and in the sentence put before the text: syntax becomes 400,
  // data becomes 422.
  const BodyReadError syntax{BodyErrorKind::syntax, "trailing characters at line 1 column 3"};
  const BodyReadError data{BodyErrorKind::data, "missing field `prompt` at line 1 column 2"};
  const Case cases[] = {
      {"JSON", "application/json", false, std::nullopt, 0, ""},
      {"JSON with a charset", "application/json; charset=utf-8", false, std::nullopt, 0, ""},
      {"a +json type", "application/problem+json", false, std::nullopt, 0, ""},
      {"no type", std::nullopt, false, std::nullopt, 415, "Expected request with `Content-Type: application/json`"},
      {"plain text", "text/plain", false, std::nullopt, 415, "Expected request with `Content-Type: application/json`"},
      {"a byte above 126 in the type", "application/json; charset=\xe9", false, std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"the type comes before the size", "text/plain", true, std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"too large", "application/json", true, std::nullopt, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"the size comes before the reader", "application/json", true, syntax, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"malformed", "application/json", false, syntax, 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 3"},
      {"wrong shape", "application/json", false, data, 422,
       "Failed to deserialize the JSON body into the target type: missing field `prompt` at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set for every case, so an empty value also clears the refusal of the case before.
    refusal = c.refused;
    auto read = read_service_body(post(c.content_type, "{}", c.too_large), &echo_reader);
    if (c.status == 0) {
      ASSERT_TRUE(read.has_value()) << read.error().response.body();
      EXPECT_EQ(*read, "{}");
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().response.result_int(), c.status);
    // Refusals are plain text, even though the service insists on JSON in the request.
    EXPECT_EQ(read.error().response[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(read.error().response.body(), c.body);
  }
  // The variable outlives the test; a refusal left in it would reach the next user of echo_reader
  // in this process.
  refusal.reset();
}

// Position and path don't decide the kind: an error at `prompt` appears under both, and so does
// one with an empty path. What separates the cases is the message.
TEST(BodyReadError, TheJsonReadersOwnErrorsAreSyntaxTheRecordEnginesData) {
  struct Case {
    records::RecordReadError error;
    BodyErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {{"EOF while parsing a value", json::Position{1, 0}, ""}, BodyErrorKind::syntax,
       "EOF while parsing a value at line 1 column 0"},
      {{"trailing characters", json::Position{2, 1}, ""}, BodyErrorKind::syntax,
       "trailing characters at line 2 column 1"},
      {{"recursion limit exceeded", json::Position{1, 128}, "x"}, BodyErrorKind::syntax,
       "x: recursion limit exceeded at line 1 column 128"},
      {{"EOF while parsing a string", json::Position{1, 12}, "prompt"}, BodyErrorKind::syntax,
       "prompt: EOF while parsing a string at line 1 column 12"},
      {{"missing field `prompt`", json::Position{1, 2}, ""}, BodyErrorKind::data,
       "missing field `prompt` at line 1 column 2"},
      {{"invalid type: integer `5`, expected a string", json::Position{1, 11}, "prompt"}, BodyErrorKind::data,
       "prompt: invalid type: integer `5`, expected a string at line 1 column 11"},
      {{"invalid length 0, expected struct R with 2 elements", json::Position{1, 2}, ""}, BodyErrorKind::data,
       "invalid length 0, expected struct R with 2 elements at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const BodyReadError got = body_read_error(c.error);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.text, c.text);
  }
}

// Drives one coroutine to its end on an event loop of its own, so a plain test can call
// asynchronous code and get the value back.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  // Empty until the completion handler fills it, so T needs no default constructor for this
  // variable.
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&out](std::exception_ptr, T value) { out = std::move(value); });
  // Blocks until the loop has no work left. The handler has run by then, so its reference to `out`
  // is still valid when used and the value is there to be moved out.
  io.run();
  return std::move(*out);
}

TEST(RunBlocking, TheResultOnTheCallersSideOrTheFailureAsText) {
  const auto caller = std::this_thread::get_id();
  // The work returns 7 only on a thread other than the caller's and 0 otherwise, so the one
  // comparison below checks both the thread and the way the result travels back.
  auto worked = run(run_blocking([caller] { return std::this_thread::get_id() != caller ? 7 : 0; }));
  ASSERT_TRUE(worked.has_value());
  EXPECT_EQ(*worked, 7);

  // The exception thrown in the work doesn't reach the caller; its what() text becomes the error.
  // The return type is spelled out because a body that only throws would be deduced as void.
  auto failed = run(run_blocking([]() -> int { throw std::runtime_error("relay broke"); }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "relay broke");
}

}  // namespace
}  // namespace kivo::service
