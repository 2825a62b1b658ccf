// The patient commands through the application's own dispatcher and table: argument rules
// (refused before the operation runs, so no file changes), reply forms, and one round trip of
// every command.
#include <future>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../app/fake_app.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "patient_test_env.hpp"
#include "json/json_write.hpp"
#include "records/record_engine.hpp"

namespace kivo::commands {
namespace {

using testing::parse;
using testing::put;
using testing::text_of;

// One reply as the caller receives it: `json` holds the result when `ok` is true and the error
// otherwise, in both cases as JSON text.
struct Answer {
  bool ok = false;
  std::string json;
};

std::string json_quoted(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

// The reader's own message for a value of the wrong kind.
template <class T>
std::string reader_message(std::string_view value_json) {
  // Expected messages are taken from the reader itself, so the cases test how a message is wrapped
  // and not its wording. If T accepted the value, "<accepted>" would end up in the expected text
  // and the case would fail.
  auto read = records::read_record_from_value<T>(parse(value_json));
  return read ? std::string("<accepted>") : read.error().message;
}

std::string arg_error(std::string_view key, std::string_view command, std::string_view message) {
  return json_quoted(fmt::format("invalid args `{}` for command `{}`: {}", key, command, message));
}

// For patientId and get_patient this gives, as a JSON string: invalid args `patientId` for command
// `get_patient`: command get_patient missing required key patientId.
std::string missing(std::string_view key, std::string_view command) {
  return arg_error(key, command, fmt::format("command {} missing required key {}", command, key));
}

class PatientCommands : public testing::PatientStoreTest {
 protected:
  // Sends one command through the dispatcher and blocks until its reply arrives, so tests can
  // treat a command as a plain function call. A command that never replied would hang the test
  // here.
  Answer call(std::string name, std::string_view args_json, bool bytes = false) {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    // The callback refers to the local promise, so the reply has to arrive before this function
    // returns; waiting on the future ensures that.
    app::ReplyChannel channel([&promise](bool ok, std::string json) { promise.set_value(Answer{ok, std::move(json)}); });
    app::Payload payload;
    payload.is_bytes = bytes;
    if (bytes) {
      payload.bytes = std::string(args_json);
    } else {
      payload.arguments = parse(args_json);
    }
    EXPECT_TRUE(dispatcher_.dispatch_ipc_command(app::Invocation{name, std::move(payload), channel})) << name;
    return future.get();
  }

  // Declared before the dispatcher, which is constructed with it: members are initialised in
  // declaration order and destroyed in reverse.
  app::testing::FakeApp app_;
  app::Dispatcher dispatcher_{app::app_commands(), app_};
};

TEST_F(PatientCommands, MalformedArgumentsAreRefusedBeforeTheOperationRuns) {
  store("PAT-1", R"({"id":"PAT-1","name":"Ana"})");
  put(attachment("PAT-1", "a.txt"), "legacy plain");  // a read would seal it
  struct Case {
    std::string command;
    std::string args;
    std::string rejection;
  };
  // Keys are case-sensitive, so "patientid" counts as missing, while an explicit null for a
  // required key is a value of the wrong kind. The numbers sit just past their ranges: 256 does
  // not fit a byte, and 4294967296 is 2^32, which would become 0 if cut to 32 bits. A record
  // without `id` is refused even for an update, which does not use that id.
  const Case cases[] = {
      {"get_patient", "{}", missing("patientId", "get_patient")},
      {"get_patient", R"({"patientid":"PAT-1"})", missing("patientId", "get_patient")},
      {"get_patient", R"({"patientId":42})", arg_error("patientId", "get_patient", reader_message<std::string>("42"))},
      {"get_patient", R"({"patientId":null})",
       arg_error("patientId", "get_patient", reader_message<std::string>("null"))},
      {"list_patients", R"({"full":"yes"})", arg_error("full", "list_patients", reader_message<bool>(R"("yes")"))},
      {"update_patient", "{}", missing("patientId", "update_patient")},
      {"update_patient", R"({"patientId":"PAT-1","record":{"name":"x"}})",
       arg_error("record", "update_patient", "missing field `id`")},
      {"create_patient", R"({"record":null})",
       arg_error("record", "create_patient", reader_message<records::PatientRecord>("null"))},
      {"add_patient_event", R"({"patientId":"PAT-1","event":{"id":"e"}})",
       arg_error("event", "add_patient_event", "missing field `timestamp`")},
      {"update_patient_status", R"({"patientId":"PAT-1"})", missing("status", "update_patient_status")},
      {"delete_patient", R"({"patientId":["PAT-1"]})",
       arg_error("patientId", "delete_patient", reader_message<std::string>(R"(["PAT-1"])"))},
      {"upload_attachment", R"({"patientId":"PAT-1","filename":"b.txt","data":[1,256]})",
       arg_error("data", "upload_attachment", reader_message<std::vector<std::uint8_t>>("[1,256]"))},
      {"upload_attachment", R"({"patientId":"PAT-1","filename":"b.txt","data":"aGk="})",
       arg_error("data", "upload_attachment", reader_message<std::vector<std::uint8_t>>(R"("aGk=")"))},
      {"upload_attachment", R"({"patientId":"PAT-1","filename":"b.txt","data":null})",
       arg_error("data", "upload_attachment", reader_message<std::vector<std::uint8_t>>("null"))},
      {"get_attachment", R"({"patientId":"PAT-1"})", missing("filename", "get_attachment")},
      {"delete_attachment", R"({"filename":"a.txt"})", missing("patientId", "delete_attachment")},
      {"public_patient_lookup", R"({"name":"an","all":"1"})",
       arg_error("all", "public_patient_lookup", reader_message<std::int32_t>(R"("1")"))},
      {"public_patient_lookup", R"({"name":"an","all":4294967296})",
       arg_error("all", "public_patient_lookup", reader_message<std::int32_t>("4294967296"))},
      {"patient_restore", R"({"records":{"id":"PAT-1"}})",
       arg_error("records", "patient_restore", reader_message<std::vector<json::Value>>(R"({"id":"PAT-1"})"))},
      {"patient_restore", R"({"records":null})",
       arg_error("records", "patient_restore", reader_message<std::vector<json::Value>>("null"))},
  };
  // One snapshot covers all the cases. The plain a.txt makes it sensitive to reads as well, since
  // a read that got through would change that file.
  const auto before = tree();
  for (const Case& c : cases) {
    const Answer answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer.json, c.rejection) << c.command << " " << c.args;
  }
  // A bytes payload has no keys, so the command is refused at its first argument with a message of
  // its own.
  const Answer bytes = call("get_attachment", "raw", true);
  EXPECT_EQ(bytes.json, arg_error("patientId", "get_attachment",
                                  "command get_attachment expected a value for key patientId but the IPC call used a "
                                  "bytes payload"));
  EXPECT_EQ(tree(), before);
}

TEST_F(PatientCommands, OptionalArgumentsTreatAbsentAndNullAlike) {
  store("PAT-1", R"({"id":"PAT-1","name":"Ana","publicOptIn":true})");
  // The answer without arguments is the baseline; null and an explicit false must give exactly the
  // same text.
  const std::string rows = call("list_patients", "{}").json;
  for (const char* args : {R"({"status":null})", R"({"status":null,"full":null})", R"({"full":false})"}) {
    EXPECT_EQ(call("list_patients", args).json, rows) << args;
  }
  const std::string found = call("public_patient_lookup", R"({"name":"an"})").json;
  EXPECT_EQ(found, R"([{"name":"Ana","roomNumber":"","ward":""}])");
  for (const char* args : {R"({"name":"an","all":0})", R"({"name":"an","all":1})", R"({"name":"an","all":null})"}) {
    EXPECT_EQ(call("public_patient_lookup", args).json, found) << args;
  }
  // Without a name the lookup answers with an empty list, not with every patient who opted in.
  EXPECT_EQ(call("public_patient_lookup", "{}").json, "[]");
}

TEST_F(PatientCommands, EveryCommandRoundTrips) {
  // The empty id asks for a generated one. The steps below are built from the id in the reply, so
  // nothing after this can run if creation fails.
  const Answer created = call("create_patient", R"({"record":{"id":"","name":"Ana","admittedAt":"2025-03-14T09:00:00+01:00"}})");
  ASSERT_TRUE(created.ok) << created.json;
  // A record reply is in the record's declared order, id first.
  ASSERT_TRUE(created.json.starts_with(R"({"id":"PAT-)")) << created.json;
  const std::string id = text_of(parse(created.json), "id");
  const std::string pid = R"("patientId":")" + id + "\"";

  struct Step {
    std::string command;
    std::string args;
    bool ok;
    std::string reply;  // empty: not compared
  };
  // The steps share one patient and depend on their order: the attachment is read before and after
  // its deletion, and the restore comes after the patient is deleted. The update carries the id
  // "ignored", yet later steps still find the patient under the original id. The restore counts
  // three entries and accepts one.
  const Step steps[] = {
      {"get_patient", "{" + pid + "}", true, ""},
      {"update_patient", "{" + pid + R"(,"record":{"id":"ignored","name":"Ana Ruiz"}})", true, ""},
      {"add_patient_event",
       "{" + pid + R"(,"event":{"id":"e1","timestamp":"2025-03-14T10:00:00+01:00","type":"note","summary":"ok"}})", true,
       ""},
      {"update_patient_status", "{" + pid + R"(,"status":"stable"})", true,
       R"({"id":")" + id + R"(","status":"stable"})"},
      {"upload_attachment", "{" + pid + R"(,"filename":"a.pdf","data":[37,80,68]})", true,
       R"({"filename":"a.pdf","patientId":")" + id + "\"}"},
      {"get_attachment", "{" + pid + R"(,"filename":"a.pdf"})", true, "[37,80,68]"},
      {"delete_attachment", "{" + pid + R"(,"filename":"a.pdf"})", true,
       R"({"deleted":"a.pdf","patientId":")" + id + "\"}"},
      {"get_attachment", "{" + pid + R"(,"filename":"a.pdf"})", false, json_quoted("File not found")},
      {"list_patients", R"({"status":"stable"})", true, ""},
      {"patient_snapshot", "{}", true, ""},
      {"delete_patient", "{" + pid + "}", true, "null"},
      {"get_patient", "{" + pid + "}", false, json_quoted("Patient not found")},
      {"patient_restore", R"({"records":[{"id":")" + id + R"(","name":"Back"},{"id":"x"},3]})", true,
       R"({"restored":1,"total":3})"},
  };
  for (const Step& step : steps) {
    const Answer answer = call(step.command, step.args);
    EXPECT_EQ(answer.ok, step.ok) << step.command << ": " << answer.json;
    if (!step.reply.empty()) {
      EXPECT_EQ(answer.json, step.reply) << step.command;
    }
  }
  // The restored record holds just the fields given to the restore. The status, event and other
  // fields from before the deletion must not come back.
  const json::Value restored = stored(id);
  EXPECT_EQ(restored, parse(R"({"id":")" + id + R"(","name":"Back"})"));
}

