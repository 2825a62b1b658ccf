// Feeds arbitrary bytes to the JSON parser. Aborts when:
// - an accepted input does not survive a write and re-read in either layout unchanged;
// - a refused input gives a message that is not one of the parser's own texts;
// - skipping the value with the shared reader disagrees with parsing it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json_parse.hpp"
#include "json/json_text_reader.hpp"
#include "json/json_write.hpp"

namespace {

using namespace kivo::json;

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool known_message(const std::string& text) {
  for (int i = 0; i < kErrorCodeCount; ++i) {
    if (text == message(static_cast<ErrorCode>(i))) return true;
  }
  return false;
}

void check_round_trip(const Value& value, bool pretty) {
  std::string text = pretty ? write_pretty(value) : write_compact(value);
  auto again = parse(text);
  if (!again) die("written text does not parse", again.error().text() + "\n" + text);
  if (!(*again == value)) die("re-read value differs", text);
  std::string text_again = pretty ? write_pretty(*again) : write_compact(*again);
  if (text_again != text) die("re-written text differs", text + "\n" + text_again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = parse(input);

  TextReader reader(input);
  std::string scratch;
  auto skipped = reader.skip_value(scratch);
  kivo::Result<void, SyntaxError> whole = skipped ? reader.finish() : skipped;
  if (whole.has_value() != parsed.has_value()) die("skip_value and parse disagree", input);

  if (!parsed) {
    if (!known_message(parsed.error().message)) die("unknown error text", parsed.error().text());
    if (!(whole.error() == parsed.error())) die("skip_value error differs", whole.error().text());
    return 0;
  }
  check_round_trip(*parsed, false);
  check_round_trip(*parsed, true);
  return 0;
}
