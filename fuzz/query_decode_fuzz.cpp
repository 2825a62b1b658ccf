// Feeds arbitrary bytes to the query decoding and the query-record reader. Aborts when:
// - a decoded name or value is not UTF-8, or percent-decoding makes a text longer than its input;
// - the map of the query disagrees with the last value of each name in the decoded pairs;
// - a query record is read although a field of it is given twice, or its values differ from the
//   pairs' (the reader must see exactly what decode_query gives).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "records/query_records.hpp"
#include "records/query_string.hpp"
#include "text/unicode_text.hpp"

namespace {

using namespace kivo;

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);

  if (records::percent_decode(query, true).size() > query.size()) die("percent-decoding grew the text", query);
  if (records::percent_decode(query, false).size() > query.size()) die("percent-decoding grew the text", query);

  const auto pairs = records::decode_query(query);
  std::map<std::string, std::string> last;
  std::map<std::string, int> times;
  for (const auto& pair : pairs) {
    if (!text::is_valid_utf8(pair.name) || !text::is_valid_utf8(pair.value)) die("decoded pair is not UTF-8", query);
    last[pair.name] = pair.value;
    ++times[pair.name];
  }
  if (records::read_query_map(query) != last) die("query map disagrees with the pairs", query);

  auto handoff = records::read_query_record<records::HandoffExportParams>(query);
  const bool repeated = times["handoff"] > 1 || times["lang"] > 1;
  if (handoff) {
    if (repeated) die("a repeated field was read", query);
    if (handoff->handoff != last["handoff"]) die("handoff differs from its pair", query);
    if (handoff->lang.has_value() != (times["lang"] == 1)) die("lang presence differs", query);
    if (handoff->lang && *handoff->lang != last["lang"]) die("lang differs from its pair", query);
  } else if (!repeated && times["handoff"] == 1) {
    die("a query with one handoff was refused", handoff.error().text());
  }

  auto activity = records::read_query_record<records::ActivityParams>(query);
  if (activity && times["limit"] > 1) die("a repeated limit was read", query);
  if (activity && activity->limit) {
    auto n = records::parse_query_unsigned(last["limit"]);
    if (!n || *n != *activity->limit) die("limit differs from its pair", query);
  }
  return 0;
}
