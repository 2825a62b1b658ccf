// The reading and writing rules every record shares, proven on small records declared here
// (so the rules are tested apart from any one real record): value kinds, the object and
// array forms, the differences between the three sources, positions, paths, the depth
// budget, command arguments and the writer's forms.
#include "records/record_engine.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "records/record_write.hpp"

namespace kivo::records {

enum class Colour { red, green, blue };
template <>
struct EnumNames<Colour> {
  static constexpr std::array<std::string_view, 3> names = {"red", "green", "blue"};
};

// One field of every value type, all defaulted, so each type can be tried alone.
struct Kinds {
  std::string text;
  bool flag = false;
  double f64 = 0;
  float f32 = 0;
  std::int64_t i64 = 0;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> texts;
  json::Object map;
  std::optional<std::string> maybe;
  json::Value any;
  Colour colour = Colour::red;
};
template <>
struct Record<Kinds> {
  static constexpr std::string_view name = "Kinds";
  static constexpr auto fields = std::tuple{
      defaulted("text", &Kinds::text),   defaulted("flag", &Kinds::flag),   defaulted("f64", &Kinds::f64),
      defaulted("f32", &Kinds::f32),     defaulted("i64", &Kinds::i64),     defaulted("i32", &Kinds::i32),
      defaulted("u32", &Kinds::u32),     defaulted("bytes", &Kinds::bytes), defaulted("texts", &Kinds::texts),
      defaulted("map", &Kinds::map),     optional("maybe", &Kinds::maybe),  any_value("any", &Kinds::any),
      defaulted("colour", &Kinds::colour),
  };
};

// A required field after a defaulted one.
struct Translate {
  std::string text;
  std::string source;
  std::string target;
};
template <>
struct Record<Translate> {
  static constexpr std::string_view name = "TranslateRequest";
  static constexpr auto fields = std::tuple{
      required("text", &Translate::text),
      defaulted("source", &Translate::source, "en"),
      required("target", &Translate::target),
  };
};

// Alternative keys.
struct Chat {
  std::string reply_to;
  std::string attachment_url;
  std::string message;
};
template <>
struct Record<Chat> {
  static constexpr std::string_view name = "ChatMessage";
  static constexpr auto fields = std::tuple{
      defaulted("reply_to", &Chat::reply_to).also_as("replyTo"),
      defaulted("attachment_url", &Chat::attachment_url).also_as("attachment"),
      required("message", &Chat::message),
  };
};

struct Restock {
  std::int64_t amount = 0;
};
template <>
struct Record<Restock> {
  static constexpr std::string_view name = "InventoryRestock";
  static constexpr auto fields = std::tuple{required("amount", &Restock::amount)};
};

// Nesting, for paths.
struct Ward {
  std::string id;
  std::vector<std::string> rooms;
};
template <>
struct Record<Ward> {
  static constexpr std::string_view name = "WardConfig";
  static constexpr auto fields = std::tuple{required("id", &Ward::id), defaulted("rooms", &Ward::rooms)};
};
struct Site {
  std::string name;
  Ward main;
  std::vector<Ward> wards;
  std::optional<Ward> spare;
};
template <>
struct Record<Site> {
  static constexpr std::string_view name = "Site";
  static constexpr auto fields = std::tuple{
      defaulted("name", &Site::name, "site"),
      defaulted("main", &Site::main),
      defaulted("wards", &Site::wards),
      optional("spare", &Site::spare),
  };
};

// A record that holds records of its own type, for the depth budget.
struct Tree {
  std::vector<Tree> children;
};
template <>
struct Record<Tree> {
  static constexpr std::string_view name = "Tree";
  static constexpr auto fields = std::tuple{defaulted("children", &Tree::children)};
};

namespace {

// The record written compact, or "error: " + the error's text.
template <class T>
std::string from_value(std::string_view json) {
  auto value = json::parse(json);
  if (!value) return "bad test input: " + value.error().text();
  auto read = read_record_from_value<T>(*value);
  return read ? record_to_json(*read) : "error: " + read.error().text();
}
template <class T>
std::string from_text(std::string_view json) {
  auto read = read_record_from_text<T>(json);
  return read ? record_to_json(*read) : "error: " + read.error().text();
}
template <class T>
std::string from_text_path(std::string_view json) {
  auto read = read_record_tracking_path<T>(json);
  return read ? record_to_json(*read) : "error: " + read.error().text();
}

// The value form of one member of a Kinds read from {key: value}, or "error: " + message.
template <class Read>
std::string kinds_field(Read read, const std::string& key) {
  if (!read) return "error: " + read.error().message;
  return json::write_compact(*record_to_value(*read).as_object()->find(key));
}

struct KindCase {
  std::string key;
  std::string value;     // JSON text
  std::string expected;  // the field's value form, or "error: " + the message
  std::string text_expected = "";  // when reading from text differs
};

// What each value type accepts and how it refuses the rest; one found value of every
// kind is rendered somewhere in here.
const KindCase kKindCases[] = {
    {"text", R"("")", R"("")"},
    {"text", "5", "error: invalid type: integer `5`, expected a string"},
    {"text", "null", "error: invalid type: null, expected a string"},
    {"text", "true", "error: invalid type: boolean `true`, expected a string"},
    {"text", "-1.5", "error: invalid type: floating point `-1.5`, expected a string"},
    {"text", "[]", "error: invalid type: sequence, expected a string"},
    {"text", "{}", "error: invalid type: map, expected a string"},
    {"flag", "false", "false"},
    {"flag", "1", "error: invalid type: integer `1`, expected a boolean"},
    {"flag", R"("true")", R"(error: invalid type: string "true", expected a boolean)"},
    {"f64", "3", "3.0"},
    {"f64", "-3", "-3.0"},
    {"f64", "2.5", "2.5"},
    {"f64", R"("5")", R"(error: invalid type: string "5", expected f64)"},
    {"f64", "null", "error: invalid type: null, expected f64"},
    {"f32", "0.7", "0.699999988079071"},
    {"f32", "16777217", "16777216.0"},
    // Beyond the 32-bit range the value is infinite, which has no JSON form.
    {"f32", "1e39", "null"},
    {"f32", "false", "error: invalid type: boolean `false`, expected f32"},
    {"i64", "-9223372036854775808", "-9223372036854775808"},
    {"i64", "9223372036854775807", "9223372036854775807"},
    {"i64", "9223372036854775808", "error: invalid value: integer `9223372036854775808`, expected i64"},
    {"i64", "3.0", "error: invalid type: floating point `3.0`, expected i64"},
    {"i64", "1e2", "error: invalid type: floating point `100.0`, expected i64"},
    // -0 is a float, whatever the parsed value compares equal to.
    {"i64", "-0", "error: invalid type: floating point `-0.0`, expected i64"},
    {"i64", "0", "0"},
    {"i64", "18446744073709551616", "error: invalid type: floating point `1.8446744073709552e19`, expected i64"},
    {"i64", "-9223372036854775809", "error: invalid type: floating point `-9.223372036854776e18`, expected i64"},
    {"i64", R"("5")", R"(error: invalid type: string "5", expected i64)"},
    {"i32", "-2147483648", "-2147483648"},
    {"i32", "2147483648", "error: invalid value: integer `2147483648`, expected i32"},
    {"i32", "-2147483649", "error: invalid value: integer `-2147483649`, expected i32"},
    {"i32", "-0", "error: invalid type: floating point `-0.0`, expected i32"},
    {"u32", "4294967295", "4294967295"},
    {"u32", "4294967296", "error: invalid value: integer `4294967296`, expected u32"},
    {"u32", "-1", "error: invalid value: integer `-1`, expected u32"},
    {"u32", "-0", "error: invalid type: floating point `-0.0`, expected u32"},
    {"bytes", "[0,255]", "[0,255]"},
    {"bytes", "[256]", "error: invalid value: integer `256`, expected u8"},
    {"bytes", R"("AAE=")", R"(error: invalid type: string "AAE=", expected a sequence)"},
    {"texts", "[]", "[]"},
    {"texts", R"(["b","a","b"])", R"(["b","a","b"])"},
    {"texts", R"(["a",1])", "error: invalid type: integer `1`, expected a string"},
    {"texts", R"("a")", R"(error: invalid type: string "a", expected a sequence)"},
    {"texts", "null", "error: invalid type: null, expected a sequence"},
    {"map", R"({"b":[1],"a":null})", R"({"a":null,"b":[1]})"},
    {"map", "[]", "error: invalid type: sequence, expected a map"},
    {"maybe", "null", "null"},
    {"maybe", R"("")", R"("")"},
    {"maybe", "5", "error: invalid type: integer `5`, expected a string"},
    {"any", "null", "null"},
    {"any", R"([1,{"b":2,"a":1},"x"])", R"([1,{"a":1,"b":2},"x"])"},
    {"colour", R"("blue")", R"("blue")"},
    {"colour", R"({"green":null})", R"("green")"},
    {"colour", R"("Red")", "error: unknown variant `Red`, expected one of `red`, `green`, `blue`"},
    {"colour", R"({"pink":null})", "error: unknown variant `pink`, expected one of `red`, `green`, `blue`"},
    {"colour", "{}", "error: invalid value: map, expected map with a single key"},
    {"colour", R"({"red":null,"blue":null})", "error: invalid value: map, expected map with a single key"},
    {"colour", R"({"red":1})", "error: invalid type: integer `1`, expected unit variant"},
    // From text a kind that can be neither a name nor a map is a syntax error.
    {"colour", "5", "error: invalid type: integer `5`, expected string or map", "error: expected value"},
    {"colour", "null", "error: invalid type: null, expected string or map", "error: expected value"},
    {"colour", "[]", "error: invalid type: sequence, expected string or map", "error: expected value"},
};

TEST(RecordKinds, EachValueTypeAcceptsItsKindOnly) {
  for (const auto& c : kKindCases) {
    const std::string input = "{\"" + c.key + "\":" + c.value + "}";
    auto value = json::parse(input);
    ASSERT_TRUE(value) << input;
    EXPECT_EQ(kinds_field(read_record_from_value<Kinds>(*value), c.key), c.expected) << "value " << input;
    const std::string& text_expected = c.text_expected.empty() ? c.expected : c.text_expected;
    auto text = read_record_from_text<Kinds>(input);
    EXPECT_EQ(kinds_field(text, c.key), text_expected) << "text " << input;
    if (!text) {
      EXPECT_TRUE(text.error().position.has_value()) << input;
    }
  }
}

TEST(RecordKinds, FoundStringsAreQuotedWithEscapes) {
  // Quote and backslash escaped, \0 \t \n \r short, other controls (C1 included) as \u{..}.
  const std::string input = R"({"f64":"q\"b\\0\u0000\t\n\r\u0001\u001f\u007f\u0085é"})";
  const std::string expected = R"(error: invalid type: string "q\"b\\0\0\t\n\r\u{1}\u{1f}\u{7f}\u{85}é", expected f64)";
  EXPECT_EQ(kinds_field(read_record_from_value<Kinds>(*json::parse(input)), "f64"), expected);
  EXPECT_EQ(kinds_field(read_record_from_text<Kinds>(input), "f64"), expected);
}

