// Every answer that lists patients, byte for byte, over one store of 300 patients with every
// status (the five, none, the empty text, another letter case, a number) and every shape the
// summary row reads (missing triage, text ages, drugs without names, allergies and diets of
// any kind, both opt-in keys), beside one file that does not decrypt: the summary list as the
// operation, as the desktop command (through kivo-probe cmd) and as GET /api/patients, the
// status filters, the full list, the family lookup as the operation and as the public route,
// and the patients of the hub's "sync".
//
// The answers are the literal files under golden/patient_lists, written once by the code
// before the list had an index. The lookup and "sync" keep the directory's own order, which
// differs between file systems, so their files hold one line per patient and the answer is
// expected in the order the directory lists the files.
//
// KIVO_WRITE_PATIENT_GOLDEN=1 writes the files afresh instead of comparing.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/patient_status.hpp"
#include "commands/patients.hpp"
#include "json/json_parse.hpp"
#include "mesh/sync_message.hpp"
#include "patient_routes_env.hpp"
#include "platform/files.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using json::Array;
using json::Object;
using json::Value;

const fs::path kGolden = fs::path(KIVO_GOLDEN_DIR) / "patient_lists";

bool writing_golden() {
  const char* flag = std::getenv("KIVO_WRITE_PATIENT_GOLDEN");
  return flag != nullptr && std::string(flag) == "1";
}