TEST_F(PatientCommands, RecordRepliesAndStoredRepliesHaveTheirForms) {
  // PAT-x is not stored yet, and an update must report that instead of creating the patient.
  const Answer updated_missing = call("update_patient", R"({"patientId":"PAT-x","record":{"id":"PAT-x","name":""}})");
  EXPECT_EQ(updated_missing.json, json_quoted("Patient not found"));
  store("PAT-x", R"({"id":"PAT-x","name":"Ana","zeta":1})");
  const Answer got = call("get_patient", R"({"patientId":"PAT-x"})");
  EXPECT_EQ(got.json, R"({"id":"PAT-x","name":"Ana","zeta":1})") << "the stored record, sorted keys";
  const Answer rows = call("list_patients", R"({"full":true})");
  EXPECT_EQ(rows.json, R"([{"id":"PAT-x","name":"Ana","zeta":1}])");
  // The arguments themselves are well formed, so this refusal comes from the operation: 200 is
  // over the limit of 130, and the message arrives without the "invalid args" wrapping.
  const Answer invalid = call("update_patient", R"({"patientId":"PAT-x","record":{"id":"PAT-x","name":"A","age":200}})");
  EXPECT_EQ(invalid.json, json_quoted("Age must be between 0 and 130, or left blank."));
}

}  // namespace
}  // namespace kivo::commands
