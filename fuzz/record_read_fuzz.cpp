// Feeds arbitrary bytes to the record readers, for the records with the most nesting and
// alternative keys. Aborts when:
// - reading from text and reading from the parsed value disagree on an input the text reader
//   accepts (the value reader may accept more: a repeated key keeps its last member there);
// - the path-tracking reader and the plain text reader disagree on success, or its error does
//   not end with the plain reader's error;
// - an accepted record does not survive its written form and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/chat_message.hpp"
#include "json/json_parse.hpp"
#include "records/patient_record.hpp"
#include "records/record_engine.hpp"
#include "records/record_write.hpp"
#include "records/task_record.hpp"

namespace {

using namespace kivo;

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <class T>
void check(std::string_view input) {
  auto from_text = records::read_record_from_text<T>(input);
  auto tracked = records::read_record_tracking_path<T>(input);
  if (from_text.has_value() != tracked.has_value()) die("path tracking changes the outcome", input);
  if (!from_text) {
    const std::string plain = from_text.error().text();
    const std::string with_path = tracked.error().text();
    if (with_path.size() < plain.size() || with_path.compare(with_path.size() - plain.size(), plain.size(), plain) != 0) {
      die("tracked error does not end with the plain error", with_path + "\n" + plain);
    }
    return;
  }
  auto parsed = json::parse(input);
  if (!parsed) die("text reader accepted what the parser refuses", input);
  auto from_value = records::read_record_from_value<T>(*parsed);
  if (!from_value) die("value reader refused what the text reader accepted", from_value.error().text());
  const std::string written = records::record_to_json(*from_text);
  if (records::record_to_json(*from_value) != written) die("text and value readers read differently", input);

  auto again = records::read_record_from_text<T>(written);
  // Deeply nested free-form members can legitimately exceed the budget once wrapped again.
  if (!again) {
    if (again.error().message == "recursion limit exceeded") return;
    die("written record does not read back", again.error().text() + "\n" + written);
  }
  if (records::record_to_json(*again) != written) die("written record reads back differently", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check<records::PatientRecord>(input);
  check<records::Task>(input);
  check<records::ChatMessage>(input);
  return 0;
}