struct ShapeCase {
  std::string input;
  std::string expected;   // from a JSON value
  std::string from_text;  // from the same input as text: the same, with the position of its error
};

// The object form, the array form and the wrong kinds.
TEST(RecordShapes, ObjectArrayAndOtherKinds) {
  const ShapeCase cases[] = {
      {"null", "error: invalid type: null, expected struct TranslateRequest",
       "error: invalid type: null, expected struct TranslateRequest at line 1 column 4"},
      {"true", "error: invalid type: boolean `true`, expected struct TranslateRequest",
       "error: invalid type: boolean `true`, expected struct TranslateRequest at line 1 column 4"},
      {"5", "error: invalid type: integer `5`, expected struct TranslateRequest",
       "error: invalid type: integer `5`, expected struct TranslateRequest at line 1 column 1"},
      {R"("a")", R"(error: invalid type: string "a", expected struct TranslateRequest)",
       R"(error: invalid type: string "a", expected struct TranslateRequest at line 1 column 3)"},
      {"{}", "error: missing field `text`", "error: missing field `text` at line 1 column 2"},
      {R"({"text":"hi"})", "error: missing field `target`", "error: missing field `target` at line 1 column 13"},
      {R"({"text":"hi","target":"fr"})", R"({"text":"hi","source":"en","target":"fr"})",
       R"({"text":"hi","source":"en","target":"fr"})"},
      // Unknown keys are skipped unexamined; keys are exact.
      {R"({"Text":1,"text":"hi","target":"fr","x":{"y":[null,{"z":[]}]}})", R"({"text":"hi","source":"en","target":"fr"})",
       R"({"text":"hi","source":"en","target":"fr"})"},
      {R"({"TEXT":"hi","target":"fr"})", "error: missing field `text`", "error: missing field `text` at line 1 column 27"},
      // A bad value comes before any missing field.
      {R"({"source":1})", "error: invalid type: integer `1`, expected a string",
       "error: invalid type: integer `1`, expected a string at line 1 column 11"},
      // Default only for an absent key: a present empty text stays empty.
      {R"({"text":"","source":"","target":""})", R"({"text":"","source":"","target":""})",
       R"({"text":"","source":"","target":""})"},
      {"[]", "error: invalid length 0, expected struct TranslateRequest with 3 elements",
       "error: invalid length 0, expected struct TranslateRequest with 3 elements at line 1 column 2"},
      // n is the position of the first missing required field, not the element count.
      {R"(["hi"])", "error: invalid length 2, expected struct TranslateRequest with 3 elements",
       "error: invalid length 2, expected struct TranslateRequest with 3 elements at line 1 column 6"},
      {R"(["hi","de"])", "error: invalid length 2, expected struct TranslateRequest with 3 elements",
       "error: invalid length 2, expected struct TranslateRequest with 3 elements at line 1 column 11"},
      {R"(["hi","de","fr"])", R"({"text":"hi","source":"de","target":"fr"})", R"({"text":"hi","source":"de","target":"fr"})"},
      {R"(["hi",1,"fr","x"])", "error: invalid type: integer `1`, expected a string",
       "error: invalid type: integer `1`, expected a string at line 1 column 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_value<Translate>(c.input), c.expected) << c.input;
    EXPECT_EQ(from_text<Translate>(c.input), c.from_text) << c.input;
  }
  EXPECT_EQ(from_value<Restock>("[]"), "error: invalid length 0, expected struct InventoryRestock with 1 element");
  // All fields defaulted: every shorter array, the empty one too.
  EXPECT_EQ(from_value<Site>("[]"), R"({"name":"site","main":{"id":"","rooms":[]},"wards":[],"spare":null})");
  EXPECT_EQ(from_value<Site>("{}"), from_value<Site>("[]"));
}

// Where JSON text and a parsed value give different answers.
TEST(RecordShapes, TextAndValueDiffer) {
  struct Case {
    std::string input;
    std::string from_value;
    std::string from_text;
  };
  const Case cases[] = {
      // A parsed value already kept the later member.
      {R"({"text":"a","text":"b","target":"c"})", R"({"text":"b","source":"en","target":"c"})",
       "error: duplicate field `text` at line 1 column 18"},
      {R"({"text":"a","text":"a","target":"c"})", R"({"text":"a","source":"en","target":"c"})",
       "error: duplicate field `text` at line 1 column 18"},
      {R"(["a","b","c","d"])", "error: invalid length 4, expected fewer elements in array",
       "error: trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_value<Translate>(c.input), c.from_value) << c.input;
    EXPECT_EQ(from_text<Translate>(c.input), c.from_text) << c.input;
  }
  // An alternative key and the main key fill the same field: refused from either source.
  const std::string both = R"({"message":"m","replyTo":"1","reply_to":"2"})";
  EXPECT_EQ(from_value<Chat>(both), "error: duplicate field `reply_to`");
  EXPECT_EQ(from_text<Chat>(both), "error: duplicate field `reply_to` at line 1 column 39");
  EXPECT_EQ(from_value<Chat>(R"({"message":"m","attachment":"a.png"})"),
            R"({"reply_to":"","attachment_url":"a.png","message":"m"})");
}

// Exact positions of text reads: syntax errors as the value parser gives them, data errors
// at the byte where reading stopped.
TEST(RecordText, ErrorsCarryLineAndColumn) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "error: EOF while parsing a value at line 2 column 1"},
      {"x", "error: expected value at line 1 column 1"},
      {"nul", "error: EOF while parsing a value at line 1 column 3"},
      {R"({"text":"a","target":"b"} {})", "error: trailing characters at line 1 column 27"},
      {"{\"text\":\"a\",\"target\":\"b\"}  \r\n\t ", R"({"text":"a","source":"en","target":"b"})"},
      // Missing field: at the closing brace of its object.
      {"{\n  \"text\": \"a\"\n}", "error: missing field `target` at line 3 column 1"},
      // A refused scalar: its last byte; a refused container: its opening bracket.
      {R"({"text":12345})", "error: invalid type: integer `12345`, expected a string at line 1 column 13"},
      {R"({"text":"a","target":[1,2]})", "error: invalid type: sequence, expected a string at line 1 column 22"},
      {"{\"text\":\n\"a\",\n\"target\":\ntrue}", "error: invalid type: boolean `true`, expected a string at line 4 column 4"},
      // A short array: its closing bracket.
      {R"([ "a" ])", "error: invalid length 2, expected struct TranslateRequest with 3 elements at line 1 column 7"},
      // Syntax errors met while skipping an unknown member or rendering a found value.
      {R"({"zz":[1,2,}, "text":"a","target":"b"})", "error: expected value at line 1 column 12"},
      {R"({"text":tru})", "error: expected ident at line 1 column 12"},
      {R"({"text":"a" "target":"b"})", "error: expected `,` or `}` at line 1 column 13"},
      {R"({"text":"a",})", "error: trailing comma at line 1 column 13"},
      {R"({"text":"a")", "error: EOF while parsing an object at line 1 column 11"},
      {R"({"text" "a"})", "error: expected `:` at line 1 column 9"},
      {R"({1:2})", "error: key must be a string at line 1 column 2"},
      {R"(["a")", "error: EOF while parsing a list at line 1 column 4"},
      {R"(["a",)", "error: EOF while parsing a value at line 1 column 5"},
      {R"(["a","b","c")", "error: EOF while parsing a list at line 1 column 12"},
      {R"(["a","b","c" x)", "error: trailing characters at line 1 column 14"},
      {R"(["a","b","c",])", "error: trailing comma at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text<Translate>(c.input), c.expected) << c.input;
}

// Every way a record reader meets a number (a float field, an integer field, a refused kind
// rendered for its error, an unknown member skipped) stops where the value parser stops on an
// exponent past 32 bits.
TEST(RecordText, ExponentBeyond32BitsStopsWhereTheParserStops) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"f64":100e777777777777777777777777777})", "error: number out of range at line 1 column 21"},
      {R"({"i64":100e777777777777777777777777777})", "error: number out of range at line 1 column 21"},
      {R"({"text":100e777777777777777777777777777})", "error: number out of range at line 1 column 22"},
      {R"({"x":[100e777777777777777777777777777]})", "error: number out of range at line 1 column 20"},
      {R"({"any":-2.5e+99999999999})", "error: number out of range at line 1 column 23"},
      // Zero, or scaled down that far: read as zero, and the rest of the record follows.
      {R"({"f64":0e99999999999,"f32":-1e-99999999999,"x":0.0e99999999999,"u32":7})",
       R"({"text":"","flag":false,"f64":0.0,"f32":-0.0,"i64":0,"i32":0,"u32":7,"bytes":[],"texts":[],"map":{},)"
       R"("maybe":null,"any":null,"colour":"red"})"},
      {R"({"i64":0e99999999999})", "error: invalid type: floating point `0.0`, expected i64 at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text<Kinds>(c.input), c.expected) << c.input;
}

