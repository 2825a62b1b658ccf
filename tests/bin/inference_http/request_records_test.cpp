// The service's two request records read from their texts: every field and its default, the
// keys that are skipped, and the exact error texts with their positions (and, in a body,
// the path in front of an error inside a value).
#include "bin/inference/http/request_records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kivo::inference {
namespace {

// Builds the record a case expects. Its default arguments repeat the defaults the parser must fill
// in (2048 tokens, temperature 0.7, empty strings, no image), so a case spells out just what its
// text sets. If a default of the parser changes, it has to change here too, or nearly every case
// fails.
InferenceRequest request(std::string prompt, std::string system = "", std::uint32_t max_tokens = 2048,
                         float temperature = 0.7f, std::string model_id = "",
                         std::optional<std::string> image = std::nullopt) {
  return InferenceRequest{std::move(prompt), std::move(system), max_tokens, temperature, std::move(model_id),
                          std::move(image)};
}

// Only "prompt" is spelled as the records spell it. Were a camel-case key accepted, the result
// would differ visibly: max_tokens would be 5 instead of 2048 and the image "x" instead of none.
// Both parsers are given this text, and for the socket one "requestId" must leave the id empty.
const std::string kCamelCaseKeys =
    R"({"prompt":"p","maxTokens":5,"imageB64":"x","modelId":"m","requestId":"r","persona":"a","stream":true})";

TEST(ParseRequestBody, FieldsAndDefaults) {
  struct Case {
    const char* what;
    std::string body;
    InferenceRequest read;
  };
  // An array is read by position: prompt, system, max_tokens, temperature, model_id, image_b64. A
  // short one leaves the rest at their defaults, so three elements end with max_tokens 9 and
  // temperature 0.7. The numeric cases sit on the edges: 4294967295 is the largest value 32 bits
  // hold, and 1e39 lies beyond the largest float (about 3.4e38) and becomes infinity, which still
  // compares equal to itself.
  const Case cases[] = {
      {"only the prompt", R"({"prompt":"hi"})", request("hi")},
      {"every field",
       R"({"prompt":"p","system":"s","max_tokens":0,"temperature":1,"model_id":"medgemma","image_b64":"abc"})",
       request("p", "s", 0, 1.0f, "medgemma", "abc")},
      {"keys in another order", R"({"image_b64":"i","max_tokens":7,"prompt":"p"})",
       request("p", "", 7, 0.7f, "", "i")},
      {"a null image is none", R"({"prompt":"p","image_b64":null})", request("p")},
      {"an empty image is an image", R"({"prompt":"p","image_b64":""})", request("p", "", 2048, 0.7f, "", "")},
      {"the largest max_tokens", R"({"prompt":"p","max_tokens":4294967295})", request("p", "", 4294967295u)},
      {"a negative temperature is read as it is", R"({"prompt":"p","temperature":-3.5})",
       request("p", "", 2048, -3.5f)},
      {"a temperature past the float range", R"({"prompt":"p","temperature":1e39})",
       request("p", "", 2048, std::numeric_limits<float>::infinity())},
      {"escapes are resolved", R"({"prompt":"a\nb\u00e9\"","system":" "})", request("a\nb\xc3\xa9\"", " ")},
      {"other spellings are skipped", kCamelCaseKeys, request("p")},
      {"any value of an unknown key is skipped", R"({"x":{"a":[1,{"b":null}],"c":"d"},"prompt":"p","y":[[]]})",
       request("p")},
      {"white space around", " \t\r\n{ \"prompt\" : \"p\" }\n", request("p")},
      {"an array of one", R"(["only"])", request("only")},
      {"an array of six", R"(["p","s",5,0.5,"medgemma",null])", request("p", "s", 5, 0.5f, "medgemma")},
      {"an array of three", R"(["p","s",9])", request("p", "s", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = parse_request_body(c.body);
    // ASSERT, not EXPECT: the next line dereferences the result, which is undefined when it holds
    // an error. The parser's error text is printed on failure.
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(*read, c.read);
  }
}