std::string read_golden(const std::string& name) {
  std::ifstream in(kGolden / name, std::ios::binary);
  EXPECT_TRUE(in) << "missing golden file " << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_golden(const std::string& name, const std::string& text) {
  fs::create_directories(kGolden);
  std::ofstream(kGolden / name, std::ios::binary) << text;
}

// The bytes of `name`: written afresh, or compared with what is there.
void expect_golden(const std::string& name, const std::string& got) {
  if (writing_golden()) return write_golden(name, got);
  const std::string want = read_golden(name);
  EXPECT_EQ(got.size(), want.size()) << name;
  EXPECT_TRUE(got == want) << name << ": the answer differs from the golden file";
}

const std::vector<Value> kStatuses = {"active", "stable", "critical", "transferred", "discharged",
                                      Value(),  "",       "Active",   42};
const std::vector<std::string> kNames = {"Ana Lima",    "Bo Chen",  "Çağla Öztürk", "DAVID ŞAHİN", "Émile Roux",
                                         "Fatma Yıldız", "Gül Ay",   "Hana Ito",     "Ingrid Berg", "  Jo  "};

// Patient `n` of the fixture: every choice cycles with its own period, so the 300 cover every
// combination that matters many times over.
Value fixture_patient(int n) {
  Object record;
  const std::string id = fmt::format("PAT-G{:03}", n);
  record.set("id", id);
  if (n % 23 != 5) record.set("name", fmt::format("{} {}", kNames[n % kNames.size()], n));
  if (n % 23 == 6) record.set("name", 17);
  switch (n % 5) {
    case 0: record.set("age", 30 + n % 50); break;
    case 1: record.set("age", 2.5 + n); break;
    case 2: record.set("age", "41"); break;
    case 3: break;
    default: record.set("age", Value()); break;
  }
  if (n % 4 != 3) record.set("sex", n % 2 ? "F" : "M");
  const Value& status = kStatuses[n % kStatuses.size()];
  if (!status.is_null()) record.set("status", status);
  // One admission time that is not text: it sorts last (two would tie, in listing order).
  if (n == 150) {
    record.set("admittedAt", 20260101);
  } else {
    record.set("admittedAt", fmt::format("2026-{:02}-{:02}T{:02}:{:02}:{:02}{}", 1 + n % 12, 1 + n % 28, n % 24,
                                         (n * 7) % 60, (n * 13) % 60, n % 3 == 0 ? "+00:00" : "+02:00"));
  }
  if (n % 6 != 0) record.set("wardId", fmt::format("ward-{}", n % 4));
  if (n % 17 == 1) record.set("wardId", 3);
  if (n % 5 != 4) record.set("roomNumber", fmt::format("R{:02}", n % 20));
  if (n % 7 != 0) record.set("mechanism", n % 2 ? "Blast" : "Fall from height");
  switch (n % 6) {
    case 0: break;
    case 1: record.set("triage", Object::from_members({{"priority", fmt::format("T{}", 1 + n % 4)}})); break;
    case 2: record.set("triage", Object::from_members({{"priority", 2}})); break;
    case 3: record.set("triage", "T1"); break;
    default: record.set("triage", Object::from_members({{"priority", "T3"}, {"notes", "reassess"}})); break;
  }
  switch (n % 4) {
    case 0: record.set("initialVitals", Object::from_members({{"hr", 80 + n % 60}, {"sbp", 120.5}, {"spo2", 97}})); break;
    case 1: record.set("initialVitals", Object::from_members({{"hr", "fast"}, {"spo2", 88.25}})); break;
    case 2: break;
    default: record.set("initialVitals", Array{}); break;
  }
  Array drugs;
  for (int d = 0; d < n % 6; ++d) {
    if ((n + d) % 4 == 1) {
      drugs.push_back(Object::from_members({{"dose", "5 mg"}}));
    } else {
      drugs.push_back(Object::from_members({{"name", fmt::format("Drug{}-{}", d, n % 9)}, {"dose", "1 g"}}));
    }
  }
  if (n % 9 == 8) {
    record.set("plan", Object::from_members({{"drugs", "none"}}));
  } else if (n % 9 != 7) {
    record.set("plan", Object::from_members({{"drugs", std::move(drugs)}, {"notes", "observe"}}));
  }
  switch (n % 5) {
    case 0: record.set("allergies", Array{"penicillin", "latex"}); break;
    case 1: record.set("allergies", Value()); break;
    case 2: record.set("allergies", "none known"); break;
    default: break;
  }
  switch (n % 4) {
    case 0: break;
    case 1: record.set("dietaryProfile", Object::from_members({{"diet", "Soft"}, {"notes", "no pork"}})); break;
    case 2: record.set("dietaryProfile", Value()); break;
    default: record.set("dietaryProfile", Array{1, 2}); break;
  }
  switch (n % 8) {
    case 0: record.set("publicOptIn", true); break;
    case 1: record.set("publicOptIn", false); record.set("public_opt_in", true); break;
    case 2: record.set("publicOptIn", "true"); break;
    case 3: record.set("publicOptIn", 1); break;
    case 4: record.set("public_opt_in", true); break;
    case 5: record.set("publicOptIn", true); record.set("public_opt_in", false); break;
    default: break;
  }
  if (n % 3 == 1) {
    record.set("events", Array{Object::from_members({{"id", fmt::format("e{}", n)},
                                                     {"summary", "Arrived"},
                                                     {"timestamp", "2026-01-01T10:00:00+00:00"},
                                                     {"type", "note"}})});
  }
  if (n % 10 == 9) record.set("customField", Object::from_members({{"kept", true}}));
  return Value(std::move(record));
}

constexpr int kPatients = 300;

const std::vector<std::string> kLookups = {"an", "AN", " ay", "öz", "ÖZ", "şah", "yıl", "jo ", " jo", "émi",
                                           "12", "e",  " e ", "  ", "zz", "1"};

class PatientListsGolden : public PatientRouteTest {
 protected:
  void SetUp() override {
    for (int n = 0; n < kPatients; ++n) {
      const Value patient = fixture_patient(n);
      ASSERT_TRUE(storage::write_json_secure(patient_file(*patient.as_object()->find("id")->as_string()), patient));
    }
    // Not a sealed patient file: left out of every answer. Not a patient file name: never read.
    std::ofstream(patient_file("PAT-G999"), std::ios::binary) << "not a sealed file";
    store("notes", R"({"id":"PAT-notes","name":"Ana Notes","publicOptIn":true})");
  }

  // The patient ids in the order the data directory lists their files.
  std::vector<std::string> listing_order() const {
    std::vector<std::string> ids;
    auto entries = platform::list_directory(data());
    EXPECT_TRUE(entries);
    for (const auto& entry : *entries) {
      if (entry.name.starts_with("PAT-") && entry.name.ends_with(".json")) {
        ids.push_back(entry.name.substr(0, entry.name.size() - 5));
      }
    }
    return ids;
  }
};

std::string compact(const Value& value) { return json::write_compact(value); }

// The reply of the desktop command, through kivo-probe cmd (the window's own dispatch) run
// over the same data directory.
std::string desktop_command(const std::string& command, const std::string& args) {
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::close(out_pipe[0]);
    const char* program = KIVO_PROBE_PATH;
    std::vector<char*> argv{const_cast<char*>(program), const_cast<char*>("cmd"), const_cast<char*>(command.c_str()),
                            const_cast<char*>(args.c_str()), nullptr};
    ::execv(program, argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(PatientListsGolden, SortedListsAnswerTheGoldenBytes) {
  const std::string summary = compact(*commands::list_patients(std::nullopt, std::nullopt));
  expect_golden("list_summary.json", summary);
  expect_golden("list_full.json", compact(*commands::list_patients(std::nullopt, true)));
  expect_golden("list_summary.json", compact(*commands::list_patients(std::nullopt, false)));
  for (const char* status : {"active", "stable", "critical", "transferred", "discharged", "", "Active", "42"}) {
    expect_golden(fmt::format("list_status_{}.json", *status ? status : "empty"),
                  compact(*commands::list_patients(std::string(status), std::nullopt)));
  }
  expect_golden("list_full_status_discharged.json", compact(*commands::list_patients(std::string("discharged"), true)));

  expect_golden("list_summary.json", desktop_command("list_patients", "{}"));
  expect_golden("list_summary.json", desktop_command("list_patients", R"({"status":null,"full":false})"));
  expect_golden("list_status_discharged.json", desktop_command("list_patients", R"({"status":"discharged"})"));
  expect_golden("list_full.json", desktop_command("list_patients", R"({"full":true})"));
  for (std::string_view path : {"/api/patients", "/api/patients?status=critical&full=true"}) {
    const Answer answer = call("GET", path, "responder");
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.header("Content-Type"), "application/json") << path;
    expect_golden("list_summary.json", answer.body);
  }
}

// One line per patient, in id order: its id, a tab and its stored document as compact JSON.
// The frame is asked for twice: the second is made from the texts the first kept.
TEST_F(PatientListsGolden, SyncCarriesEveryReadablePatientAsStoredInListingOrder) {
  const std::string frame = mesh::build_mesh_sync_message().text();
  const Value sync = json::parse(frame).value();
  EXPECT_TRUE(compact(sync) == frame) << "the frame is not the compact text of its object";
  const Value* patients = sync.as_object()->find("patients");
  ASSERT_NE(patients, nullptr);
  if (writing_golden()) {
    std::map<std::string, std::string> lines;
    for (const Value& patient : *patients->as_array()) {
      lines[*patient.as_object()->find("id")->as_string()] = compact(patient);
    }
    std::string text;
    for (const auto& [id, line] : lines) text += id + "\t" + line + "\n";
    return write_golden("sync_patients.tsv", text);
  }
  std::map<std::string, std::string> golden;
  std::istringstream in(read_golden("sync_patients.tsv"));
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    golden[line.substr(0, tab)] = line.substr(tab + 1);
  }
  ASSERT_EQ(golden.size(), 300u);
  std::string want = "[";
  for (const std::string& id : listing_order()) {
    if (!golden.contains(id)) continue;  // the file that does not decrypt
    if (want.size() > 1) want += ",";
    want += golden[id];
  }
  want += "]";
  EXPECT_TRUE(compact(*patients) == want) << "the sync's patients differ from the golden file";
  const std::string framed =
      "{\"clients\":" + compact(*sync.as_object()->find("clients")) + ",\"patients\":" + want + ",\"timestamp\":";
  EXPECT_TRUE(frame.starts_with(framed)) << "the frame's patients differ from the golden file";
  const std::string again = mesh::build_mesh_sync_message().text();
  EXPECT_TRUE(again.starts_with(framed)) << "the second frame's patients differ from the golden file";
  EXPECT_TRUE(again.ends_with(",\"type\":\"sync\"}"));
}

// Per query, every patient that matches, in id order: the query, a tab, the id, a tab and its
// lookup entry. Written by asking each patient alone, so the file holds whole match lists,
// not the first twenty of one directory's order.
TEST_F(PatientListsGolden, LookupAnswersTheGoldenEntriesInListingOrderUpToTwenty) {
  if (writing_golden()) {
    const fs::path aside = root() / "aside";
    fs::create_directories(aside);
    for (const std::string& id : listing_order()) fs::rename(patient_file(id), aside / (id + ".json"));
    std::map<std::string, std::map<std::string, std::string>> found;
    for (int n = 0; n < kPatients; ++n) {
      const std::string id = fmt::format("PAT-G{:03}", n);
      fs::rename(aside / (id + ".json"), patient_file(id));
      for (const std::string& query : kLookups) {
        const Value answer = commands::public_patient_lookup(query);
        for (const Value& entry : *answer.as_array()) found[query][id] = compact(entry);
      }
      fs::rename(patient_file(id), aside / (id + ".json"));
    }
    std::string text;
    for (const std::string& query : kLookups) {
      for (const auto& [id, entry] : found[query]) text += query + "\t" + id + "\t" + entry + "\n";
    }
    return write_golden("lookup_entries.tsv", text);
  }
  std::map<std::string, std::map<std::string, std::string>> golden;
  std::istringstream in(read_golden("lookup_entries.tsv"));
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find('\t');
    const auto second = line.find('\t', first + 1);
    golden[line.substr(0, first)][line.substr(first + 1, second - first - 1)] = line.substr(second + 1);
  }
  ASSERT_FALSE(golden.empty());
  const std::vector<std::string> order = listing_order();
  int asked_over_http = 0;
  for (const std::string& query : kLookups) {
    std::string want = "[";
    int kept = 0;
    for (const std::string& id : order) {
      auto match = golden[query].find(id);
      if (match == golden[query].end() || kept == 20) continue;
      if (kept++ > 0) want += ",";
      want += match->second;
    }
    want += "]";
    EXPECT_TRUE(compact(commands::public_patient_lookup(query)) == want) << "query '" << query << "'";
    // The route's budget is twenty a minute per address: a few queries go over HTTP too.
    if (asked_over_http < 6 && query.find(' ') == std::string::npos) {
      ++asked_over_http;
      std::string escaped;
      for (unsigned char c : query) escaped += fmt::format("%{:02X}", c);
      const Answer answer = call("GET", "/api/public/patients?name=" + escaped, "");
      EXPECT_EQ(answer.status, 200) << query;
      EXPECT_EQ(answer.header("Cache-Control"), "no-store") << query;
      EXPECT_TRUE(answer.body == want) << "route, query '" << query << "'";
    }
  }
}

}  // namespace
}  // namespace kivo::http::api