TEST(RecordText, PathTrackingNamesTheElementBeingRead) {
  struct Case {
    std::string input;
    std::string path;
    std::string error;  // with its position
  };
  const Case cases[] = {
      {R"({"name":5})", "name", "invalid type: integer `5`, expected a string at line 1 column 9"},
      // A missing field of the top record has no path; of a nested one, the nested path.
      {R"({"main":{}})", "main", "missing field `id` at line 1 column 10"},
      {R"({"main":{"id":"a","rooms":["1","2",3]}})", "main.rooms[2]",
       "invalid type: integer `3`, expected a string at line 1 column 36"},
      {R"({"wards":[{"id":"a"},{"id":"b","rooms":[7]}]})", "wards[1].rooms[0]",
       "invalid type: integer `7`, expected a string at line 1 column 41"},
      // Too long: an error of the record's own array, not of an element.
      {R"({"wards":[{"id":"a"},["b",["x"],1]]})", "wards[1]", "trailing characters at line 1 column 33"},
      {R"({"spare":null,"spare":{}})", "", "duplicate field `spare` at line 1 column 21"},
      {R"([1])", "[0]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      // Inside skipped and kept-as-is values too, keys as written (escapes undone).
      {R"({"x":{"y":[0,[1,}]}})", "x.y[1][1]", "expected value at line 1 column 17"},
      {R"({"\u006eote\u0073":["\u0041",{"\u0042":[1,}]}],"name":"n"})", "notes[1].B[1]",
       "expected value at line 1 column 43"},
      {R"({"n\u0061me":5})", "name", "invalid type: integer `5`, expected a string at line 1 column 14"},
      // Syntax errors of the record itself belong to the record.
      {R"({"name":"a",})", "", "trailing comma at line 1 column 13"},
      {"5", "", "invalid type: integer `5`, expected struct Site at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_text_path<Site>(c.input), "error: " + (c.path.empty() ? "" : c.path + ": ") + c.error) << c.input;
    EXPECT_EQ(from_text<Site>(c.input), "error: " + c.error) << c.input;
  }
}

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(RecordText, DepthBudgetCountsTheRecordItself) {
  // The record is the first of at most 127 open containers, whether the rest is skipped,
  // kept as a value, or read as lists and nested records.
  struct Case {
    std::string input;
    std::string expected;  // "read", or "error: " + the error text
  };
  const Case cases[] = {
      {R"({"x":)" + nested(126) + "}", "read"},
      {R"({"x":)" + nested(127) + "}", "error: recursion limit exceeded at line 1 column 132"},
      {R"({"any":)" + nested(126) + "}", "read"},
      {R"({"any":)" + nested(127) + "}", "error: recursion limit exceeded at line 1 column 134"},
  };
  for (const auto& c : cases) {
    auto read = read_record_from_text<Kinds>(c.input);
    EXPECT_EQ(read ? "read" : "error: " + read.error().text(), c.expected) << c.input.size();
  }
  // Nested records and lists spend the budget too: each level of a tree is its object and
  // its `children` list, so 63 levels around {} make 127 containers, around {"children":[]} 128.
  auto tree = [](std::string inner) {
    for (int i = 0; i < 63; ++i) inner = R"({"children":[)" + inner + "]}";
    return inner;
  };
  EXPECT_TRUE(read_record_from_text<Tree>(tree("{}")));
  EXPECT_EQ(read_record_from_text<Tree>(tree(R"({"children":[]})")).error().text(),
            "recursion limit exceeded at line 1 column 832");
}

TEST(RecordValue, HandedOverValueReadsLikeABorrowedOne) {
  auto value = json::parse(R"({"text":"t","texts":["a","b"],"map":{"k":[1]},"any":{"z":null},"maybe":"m"})");
  ASSERT_TRUE(value);
  auto borrowed = read_record_from_value<Kinds>(*value);
  auto handed = read_record_from_value<Kinds>(std::move(*value));
  ASSERT_TRUE(borrowed && handed);
  EXPECT_EQ(json::write_compact(record_to_value(*borrowed)), json::write_compact(record_to_value(*handed)));
  EXPECT_EQ(handed->texts, (std::vector<std::string>{"a", "b"}));
}

TEST(RecordLists, ListReadersFailAsAWhole) {
  EXPECT_EQ(*vec_string_from_value(*json::parse(R"(["b","a"])")), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(vec_string_from_value(*json::parse(R"(["b",null])")).error().text(), "invalid type: null, expected a string");
  EXPECT_EQ(vec_string_from_value(*json::parse("{}")).error().text(), "invalid type: map, expected a sequence");
  EXPECT_EQ(vec_value_from_value(*json::parse(R"([1,"a",null,{}])"))->size(), 4u);
  auto wards = records_from_value<Ward>(*json::parse(R"([{"id":"a"},["b",["1"]]])"));
  ASSERT_TRUE(wards);
  EXPECT_EQ((*wards)[1].rooms, std::vector<std::string>{"1"});
  EXPECT_EQ(records_from_value<Ward>(*json::parse(R"([{"id":"a"},{}])")).error().text(), "missing field `id`");
}

TEST(CommandArgs, ErrorsNameTheArgumentAndTheCommand) {
  auto args = *json::parse(R"({"record":{"text":"a"},"nothing":null,"ok":{"text":"a","target":"b"}})");
  struct Case {
    std::string key;
    std::string expected;
  };
  const Case cases[] = {
      {"record", "invalid args `record` for command `translate`: missing field `target`"},
      {"absent", "invalid args `absent` for command `translate`: command translate missing required key absent"},
      {"nothing", "invalid args `nothing` for command `translate`: invalid type: null, expected struct TranslateRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_record_arg<Translate>("translate", c.key, args).error(), c.expected);
  EXPECT_EQ(parse_record_arg<Translate>("translate", "ok", args)->target, "b");
  EXPECT_EQ(parse_record_arg<Translate>("translate", "record", CallArgs::bytes_payload()).error(),
            "invalid args `record` for command `translate`: command translate expected a value for key record but "
            "the IPC call used a bytes payload");
  // Plain argument types go through the same door.
  EXPECT_EQ(parse_record_arg<std::string>("t", "nothing", args).error(),
            "invalid args `nothing` for command `t`: invalid type: null, expected a string");
  // An arguments value that is not an object has no arguments at all.
  EXPECT_EQ(parse_record_arg<Translate>("t", "record", json::Value(json::Array{})).error(),
            "invalid args `record` for command `t`: command t missing required key record");
  // Optional arguments: absent or null is none, anything else must read.
  EXPECT_EQ(parse_optional_record_arg<Translate>("t", "absent", args).value(), std::nullopt);
  EXPECT_EQ(parse_optional_record_arg<Translate>("t", "nothing", args).value(), std::nullopt);
  EXPECT_EQ(parse_optional_record_arg<Translate>("t", "record", args).error(),
            "invalid args `record` for command `t`: missing field `target`");
}

TEST(RecordWrite, FloatsTextsAndKeyOrder) {
  Kinds k;
  k.text = "é/\t\x01\"\\";
  k.f64 = 80;
  k.f32 = 0.7f;
  k.i64 = -5;
  k.colour = Colour::green;
  k.map = json::Object::from_members({{"b", json::Value(1)}, {"a", json::Value(2.0)}});
  EXPECT_EQ(record_to_json(k),
            R"({"text":"é/\t\u0001\"\\","flag":false,"f64":80.0,"f32":0.7,"i64":-5,"i32":0,"u32":0,)"
            R"("bytes":[],"texts":[],"map":{"a":2.0,"b":1},"maybe":null,"any":null,"colour":"green"})");
  EXPECT_EQ(json::write_compact(record_to_value(k)),
            R"({"any":null,"bytes":[],"colour":"green","f32":0.699999988079071,"f64":80.0,"flag":false,)"
            R"("i32":0,"i64":-5,"map":{"a":2.0,"b":1},"maybe":null,"text":"é/\t\u0001\"\\","texts":[],"u32":0})");

  struct FloatCase {
    double value;
    std::string written;
  };
  const FloatCase floats[] = {
      {80, "80.0"},     {0, "0.0"},        {-0.0, "-0.0"},   {1e16, "1e16"}, {0.000001, "1e-6"},
      {0.00001, "0.00001"}, {1e15, "1000000000000000.0"}, {1.5e-7, "1.5e-7"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& f : floats) {
    EXPECT_EQ(record_to_json(f.value), f.written) << f.value;
    EXPECT_EQ(json::write_compact(record_to_value(f.value)), f.written) << f.value;
  }
}

TEST(RecordWrite, WrittenRecordsReadBack) {
  Site site;
  site.name = "north";
  site.main = Ward{"w1", {"1", "2"}};
  site.wards = {Ward{"w2", {}}, Ward{"w3", {"é"}}};
  site.spare = Ward{"", {}};
  const std::string text = record_to_json(site);
  EXPECT_EQ(record_to_json(*read_record_from_text<Site>(text)), text);
  EXPECT_EQ(record_to_json(*read_record_from_value<Site>(record_to_value(site))), text);
  EXPECT_EQ(record_to_json(default_record<Site>()), R"({"name":"site","main":{"id":"","rooms":[]},"wards":[],"spare":null})");
}

}  // namespace
}  // namespace kivo::records