// Nests `arrays` empty arrays under the unknown key "x". The outer object is a level as well, so
// 127 arrays make 128 levels. The text before the first bracket is 18 characters long, which puts
// bracket number n at column 18 + n. The count must not be negative, since it becomes a string
// length.
std::string deep_ignored_value(int arrays) {
  return R"({"prompt":"p","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST(ParseRequestBody, ErrorTextsAndTheirKinds) {
  using K = service::BodyErrorKind;
  // The path the deepest case reports. The limit is hit on entering array number 127, which is
  // element 0 of array number 126, so each of the 126 arrays already open adds one "[0]" after the
  // key.
  std::string deep_path = "x";
  for (int i = 0; i < 126; ++i) deep_path += "[0]";
  struct Case {
    const char* what;
    std::string body;
    K kind;
    std::string text;
  };
  // Columns count the characters read so far on the line, from 1, so they show when the parser
  // gave up. A repeated key is refused as soon as the key is read, before its value: in the
  // doubled prompt the second key ends at column 22. The kind does not simply mean malformed JSON:
  // seven elements in an array and too many levels are both K::syntax, although the text itself is
  // well formed.
  const Case cases[] = {
      {"nothing", "", K::syntax, "EOF while parsing a value at line 1 column 0"},
      {"blanks only", "  \n ", K::syntax, "EOF while parsing a value at line 2 column 1"},
      {"no prompt", R"({"system":"x"})", K::data, "missing field `prompt` at line 1 column 14"},
      {"an empty object", "{}", K::data, "missing field `prompt` at line 1 column 2"},
      {"a prompt twice", R"({"prompt":"a","prompt":"b"})", K::data, "duplicate field `prompt` at line 1 column 22"},
      {"an image twice, even null", R"({"prompt":"a","image_b64":null,"image_b64":"x"})", K::data,
       "duplicate field `image_b64` at line 1 column 42"},
      {"a number for the prompt", R"({"prompt":5})", K::data,
       "prompt: invalid type: integer `5`, expected a string at line 1 column 11"},
      {"a null prompt", R"({"prompt":null})", K::data,
       "prompt: invalid type: null, expected a string at line 1 column 14"},
      {"a negative max_tokens", R"({"prompt":"p","max_tokens":-1})", K::data,
       "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 29"},
      {"a max_tokens past 32 bits", R"({"prompt":"p","max_tokens":4294967296})", K::data,
       "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {"a max_tokens with a fraction", R"({"prompt":"p","max_tokens":10.5})", K::data,
       "max_tokens: invalid type: floating point `10.5`, expected u32 at line 1 column 31"},
      {"a max_tokens as text", R"({"prompt":"p","max_tokens":"5"})", K::data,
       "max_tokens: invalid type: string \"5\", expected u32 at line 1 column 30"},
      {"a temperature as text", R"({"prompt":"p","temperature":"hot"})", K::data,
       "temperature: invalid type: string \"hot\", expected f32 at line 1 column 33"},
      {"a null temperature", R"({"prompt":"p","temperature":null})", K::data,
       "temperature: invalid type: null, expected f32 at line 1 column 32"},
      {"a number for the image", R"({"prompt":"p","image_b64":5})", K::data,
       "image_b64: invalid type: integer `5`, expected a string at line 1 column 27"},
      {"a model id that is a list", R"({"prompt":"p","model_id":[]})", K::data,
       "model_id: invalid type: sequence, expected a string at line 1 column 26"},
      {"an empty array", "[]", K::data,
       "invalid length 0, expected struct InferenceRequest with 6 elements at line 1 column 2"},
      {"an array of seven", R"(["p","s",5,0.5,"m",null,1])", K::syntax, "trailing characters at line 1 column 25"},
      {"an array of six and a trailing comma", R"(["p","s",5,0.5,"m",null,])", K::syntax,
       "trailing comma at line 1 column 25"},
      {"a number first in the array", "[5]", K::data,
       "[0]: invalid type: integer `5`, expected a string at line 1 column 2"},
      {"text for max_tokens in the array", R"(["p","s","x"])", K::data,
       "[2]: invalid type: string \"x\", expected u32 at line 1 column 12"},
      {"a string", R"("text")", K::data,
       "invalid type: string \"text\", expected struct InferenceRequest at line 1 column 6"},
      {"something after the object", "{\"prompt\":\"p\"} x", K::syntax, "trailing characters at line 1 column 16"},
      {"a trailing comma", R"({"prompt":"p",})", K::syntax, "trailing comma at line 1 column 15"},
      {"a key that is no string", R"({5:1})", K::syntax, "key must be a string at line 1 column 2"},
      {"an unclosed string in a skipped value", R"({"prompt":"p","x":"abc)", K::syntax,
       "x: EOF while parsing a string at line 1 column 22"},
      {"128 levels in a skipped value", deep_ignored_value(127), K::syntax,
       deep_path + ": recursion limit exceeded at line 1 column 145"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = parse_request_body(c.body);
    // A body that is wrongly accepted ends the test here, because error() may not be read from a
    // result that holds a value.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text, c.text);
    EXPECT_EQ(read.error().kind, c.kind);
  }
  // 127 levels, the outer object counted, are read.
  EXPECT_TRUE(parse_request_body(deep_ignored_value(126)).has_value());
}

// The socket record is the id followed by the same fields as a body. A missing id is no error and
// reads as an empty string; the session later swaps it for one made from the clock, as the tests
// of choose_socket_request_id show.
TEST(ParseSocketRequest, TheIdBesideTheBodysFields) {
  struct Case {
    const char* what;
    std::string frame;
    InferenceSocketRequest read;
  };
  const Case cases[] = {
      {"prompt and id", R"({"prompt":"p","request_id":"r1"})", {"r1", request("p")}},
      {"no id", R"({"prompt":"p"})", {"", request("p")}},
      {"every field",
       R"({"request_id":"r","prompt":"p","system":"s","max_tokens":3,"temperature":0.5,"model_id":"medgemma","image_b64":null})",
       {"r", request("p", "s", 3, 0.5f, "medgemma")}},
      {"other spellings are skipped", kCamelCaseKeys, {"", request("p")}},
      {"a nested object of arrays is skipped", R"({"prompt":"p","extra":{"a":[[1],[2,{"b":[]}]]}})",
       {"", request("p")}},
      {"a new line after it", "{\"prompt\":\"p\"}\n", {"", request("p")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = parse_socket_request(c.frame);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.read);
  }
}

// The error here is a bare string, with no kind and no path in front, so the same mistake reads
// differently from the body parser's: a number for the prompt loses its "prompt: " prefix.
TEST(ParseSocketRequest, ErrorTextsWithoutAPath) {
  struct Case {
    const char* what;
    std::string frame;
    std::string text;
  };
  // The id is checked as it is met, so a second one is refused at the end of its key, column 30.
  // Mistakes in the other fields surface at the closing brace: the -1 ends at column 29 but is
  // reported at column 48, after the request_id that follows it. Broken JSON still stops the
  // reading on the spot, even in a skipped value. Unlike a body, a frame may not be an array.
  const Case cases[] = {
      {"nothing", "", "EOF while parsing a value at line 1 column 0"},
      {"plain words", "hello there", "expected value at line 1 column 1"},
      {"an array", R"(["p"])", "invalid type: sequence, expected struct InferenceSocketRequest at line 1 column 1"},
      {"a number", "5", "invalid type: integer `5`, expected struct InferenceSocketRequest at line 1 column 1"},
      {"a null id", R"({"request_id":null,"prompt":"p"})", "invalid type: null, expected a string at line 1 column 18"},
      {"an id twice", R"({"request_id":"a","request_id":"b","prompt":"p"})",
       "duplicate field `request_id` at line 1 column 30"},
      // The body's fields are read at the end of the object.
      {"a prompt twice", R"({"prompt":"a","prompt":"b"})", "duplicate field `prompt` at line 1 column 27"},
      {"no prompt", R"({"system":"s"})", "missing field `prompt` at line 1 column 14"},
      {"an empty object", "{}", "missing field `prompt` at line 1 column 2"},
      {"a number for the prompt", R"({"prompt":5})",
       "invalid type: integer `5`, expected a string at line 1 column 12"},
      {"a max_tokens with a fraction", R"({"prompt":"p","max_tokens":10.5})",
       "invalid type: floating point `10.5`, expected u32 at line 1 column 32"},
      {"a negative max_tokens", R"({"prompt":"p","max_tokens":-1, "request_id":"r"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 48"},
      {"something after the object", "{\"prompt\":\"p\"} x", "trailing characters at line 1 column 16"},
      {"an unclosed string", R"({"prompt":"p","x":"abc)", "EOF while parsing a string at line 1 column 22"},
      {"128 levels", deep_ignored_value(127), "recursion limit exceeded at line 1 column 145"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = parse_socket_request(c.frame);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.text);
  }
  // With the outer object these are 127 levels, the most that is read, so the socket parser has
  // the same limit as the body parser.
  EXPECT_TRUE(parse_socket_request(deep_ignored_value(126)).has_value());
}

}  // namespace
}  // namespace kivo::inference
