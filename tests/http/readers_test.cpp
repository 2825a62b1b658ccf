// The request readers and their plain-text refusals: on request values, and through the
// server layer with real clients for the body limit and a real multipart form.
#include "http/readers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "http/server.hpp"
#include "http_test_env.hpp"
#include "json/json_write.hpp"
#include "records/query_records.hpp"

namespace kivo::http {
namespace {

namespace bhttp = boost::beast::http;
using namespace kivo::http::testing;

// The type that expect_refusal demands of each refusal, whichever reader made it.
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// Builds a request as a route handler would get it, with no server involved. No content type means
// that the header is absent, while an empty string sends it with an empty value; the tests tell
// the two apart. body_limit keeps its default unless a test sets it afterwards.
RouteRequest post(std::optional<std::string> content_type, std::string body, bool too_large = false) {
  RouteRequest r;
  // 11 is how Beast writes HTTP/1.1.
  r.request.message = RequestMessage(bhttp::verb::post, "/api/x", 11);
  if (content_type) r.request.message.set(bhttp::field::content_type, *content_type);
  r.request.message.body() = std::move(body);
  // Only the flag marks a body as too large, so tests pass an empty body with it and need not
  // build a huge one.
  r.request.body_too_large = too_large;
  r.path = "/api/x";
  return r;
}

// The status and the complete body text. The content type is not listed, because it is the same
// for all refusals.
struct Refusal {
  unsigned status;
  std::string body;
};

// All three checks are EXPECT, so a wrong reply shows its status, type and text together in one
// run.
void expect_refusal(const Reply& reply, const Refusal& want, const std::string& label) {
  EXPECT_EQ(reply.response.result_int(), want.status) << label;
  EXPECT_EQ(reply.response[bhttp::field::content_type], kPlain) << label;
  EXPECT_EQ(reply.response.body(), want.body) << label;
}

// Shared by the tests below, since a wrong type, a missing one and a doubled one must all give the
// very same reply.
const Refusal kNotJson{415, "Expected request with `Content-Type: application/json`"};

TEST(JsonBodyReader, ContentTypes) {
  // Accepted are application/json and application/<something>+json, in any case and with any
  // parameters. The suffix needs text before it, so "application/+json" is refused, and it must
  // come last, so "application/json+xml" is refused as well.
  struct Case {
    std::optional<std::string> content_type;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=latin1", true},
      {"Application/JSON", true},
      {"application/json ; charset=utf-8", true},
      {"application/ld+json", true},
      {"application/vnd.api+json; charset=utf-8", true},
      {"APPLICATION/PROBLEM+JSON", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/+json", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/json+xml", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"application json", false},
  };
  for (const Case& c : cases) {
    // Keeps an absent header apart from an empty one in the failure text.
    const std::string label = c.content_type.value_or("(none)");
    // The body is the same valid JSON each time, so the content type alone decides the outcome.
    auto read = read_json_body(post(c.content_type, R"({"a":1})"));
    if (c.accepted) {
      ASSERT_TRUE(read.has_value()) << label << ": " << read.error().response.body();
      // Writing the value back compactly compares the whole of it with what was sent, without a
      // walk through its members.
      EXPECT_EQ(json::write_compact(*read), R"({"a":1})") << label;
    } else {
      ASSERT_FALSE(read.has_value()) << label;
      expect_refusal(read.error(), kNotJson, label);
    }
  }
}

TEST(JsonBodyReader, TwoContentTypesAreNoJsonType) {
  RouteRequest r = post("application/json", "{}");
  // insert adds a second field beside the first, where set would have replaced it. Either value
  // alone would be accepted, so the refusal comes from there being two.
  r.request.message.insert(bhttp::field::content_type, "application/json");
  auto read = read_json_body(r);
  ASSERT_FALSE(read.has_value());
  expect_refusal(read.error(), kNotJson, "two");
}

TEST(JsonBodyReader, BodyOverTheLimitIs413AfterTheTypeCheck) {
  // The empty body would be a 400 if it were parsed. The 413 shows that the flag is looked at
  // before the parser runs.
  auto json = read_json_body(post("application/json", "", true));
  ASSERT_FALSE(json.has_value());
  expect_refusal(json.error(), {413, "Failed to buffer the request body: length limit exceeded"}, "json");
  // The record reader hands on the body reader's refusal unchanged.
  auto record = read_json_record(post("application/json", "", true), &records::read_session_exchange_request);
  ASSERT_FALSE(record.has_value());
  expect_refusal(record.error(), {413, "Failed to buffer the request body: length limit exceeded"}, "record");
  // Both faults are present here and the type wins, which fixes the order of the two checks.
  auto plain = read_json_body(post("text/plain", "", true));
  ASSERT_FALSE(plain.has_value());
  expect_refusal(plain.error(), kNotJson, "text/plain");
}

TEST(JsonBodyReader, TextThatIsNoJsonIs400WithPositionAndReason) {
  struct Case {
    std::string body;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1}\nx", "trailing characters at line 2 column 1"},
      {"nulx", "expected ident at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
  };
  for (const Case& c : cases) {
    auto value = read_json_body(post("application/json", c.body));
    ASSERT_FALSE(value.has_value()) << c.body;
    expect_refusal(value.error(), {400, "Failed to parse the request body as JSON: " + c.reason}, c.body);
    // A record route gives the parser's 400 too, not the record reader's 422.
    auto record = read_json_record(post("application/json", c.body), &records::read_session_exchange_request);
    ASSERT_FALSE(record.has_value()) << c.body;
    expect_refusal(record.error(), {400, "Failed to parse the request body as JSON: " + c.reason}, c.body);
  }
}

TEST(JsonBodyReader, ValuesPastTheRoutesBudgetAre413) {
  // A route that takes 16 KiB lets a body make at most 4096 values (its floor).
  const auto array_of = [](std::size_t zeros) {
    std::string text = "[";
    for (std::size_t i = 0; i < zeros; ++i) text += i == 0 ? "0" : ",0";
    return text + "]";
  };
  struct Case {
    std::size_t zeros;
    unsigned status;  // 0: read
  };
  // 4095 zeros and their array make 4096 values, which just fits; 4096 zeros make 4097. The
  // longest text, 8000 zeros, takes 16001 bytes and stays below 16 KiB, so the number of values
  // and not the size causes each 413.
  const Case cases[] = {{4095, 0}, {4096, 413}, {8000, 413}};
  for (const Case& c : cases) {
    RouteRequest r = post("application/json", array_of(c.zeros));
    // Set by hand, as a route with a smaller limit would have it. The reader works out its budget
    // of values from this field.
    r.request.body_limit = 16 * 1024;
    auto value = read_json_body(r);
    if (c.status == 0) {
      ASSERT_TRUE(value.has_value()) << c.zeros;
      // as_array gives null for a value that is no array, so this must hold before the size is
      // read.
      ASSERT_NE(value->as_array(), nullptr);
      EXPECT_EQ(value->as_array()->size(), c.zeros);
      continue;
    }
    ASSERT_FALSE(value.has_value()) << c.zeros;
    expect_refusal(value.error(), {413, "Failed to parse the request body as JSON: too many values"},
                   std::to_string(c.zeros));
  }
  // The listener's own limit allows far more.
  EXPECT_TRUE(read_json_body(post("application/json", array_of(100'000))).has_value());
}

TEST(JsonBodyReader, RecordOfTheWrongShapeIs422WithTheReadersText) {
  struct Case {
    std::string body;
    std::string reason;
  };
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  // The position is where the reader noticed the fault. In {"client_id":5} the 5 is character 14,
  // and a repeated key is reported at its closing quote, character 28. A fault inside a field's
  // value also puts the field's name in front.
  const std::vector<Case> cases = {
      {"{}", "missing field `client_id` at line 1 column 2"},
      {R"({"client_id":5})", "client_id: invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"client_id":"a","client_id":"b"})", "duplicate field `client_id` at line 1 column 28"},
      {"[]", "invalid length 0, expected struct SessionExchangeRequest with 1 element at line 1 column 2"},
      {"\"dev-1\"", "invalid type: string \"dev-1\", expected struct SessionExchangeRequest at line 1 column 7"},
  };
  for (const Case& c : cases) {
    auto record = read_json_record(post("application/json", c.body), &records::read_session_exchange_request);
    ASSERT_FALSE(record.has_value()) << c.body;
    expect_refusal(record.error(), {422, prefix + c.reason}, c.body);
    // Read as a free value the same body is fine.
    EXPECT_TRUE(read_json_body(post("application/json", c.body)).has_value()) << c.body;
  }
  // A member the record does not know is skipped, and parameters on the content type do no harm.
  auto ok = read_json_record(post("application/json; charset=utf-8", R"({"client_id":"dev-1","extra":[1]})"),
                             &records::read_session_exchange_request);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->client_id, "dev-1");
  // With a JSON type this body would be a 422 for its missing field. The type check comes first
  // here too.
  auto refused = read_json_record(post("text/plain", "{}"), &records::read_session_exchange_request);
  ASSERT_FALSE(refused.has_value());
  expect_refusal(refused.error(), kNotJson, "text/plain record");
}

TEST(PathReader, DecodesParametersAndRefusesWhatIsNoText) {
  struct Case {
    std::string raw;
    std::optional<std::string> decoded;  // none: refused
  };
  // Escapes that are not two hex digits stay as sent, and so does a plus sign. The decoded bytes
  // must then be UTF-8: %C3 alone lacks its second byte, and in %C3%28 the second byte is not a
  // continuation byte.
  const std::vector<Case> cases = {
      {"P-1", "P-1"},
      {"Jos%C3%A9", "Jos\xC3\xA9"},
      {"a%2Fb%2e%2E", "a/b.."},
      {"a+b", "a+b"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%FF", std::nullopt},
      {"%C3", std::nullopt},
      {"%C3%28", std::nullopt},
      {"%ED%A0%80", std::nullopt},  // a surrogate
  };
  for (const Case& c : cases) {
    RouteRequest r;
    // The other parameter comes first, so the lookup has to go by name and not by position.
    r.params = {{"id", "unused"}, {"filename", c.raw}};
    auto got = path_param(r, "filename");
    if (c.decoded) {
      ASSERT_TRUE(got.has_value()) << c.raw;
      EXPECT_EQ(*got, *c.decoded);
    } else {
      ASSERT_FALSE(got.has_value()) << c.raw;
      // The text names the parameter and leaves out the value sent, which could not be shown as
      // valid text.
      expect_refusal(got.error(), {400, "Invalid URL: path parameter `filename` is not valid UTF-8 once decoded"}, c.raw);
    }
  }
}

TEST(QueryReader, ReadsTheRoutesRecordAndRefusesWithTheReason) {
  const std::string prefix = "Failed to deserialize query string: ";
  struct ActivityCase {
    std::string query;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> refusal;
  };
  // An absent limit is fine and stays empty, but an empty one is an error. %2B7 decodes to "+7",
  // which is read as 7. 18446744073709551616 is 2^64, one more than the field's 64 bits can hold.
  // Unknown names such as `other` are passed over.
  const std::vector<ActivityCase> activity = {
      {"", std::nullopt, std::nullopt},
      {"limit=5", 5, std::nullopt},
      {"other=x&limit=%2B7", 7, std::nullopt},
      {"limit=abc", std::nullopt, "limit: invalid digit found in string"},
      {"limit=", std::nullopt, "limit: cannot parse integer from empty string"},
      {"limit=18446744073709551616", std::nullopt, "limit: number too large to fit in target type"},
      {"limit=1&limit=2", std::nullopt, "duplicate field `limit`"},
  };
  for (const ActivityCase& c : activity) {
    RouteRequest r;
    r.query = c.query;
    auto got = read_query<records::ActivityParams>(r);
    if (!c.refusal) {
      ASSERT_TRUE(got.has_value()) << c.query;
      EXPECT_EQ(got->limit, c.limit) << c.query;
    } else {
      ASSERT_FALSE(got.has_value()) << c.query;
      expect_refusal(got.error(), {400, prefix + *c.refusal}, c.query);
    }
  }

  // This overload takes the query string itself. `handoff` is required, unlike `limit` above, so
  // leaving it out is refused.
  auto missing = read_query<records::HandoffExportParams>("lang=es");
  ASSERT_FALSE(missing.has_value());
  expect_refusal(missing.error(), {400, prefix + "missing field `handoff`"}, "missing");
  // Both %20 and + become a space in a query, whereas path_param keeps the plus.
  auto handoff = read_query<records::HandoffExportParams>("handoff=a%20b+c&lang=es&x=1");
  ASSERT_TRUE(handoff.has_value());
  EXPECT_EQ(handoff->handoff, "a b c");
  EXPECT_EQ(handoff->lang, "es");
}

TEST(MultipartReader, OpensOnlyFormDataWithABoundary) {
  const Refusal bad{400, "Invalid `boundary` for `multipart/form-data` request"};
  // The same reply covers a missing type, a wrong type and form data without a usable boundary, so
  // a client gets one text for all of them.
  const std::vector<std::optional<std::string>> refused = {
      std::nullopt, "text/plain", "multipart/form-data", "multipart/form-data; boundary=", "multipart/mixed; boundary=a",
      "application/json"};
  for (const auto& type : refused) {
    auto form = open_multipart(post(type, "--a--"));
    ASSERT_FALSE(form.has_value()) << type.value_or("(none)");
    expect_refusal(form.error(), bad, type.value_or("(none)"));
  }
  RouteRequest two = post("multipart/form-data; boundary=a", "--a--");
  // Each header alone would do, and the body even fits the first one's boundary. With two of them
  // the reader does not choose.
  two.request.message.insert(bhttp::field::content_type, "multipart/form-data; boundary=b");
  auto ambiguous = open_multipart(two);
  ASSERT_FALSE(ambiguous.has_value());
  expect_refusal(ambiguous.error(), bad, "two Content-Types");

  // The quotes belong to the header's syntax and not to the boundary, so the body's lines start
  // with --a.
  RouteRequest r = post("multipart/form-data; boundary=\"a\"",
                        "--a\r\nContent-Disposition: form-data; name=\"file\"; filename=\"n.txt\"\r\n\r\nhi\r\n--a--");
  auto form = open_multipart(r);
  ASSERT_TRUE(form.has_value());
  auto file = read_multipart_file(*form);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->file_name, "n.txt");
  EXPECT_EQ(file->bytes, "hi");

  // A body over the limit opens; reading the file is what fails.
  auto large = open_multipart(post("multipart/form-data; boundary=a", "", true));
  ASSERT_TRUE(large.has_value());
  auto unread = read_multipart_file(*large);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error(), "Unable to read uploaded file: length limit exceeded");
}

// Through the server layer with its real body limit: a JSON record route and an upload route
// that answer what the readers gave them.
class ReadersOverHttp : public ::testing::Test {
 protected:
  // The listener is bound before the server starts, so a test can connect as soon as SetUp
  // returns. If binding fails, the ASSERT ends SetUp and the test body is not run.
  void SetUp() override {
    port_ = free_loopback_port();
    auto acceptor = bind_listener(runtime_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error().message();
    served_ = runtime_.start(serve(std::move(*acceptor), handler()));
  }

  static Handler handler() {
    // The lambda captures nothing and takes the request by value, so the coroutine owns all it
    // uses for as long as it runs.
    return [](Request request) -> asio::awaitable<Reply> {
      RouteRequest r;
      r.request = std::move(request);
      // Any target other than /session is handled as an upload.
      if (r.request.message.target() == "/session") {
        auto body = read_json_record(r, &records::read_session_exchange_request);
        // The reader's error is already a finished reply and is sent as it is.
        if (!body) co_return std::move(body.error());
        json::Object answer;
        answer.set("client_id", body->client_id);
        co_return json_value_response(json::Value(std::move(answer)));
      }
      auto form = open_multipart(r);
      if (!form) co_return std::move(form.error());
      auto file = read_multipart_file(*form);
      // read_multipart_file gives only a text on failure, so the route has to choose the status
      // itself, unlike with the two refusals above.
      if (!file) co_return plain_text_response(400, file.error());
      // Name, size and the first 8 bytes are enough to check an upload without sending all of it
      // back.
      co_return plain_text_response(200, fmt::format("{} {} {}", file->file_name, file->bytes.size(), file->bytes.substr(0, 8)));
    };
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  TestRuntime runtime_;
  // Stays 0 until SetUp has picked a port, so url() is of use only after that.
  std::uint16_t port_ = 0;
  std::future<void> served_;
};

TEST_F(ReadersOverHttp, JsonRecordRouteRefusals) {
  // The space at the end separates the type from the body once the two halves are swapped below.
  const std::string format = "%{http_code} %{content_type} ";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"-H", "Content-Type: application/json", "--data-binary", R"({"client_id":"dev-1"})"},
       R"(200 application/json {"client_id":"dev-1"})"},
      {{"-H", "Content-Type: text/plain", "--data-binary", R"({"client_id":"dev-1"})"},
       "415 text/plain; charset=utf-8 Expected request with `Content-Type: application/json`"},
      {{"-H", "Content-Type: application/json", "--data-binary", "{}"},
       "422 text/plain; charset=utf-8 Failed to deserialize the JSON body into the target type: missing field `client_id` at "
       "line 1 column 2"},
      {{"-H", "Content-Type: application/json", "--data-binary", "{"},
       "400 text/plain; charset=utf-8 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The newline in front of the format marks where the body ends and what -w writes begins.
    args.insert(args.end(), {"--http1.1", "-w", "\n" + format, url("/session")});
    const auto run = curl(args);
    // The body first, then the status line of -w: put them in the order of the expectation.
    const std::size_t nl = run.out.rfind('\n');
    // Must stop the test here: with npos, nl + 1 would wrap to 0 and the two halves would be cut
    // wrongly.
    ASSERT_NE(nl, std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(nl + 1) + run.out.substr(0, nl), c.want);
  }
}

TEST_F(ReadersOverHttp, BodyOneByteOverTheLimitIs413) {
  kivo::testing::TempFolder folder;
  // 25 * 1024 * 1024 bytes, the last size taken, and one byte more.
  for (std::size_t size : {std::size_t{26'214'400}, std::size_t{26'214'401}}) {
    // {"client_id":"x…x"} of `size` bytes; the route answers the same object.
    const std::string head = R"({"client_id":")";
    // The opening text has 14 characters and the closing quote and brace are the 2 taken off. The
    // smaller body therefore holds 26214384 times x, the larger one more.
    const std::string body = head + std::string(size - head.size() - 2, 'x') + "\"}";
    const auto path = folder / ("body-" + std::to_string(size));
    // The body goes through a file, which curl reads by its @ form, because it is far too long for
    // a command line argument.
    kivo::testing::put(path, body);
    // The client waits for 100 Continue, as clients of large bodies do: the over-limit one is
    // answered from its declared length alone. 25 MiB each way can take longer than the
    // helper's usual 10 s on a loaded machine: curl keeps the last time limit it is given.
    const auto run = curl({"--max-time", "600", "--http1.1", "-H", "Content-Type: application/json", "-H", "Expect: 100-continue",
                           "--expect100-timeout", "30", "--data-binary", "@" + path.string(), "-w",
                           "\n%{http_code} %{content_type}", url("/session")});
    if (size == 26'214'400) {
      // Compared inside EXPECT_TRUE and cut to 100 characters, since EXPECT_EQ would print both 25
      // MiB texts on failure.
      EXPECT_TRUE(run.out == body + "\n200 application/json") << run.out.substr(0, 100);
    } else {
      EXPECT_EQ(run.out, "Failed to buffer the request body: length limit exceeded\n413 text/plain; charset=utf-8");
    }
  }
}

TEST_F(ReadersOverHttp, FormFromARealClient) {
  kivo::testing::TempFolder folder;
  const auto photo = folder / "photo.bin";
  // The length is given because the literal holds a NUL, at which it would otherwise end. These 11
  // bytes include a CRLF with two dashes, the start of a boundary line, which must not end the
  // content.
  kivo::testing::put(photo, std::string("\x89PNG\r\n--\0\r\n", 11) + std::string(5000, 'z'));
  // The file stands between two other fields: the reader has to skip `caption` and stop before
  // `later`. The name has a space and a UTF-8 letter, and both must arrive as sent.
  const auto run = curl({"--http1.1", "-F", "caption=hello there", "-F", "file=@" + photo.string() + ";filename=Jos\xC3\xA9 1.png",
                         "-F", "later=ignored", url("/upload")});
  // 11 bytes and 5000 times z make 5011. The first 8 bytes end with the two dashes, just before
  // the NUL.
  EXPECT_EQ(run.out, "Jos\xC3\xA9 1.png 5011 \x89PNG\r\n--");
  const auto none = curl({"--http1.1", "-F", "caption=hello", url("/upload")});
  EXPECT_EQ(none.out, "No file was provided");
  // Without an @ curl sends a plain field with no file name. It is still taken as the file, under
  // the default name, with the 16 characters of its value.
  const auto unnamed = curl({"--http1.1", "-F", "file=plain text value", url("/upload")});
  EXPECT_EQ(unnamed.out, "attachment.bin 16 plain te");
  // curl labels this body as a URL-encoded form, so it is refused when the form is opened, before
  // any part is looked for.
  const auto not_form = curl({"--http1.1", "--data-binary", "x", url("/upload")});
  EXPECT_EQ(not_form.out, "Invalid `boundary` for `multipart/form-data` request");
}

}  // namespace
}  // namespace kivo::http
