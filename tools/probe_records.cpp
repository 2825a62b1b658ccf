// kivo-probe record|arg|query: the record readers and writers from a shell.
//   record TYPE --value|--text|--text-path [--as-value]   JSON on stdin; the record is
//       printed in its direct-text form, or with --as-value in its value form (sorted keys)
//   arg COMMAND KEY [--bytes]    an arguments object on stdin, read as that command's
//       argument (--bytes: as a call that carried a bytes payload instead)
//   query RECORD 'QUERY'         the query record as compact JSON; RECORD `map` gives the
//       name-to-value map that GET /inference/ws reads
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "probe.hpp"
#include "records/alert_requests.hpp"
#include "records/chat_message.hpp"
#include "records/credential_claims.hpp"
#include "records/inference_request.hpp"
#include "records/inventory_records.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "records/model_replies.hpp"
#include "records/patient_record.hpp"
#include "records/query_records.hpp"
#include "records/query_string.hpp"
#include "records/record_write.hpp"
#include "records/roster_member.hpp"
#include "records/speech_requests.hpp"
#include "records/task_record.hpp"
#include "records/ward_config.hpp"

namespace kivo::probe {

namespace {

using records::CallArgs;

// The writers the system uses for each record: the patient ones refuse what could not be
// stored, the health reply writes its status from its readiness, every other record has
// the generic pair.
template <class T>
Result<std::string> written(const T& record, bool as_value) {
  // Only the branch that matches T is compiled for it, so a record type needs just the writers its
  // own branch calls.
  if constexpr (std::is_same_v<T, records::PatientRecord>) {
    if (!as_value) return records::patient_record_to_json(record);
    auto value = records::patient_record_to_value(record);
    if (!value) return fail(value.error());
    return json::write_compact(*value);
  } else if constexpr (std::is_same_v<T, records::PatientEvent>) {
    if (!as_value) {
      std::string out;
      // The writer fills out as it goes and reports separately, so on failure out is dropped and
      // only the error is returned.
      if (auto s = records::write_patient_event_json(record, out); !s) return fail(s.error());
      return out;
    }
    auto value = records::patient_event_to_value(record);
    if (!value) return fail(value.error());
    return json::write_compact(*value);
  } else if constexpr (std::is_same_v<T, records::HealthResponse>) {
    if (!as_value) return records::write_health_response(record);
    return json::write_compact(records::health_response_to_value(record));
  } else {
    return as_value ? json::write_compact(records::record_to_value(record)) : records::record_to_json(record);
  }
}

// How the input reaches the reader: parsed to a JSON value first, read straight from the text, or
// read from the text by the reader that tracks the path.
enum class Source { value, text, text_path };

// One round trip for a record type: read the input in the chosen way, then hand the record to
// written(). The source and as_value are independent, so each type can be tried in six
// combinations, for instance read from text and written in value form.
template <class T>
Result<std::string> read_and_write(std::string_view input, Source source, bool as_value) {
  // A Result has to hold something before the switch, so it starts as a default error. Each case
  // replaces it; a new Source without a case would end as a failure and not as an empty record.
  Result<T, records::RecordReadError> read = tl::unexpected(records::RecordReadError{});
  switch (source) {
    case Source::value: {
      auto value = json::parse(input);
      // Text that is not JSON stops here with the parser's error. In the two text modes the record
      // reader gets the raw text, so malformed JSON is reported by that reader instead.
      if (!value) return fail(value.error().text());
      read = records::read_record_from_value<T>(std::move(*value));
      break;
    }
    case Source::text: read = records::read_record_from_text<T>(input); break;
    case Source::text_path: read = records::read_record_tracking_path<T>(input); break;
  }
  if (!read) return fail(read.error().text());
  return written(*read, as_value);
}

// The function pointer hides the record type: every instantiation of read_and_write has this same
// signature, so one table can hold them all.
struct RecordRow {
  std::string_view name;
  Result<std::string> (*run)(std::string_view input, Source source, bool as_value);
};

// TYPE must equal a name here exactly, including case. A new record needs one row, and that row
// compiles only if the type has the three readers and the writers that written() picks for it.
constexpr RecordRow kRecords[] = {
    {"PatientRecord", read_and_write<records::PatientRecord>},
    {"PatientTriage", read_and_write<records::PatientTriage>},
    {"PatientVitals", read_and_write<records::PatientVitals>},
    {"PatientPlan", read_and_write<records::PatientPlan>},
    {"PatientEvent", read_and_write<records::PatientEvent>},
    {"DietaryProfile", read_and_write<records::DietaryProfile>},
    {"JoinClaims", read_and_write<records::JoinClaims>},
    {"HandoffClaims", read_and_write<records::HandoffClaims>},
    {"SessionExchangeRequest", read_and_write<records::SessionExchangeRequest>},
    {"Task", read_and_write<records::Task>},
    {"ChatMessage", read_and_write<records::ChatMessage>},
    {"AlertRequest", read_and_write<records::AlertRequest>},
    {"EmergencyRequest", read_and_write<records::EmergencyRequest>},
    {"AnnouncementRequest", read_and_write<records::AnnouncementRequest>},
    {"RosterMember", read_and_write<records::RosterMember>},
    {"WardConfig", read_and_write<records::WardConfig>},
    {"InventoryItem", read_and_write<records::InventoryItem>},
    {"InventoryLocation", read_and_write<records::InventoryLocation>},
    {"InventoryRestock", read_and_write<records::InventoryRestock>},
    {"InferenceRequest", read_and_write<records::InferenceRequest>},
    {"TranslateRequest", read_and_write<records::TranslateRequest>},
    {"BatchTranslateRequest", read_and_write<records::BatchTranslateRequest>},
    {"SynthesizeRequest", read_and_write<records::SynthesizeRequest>},
    {"MultiSynthRequest", read_and_write<records::MultiSynthRequest>},
    {"SynthSegment", read_and_write<records::SynthSegment>},
    {"TranslateStreamRequest", read_and_write<records::TranslateStreamRequest>},
    {"LiveSegmentRequest", read_and_write<records::LiveSegmentRequest>},
    {"CallTranslateChunk", read_and_write<records::CallTranslateChunk>},
    {"DownloadRequest", read_and_write<records::DownloadRequest>},
    // Replies: read here only so that their writers can be tried from the shell.
    {"TranslateResponse", read_and_write<records::TranslateResponse>},
    {"BatchTranslateResponse", read_and_write<records::BatchTranslateResponse>},
    {"TranslateStreamResponse", read_and_write<records::TranslateStreamResponse>},
    {"InferenceCompleteResponse", read_and_write<records::InferenceCompleteResponse>},
    {"HealthResponse", read_and_write<records::HealthResponse>},
    {"TranscriptionResult", read_and_write<records::TranscriptionResult>},
};

// Reads one command argument as T and prints it back in the direct-text form; there is no value
// form here. For patient records and events the writer can still refuse after a successful read,
// so an error may come from either step.
template <class T>
Result<std::string> arg_as(std::string_view command, std::string_view key, CallArgs args) {
  auto read = records::parse_record_arg<T>(command, key, args);
  if (!read) return fail(read.error());
  return written(*read, false);
}

// The commands whose record arguments exist so far, until the command table does this.
struct ArgRow {
  // A row is found by command and key together, since the key alone is shared by many commands:
  // "request" appears with both translate_text and tts_synthesize.
  std::string_view command;
  std::string_view key;
  Result<std::string> (*run)(std::string_view command, std::string_view key, CallArgs args);
};

// The last row reads a whole list: its T is a vector, which matches none of the special cases in
// written() and so takes the generic writer.
constexpr ArgRow kArgs[] = {
    {"create_patient", "record", arg_as<records::PatientRecord>},
    {"update_patient", "record", arg_as<records::PatientRecord>},
    {"add_patient_event", "event", arg_as<records::PatientEvent>},
    {"create_task", "task", arg_as<records::Task>},
    {"update_task", "task", arg_as<records::Task>},
    {"send_chat", "msg", arg_as<records::ChatMessage>},
    {"mesh_alert", "req", arg_as<records::AlertRequest>},
    {"mesh_emergency", "req", arg_as<records::EmergencyRequest>},
    {"mesh_announcement", "req", arg_as<records::AnnouncementRequest>},
    {"add_roster_member", "member", arg_as<records::RosterMember>},
    {"update_roster_member", "member", arg_as<records::RosterMember>},
    {"save_ward_config", "config", arg_as<records::WardConfig>},
    {"add_inventory_item", "item", arg_as<records::InventoryItem>},
    {"add_inventory_location", "loc", arg_as<records::InventoryLocation>},
    {"update_inventory_location", "loc", arg_as<records::InventoryLocation>},
    {"consume_inventory", "restock", arg_as<records::InventoryRestock>},
    {"restock_inventory", "restock", arg_as<records::InventoryRestock>},
    {"inference_stream", "request", arg_as<records::InferenceRequest>},
    {"inference_complete", "request", arg_as<records::InferenceRequest>},
    {"translate_text", "request", arg_as<records::TranslateRequest>},
    {"translate_batch", "request", arg_as<records::BatchTranslateRequest>},
    {"tts_synthesize", "request", arg_as<records::SynthesizeRequest>},
    {"tts_synthesize_multi", "request", arg_as<records::MultiSynthRequest>},
    {"translate_stream_oneshot", "request", arg_as<records::TranslateStreamRequest>},
    {"translate_stream_live", "request", arg_as<records::TranslateStreamRequest>},
    {"translate_live_segment", "request", arg_as<records::LiveSegmentRequest>},
    {"call_translate_chunk", "request", arg_as<records::CallTranslateChunk>},
    {"distribution_download", "request", arg_as<records::DownloadRequest>},
    {"distribution_download_all", "requests", arg_as<std::vector<records::DownloadRequest>>},
};

// Query records go straight to the generic writer and not through written(), as none of the types
// listed in kQueries has a writer of its own there.
template <class T>
Result<std::string> query_as(std::string_view query) {
  auto read = records::read_query_record<T>(query);
  if (!read) return fail(read.error().text());
  return records::record_to_json(*read);
}

// Has no failure of its own to report; it returns a Result only so that it fits the same table as
// the query_as rows.
Result<std::string> query_map(std::string_view query) {
  json::Object object;
  for (auto& [name, value] : records::read_query_map(query)) object.set(name, json::Value(value));
  return json::write_compact(json::Value(std::move(object)));
}

struct QueryRow {
  std::string_view name;
  Result<std::string> (*run)(std::string_view query);
};

// "map" is the one row that is not a record type: it runs query_map, while the others are
// instances of query_as.
constexpr QueryRow kQueries[] = {
    {"PublicLookupParams", query_as<records::PublicLookupParams>},
    {"MeshQrParams", query_as<records::MeshQrParams>},
    {"HandoffExportParams", query_as<records::HandoffExportParams>},
    {"SocketJoinParams", query_as<records::SocketJoinParams>},
    {"PatientStatusParams", query_as<records::PatientStatusParams>},
    {"PatientExportParams", query_as<records::PatientExportParams>},
    {"WardConfigParams", query_as<records::WardConfigParams>},
    {"ActivityParams", query_as<records::ActivityParams>},
    {"map", query_map},
};

// Turns a row's result into the program's output and exit status: 0 with the text, or 1 with the
// error.
int print(const Result<std::string>& result) { return result ? print_ok(*result) : print_error(result.error()); }

}  // namespace

int run_record(Args args) {
  constexpr std::string_view kUsage = "usage: kivo-probe record TYPE --value|--text|--text-path [--as-value]";
  if (args.size() < 2 || args.size() > 3) return print_error(kUsage);
  // Left unset on purpose of the chain below: each branch either assigns it or returns, so it has
  // a value before any row is run.
  Source source;
  if (args[1] == "--value") {
    source = Source::value;
  } else if (args[1] == "--text") {
    source = Source::text;
  } else if (args[1] == "--text-path") {
    source = Source::text_path;
  } else {
    return print_error(kUsage);
  }
  // Any other third word is refused here, which is why the count alone can decide as_value on the
  // next line.
  if (args.size() == 3 && args[2] != "--as-value") return print_error(kUsage);
  bool as_value = args.size() == 3;
  for (const auto& row : kRecords) {
    // Standard input is read only once the type is known, so a misspelt type is reported at once
    // and does not wait for input.
    if (row.name == args[0]) return print(row.run(read_stdin(), source, as_value));
  }
  return print_error("unknown record type");
}

int run_arg(Args args) {
  // args[2] is looked at only after the count is known to be 3, so the shorter form never indexes
  // past the end.
  if (args.size() < 2 || args.size() > 3 || (args.size() == 3 && args[2] != "--bytes")) {
    return print_error("usage: kivo-probe arg COMMAND KEY [--bytes]");
  }
  for (const auto& row : kArgs) {
    // Both words must match: create_task with key "record" finds no row and ends as an unknown
    // command argument, although each word occurs in the table.
    if (row.command != args[0] || row.key != args[1]) continue;
    // With --bytes there is no arguments object to parse, so standard input is left unread and the
    // row sees a bytes payload in its place.
    if (args.size() == 3) return print(row.run(row.command, row.key, CallArgs::bytes_payload()));
    // The parsed object stays in this local until the row has read it and the answer is printed.
    auto arguments = json::parse(read_stdin());
    if (!arguments) return print_error(arguments.error().text());
    return print(row.run(row.command, row.key, *arguments));
  }
  return print_error("unknown command argument");
}

// Unlike record and arg, this takes its input from the command line, so the query has to be a
// single shell word; an unquoted & would split the command.
int run_query(Args args) {
  if (args.size() != 2) return print_error("usage: kivo-probe query RECORD 'QUERY-STRING'");
  for (const auto& row : kQueries) {
    if (row.name == args[0]) return print(row.run(args[1]));
  }
  return print_error("unknown query record");
}

}  // namespace kivo::probe
