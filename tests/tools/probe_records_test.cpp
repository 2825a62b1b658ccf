// Runs the built `kivo-probe record|arg|query` as a shell user would: the checks of the
// record engine's issue, and the usage errors of the three subcommands.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct ProbeRun {
  std::string out;
  int exit_code = -1;
};

// `args` is put on the shell command line as it is (quote what needs quoting).
ProbeRun run_probe(const std::string& args, std::string_view input) {
  fs::path in = fs::temp_directory_path() / ("kivo-probe-records-" + std::to_string(std::random_device{}()) + ".in");
  std::ofstream(in, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  std::string command = std::string("'") + KIVO_PROBE_PATH + "' " + args + " < '" + in.string() + "' 2>/dev/null";
  ProbeRun run;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
    int status = pclose(pipe);
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  }
  fs::remove(in);
  return run;
}

struct Case {
  std::string args;
  std::string input;
  std::string out;         // the whole output, or its beginning when `prefix`
  bool prefix = false;
};

TEST(ProbeRecords, IssueChecks) {
  const Case cases[] = {
      {"record PatientRecord --value", "{\"id\":\"PAT-1\"}\n",
       R"({"id":"PAT-1","name":"","age":0.0,"ageUnit":"years","sex":"U","weight":70.0,)", true},
      {"record PatientRecord --value", "{}\n", "error: missing field `id`"},
      {"record SessionExchangeRequest --text-path", "{\"client_id\":5}\n",
       "error: client_id: invalid type: integer `5`, expected a string at line 1", true},
      {"query ActivityParams 'limit=%2B20'", "", R"({"limit":20})"},
      {"query ActivityParams 'limit='", "", "error: limit: cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    ProbeRun run = run_probe(c.args, c.input);
    if (c.prefix) {
      EXPECT_TRUE(run.out.starts_with(c.out)) << c.args << "\n" << run.out;
    } else {
      EXPECT_EQ(run.out, c.out) << c.args;
    }
    EXPECT_EQ(run.exit_code, c.out.starts_with("error: ") ? 1 : 0) << c.args;
  }
}

TEST(ProbeRecords, SourcesFormsAndUsage) {
  const Case cases[] = {
      {"record PatientTriage --value --as-value", R"(["T1","x"])",
       R"({"gcsCat":"","hemoClass":"","priority":"T1","priorityLabel":"x"})"},
      {"record JoinClaims --text", R"({"kind":"join","exp":1,"role":"r","name":"n"})",
       R"({"name":"n","role":"r","exp":1,"kind":"join"})"},
      {"record JoinClaims --text", R"({"name":"n","role":"r","exp":1,"exp":2,"kind":"join"})",
       "error: duplicate field `exp` at line 1 column 36"},
      {"record PatientEvent --value", R"({"id":"e","timestamp":"t","type":"x","summary":"s","id":"f"})",
       R"({"id":"f","timestamp":"t","type":"x","summary":"s","data":null})"},
      {"record PatientEvent --text-path", R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":{"a":[1,]}})",
       "error: data.a: trailing comma at line 1 column 67"},
      {"record PatientRecord --value", "[1,", "error: EOF while parsing a value at line 1 column 3"},
      {"arg update_patient record", R"({"patientId":"p"})",
       "error: invalid args `record` for command `update_patient`: command update_patient missing required key record"},
      {"arg update_patient record", R"({"record":{"id":"p","weight":null}})",
       "error: invalid args `record` for command `update_patient`: invalid type: null, expected f64"},
      {"arg add_patient_event event", R"({"event":["e","t","x","s"]})",
       R"({"id":"e","timestamp":"t","type":"x","summary":"s","data":null})"},
      {"arg create_patient record --bytes", "",
       "error: invalid args `record` for command `create_patient`: command create_patient expected a value for key "
       "record but the IPC call used a bytes payload"},
      {"query HandoffExportParams ''", "", "error: missing field `handoff`"},
      {"query PublicLookupParams 'name=caf%C3%A9+2'", "", R"({"name":"café 2"})"},
      {"query map 'session=a&session=b'", "", R"({"session":"b"})"},
      {"record Nope --value", "{}", "error: unknown record type"},
      {"record PatientRecord --json", "{}", "error: usage: kivo-probe record TYPE --value|--text|--text-path [--as-value]"},
      {"record PatientRecord", "{}", "error: usage: kivo-probe record TYPE --value|--text|--text-path [--as-value]"},
      {"arg update_patient", "{}", "error: usage: kivo-probe arg COMMAND KEY [--bytes]"},
      {"arg update_patient patientId", "{}", "error: unknown command argument"},
      {"query Nope ''", "", "error: unknown query record"},
      {"query ActivityParams", "", "error: usage: kivo-probe query RECORD 'QUERY-STRING'"},
  };
  for (const auto& c : cases) {
    ProbeRun run = run_probe(c.args, c.input);
    EXPECT_EQ(run.out, c.out) << c.args << " <<< " << c.input;
    EXPECT_EQ(run.exit_code, c.out.starts_with("error: ") ? 1 : 0) << c.args;
  }
}

}  // namespace
