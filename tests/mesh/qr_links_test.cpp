// The device links and their codes: the base URL's scheme and port rules, the links of the
// four operations with the credentials they carry, the drawing, and the codes read back by a
// real scanner (rsvg-convert draws the SVG as PNG, zbarimg reads it). The last group runs the
// commands through `kivo-probe cmd`, as a tester would.
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../storage/storage_test_env.hpp"
#include "commands/setup/certificates.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "mesh/handoff_token.hpp"
#include "mesh/join_token.hpp"
#include "mesh/lan_address.hpp"
#include "mesh/qr_links.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "storage/record_store.hpp"
#include "text/base64.hpp"

namespace kivo::mesh {
namespace {

namespace fs = std::filesystem;
using kivo::testing::run_program;
using records::CredentialKind;
using records::JoinClaims;

// Builds links under a fixed address and clock, takes them apart again and compares each piece
// with what was asked for. The usual path is from a command's JSON answer through member() and
// text_of() to the link, through parameter() to the credential, and from there to its verified
// claims; scan() goes the other way, from the drawn image back to the link. The helpers return
// marker texts such as <absent> when something is missing, so a failed comparison says what went
// wrong. T is the time at which QrLinks stops the clock, and expected expiry times are counted
// from it.
constexpr std::int64_t T = 1700000000;
constexpr std::string_view kDataUrlPrefix = "data:image/svg+xml;base64,";

// Both failures give a text that is no SVG, so callers need no check of their own: the comparison
// or the scan that follows fails and shows it.
std::string svg_of(const json::Value& image) {
  const std::string* url = image.as_string();
  if (url == nullptr || !url->starts_with(kDataUrlPrefix)) return "<not an SVG data URL>";
  return text::base64_decode(std::string_view(*url).substr(kDataUrlPrefix.size())).value_or("<not base64>");
}

// What a phone's scanner reads from the code.
std::string scan(const json::Value& image) {
  kivo::testing::TempFolder scratch;
  kivo::testing::put(scratch / "code.svg", svg_of(image));
  const auto drawn = run_program("/usr/bin/rsvg-convert", {"-o", (scratch / "code.png").string(),
                                                           (scratch / "code.svg").string()});
  if (drawn.exit_code != 0) return "<rsvg-convert failed: " + drawn.err + ">";
  const auto read = run_program("/usr/bin/zbarimg", {"--raw", "-q", (scratch / "code.png").string()});
  // zbarimg also exits with an error when it finds no code in the picture, so an unreadable
  // drawing ends here.
  if (read.exit_code != 0) return "<zbarimg failed: " + read.err + ">";
  std::string text = read.out;
  // zbarimg ends its output with a newline of its own. Only one is taken off, so a newline
  // belonging to the encoded text would remain.
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// Returns a reference into the object, so the object must outlive its use; a temporary lasts to
// the end of the full expression, which is enough for the nested calls below.
const json::Value& member(const json::Value& object, std::string_view key) {
  // Static because a reference to it is returned. It is a string and not null, so that a test for
  // a null member, as for qr_image, cannot pass when the key is absent.
  static const json::Value missing("<missing>");
  const json::Value* found = object.as_object() ? object.as_object()->find(key) : nullptr;
  return found ? *found : missing;
}

// Gives the keys in the object's own order, so comparing the list checks the order as well as the
// presence of the keys. A value that is no object gives an empty list.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  if (const json::Object* o = object.as_object()) {
    for (const auto& [key, value] : *o) keys.push_back(key);
  }
  return keys;
}

// A string comes back without quotes, other values as compact JSON, so a null or a number in the
// wrong place appears readably in the failure.
std::string text_of(const json::Value& value) {
  const std::string* s = value.as_string();
  return s ? *s : json::write_compact(value);
}

// The text after "<parameter>=" up to the next "&" or the end.
std::string parameter(const std::string& link, const std::string& name) {
  std::smatch m;
  // The leading ? or & keeps a name from matching the tail of a longer one. The name goes into the
  // pattern unescaped, so it must hold no regex characters. An & inside a value is written %26 in
  // the link and so cannot cut the match short.
  if (!std::regex_search(link, m, std::regex("[?&]" + name + "=([^&]*)"))) return "<absent>";
  return m[1].str();
}

class QrLinks : public storage::testing::DataDirTest {
 protected:
  QrLinks() {
    // A value set in the tester's own shell would otherwise change the scheme, the port or the
    // certificate folder that the tests expect.
    for (const char* name : {"KIVO_USE_SSL", "KIVO_FRONTEND_PORT", "KIVO_DEV_SSL"}) env_.set(name, std::nullopt);
  }
  void add_patient(const std::string& id, const json::Value& record) {
    // ASSERT_TRUE returns from this helper only: after a failed write the test is marked as failed
    // but the calling body runs on.
    ASSERT_TRUE(storage::write_json_secure(data() / (id + ".json"), record));
  }

  kivo::testing::ScopedEnv env_;
  ScopedLanProbeTarget lan_{"127.0.0.1"};
  // A clock that stands still makes expiry times exact: a join credential made here ends at T +
  // 900, fifteen minutes later.
  platform::ScopedClock clock_{[] { return platform::SystemTime(std::chrono::seconds(T)); }};
  ScopedFreshMeshKey mesh_key_;
};

// KIVO_USE_SSL counts by being present, so even 0 or an empty value gives https; without it the
// certificate decides. The scheme picks the default port, 7780 for https and 7778 for http.
// KIVO_FRONTEND_PORT replaces only the port and is copied as it stands, blanks included, and an
// empty one leaves a bare colon.
TEST_F(QrLinks, BaseUrlFollowsTheEnvironmentAndTheCertificate) {
  struct Case {
    std::optional<std::string> use_ssl;
    std::optional<std::string> port;
    bool cert;
    const char* base;
  } cases[] = {
      {std::nullopt, std::nullopt, false, "http://127.0.0.1:7778"},
      {std::nullopt, std::nullopt, true, "https://127.0.0.1:7780"},
      {"0", std::nullopt, false, "https://127.0.0.1:7780"},
      {"", std::nullopt, false, "https://127.0.0.1:7780"},
      {"\xff", std::nullopt, false, "http://127.0.0.1:7778"},  // not Unicode: absent
      {"\xff", std::nullopt, true, "https://127.0.0.1:7780"},
      {std::nullopt, "", false, "http://127.0.0.1:"},
      {std::nullopt, " 8443 ", false, "http://127.0.0.1: 8443 "},
      {"1", "9000", false, "https://127.0.0.1:9000"},
      {std::nullopt, "\xff", false, "http://127.0.0.1:7778"},
  };
  for (const auto& c : cases) {
    // Lives for one round of the loop, so a case's variables do not reach the next case.
    kivo::testing::ScopedEnv env({{"KIVO_USE_SSL", c.use_ssl}, {"KIVO_FRONTEND_PORT", c.port}});
    std::error_code ec;
    // The certificate of the case before would still be there and turn an http case into https.
    fs::remove_all(data() / "ssl", ec);
    if (c.cert) kivo::testing::put(data() / "ssl" / "cert.pem", "pem");
    EXPECT_EQ(frontend_base_url(), c.base) << c.use_ssl.value_or("(absent)") << " " << c.port.value_or("(absent)");
  }
  // Any entry of that name counts, a link to nothing too.
  fs::create_directories(data() / "ssl");
  // The last case left no ssl folder, hence the new one. A check that follows links, as fs::exists
  // does, would report this entry as missing and the base would be http.
  fs::create_symlink(data() / "nowhere.pem", data() / "ssl" / "cert.pem");
  EXPECT_EQ(frontend_base_url(), "https://127.0.0.1:7780");
}

TEST_F(QrLinks, CertificateFolderIsTheSetupFolderWithoutMakingIt) {
  EXPECT_EQ(certificate_folder(), data() / "ssl");
  // Comes before the first call of setup::ssl_dir(), so a folder found here could only have been
  // made by certificate_folder().
  EXPECT_FALSE(fs::exists(data() / "ssl"));
  EXPECT_EQ(certificate_folder(), setup::ssl_dir());

  // The development layout: a "dev" folder beside the working directory.
  fs::create_directories(root() / "work");
  fs::create_directories(root() / "dev");
  // The working directory belongs to the whole process, so it is put back at the end. The checks
  // in between are EXPECTs, which do not leave the test early.
  const fs::path cwd = fs::current_path();
  fs::current_path(root() / "work");
  {
    kivo::testing::ScopedEnv dev(kivo::testing::EnvChanges{{"KIVO_DEV_SSL", "1"}});
    // The path is compared element by element and not normalised, so the .. has to be in the
    // result.
    EXPECT_EQ(certificate_folder(), root() / "work" / "../dev/ssl");
    EXPECT_EQ(certificate_folder(), setup::ssl_dir());
  }
  {
    // Here the value matters, unlike with KIVO_USE_SSL: yes does not switch to the development
    // folder, 1 does.
    kivo::testing::ScopedEnv dev(kivo::testing::EnvChanges{{"KIVO_DEV_SSL", "yes"}});
    EXPECT_EQ(certificate_folder(), data() / "ssl");
    EXPECT_EQ(certificate_folder(), setup::ssl_dir());
  }
  fs::current_path(cwd);
}

// Letters, digits and the marks - . _ ~ stay as they are; other bytes become % and two capital hex
// digits. So é, two bytes in UTF-8, gives %C3%A9, and a space gives %20, not a plus sign. The
// value with the zero byte is built with its length, since a plain literal would end at that byte.
TEST_F(QrLinks, QueryValuesArePercentEncodedByTheByte) {
  struct Case {
    std::string value;
    const char* encoded;
  } cases[] = {
      {"José Ávila", "Jos%C3%A9%20%C3%81vila"},
      {"aZ09-._~", "aZ09-._~"},
      {"a+b&c=d/e?f#g%h", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h"},
      {"", ""},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"ü", "%C3%BC"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_query_value(c.value), c.encoded) << c.value;
}

// The module size is the smallest whole number of pixels that reaches 220. For 29 modules, 7
// pixels give only 203, so 8 are used and the width is 232; for 185 modules, 1 pixel gives 185, so
// 2 are used and the width is 370.
TEST_F(QrLinks, CodeIsDrawnWithQuietZoneAtLeast220PixelsWide) {
  // Version 1 (21 modules) and 8 quiet modules: 29 modules of 8 pixels. The finder pattern's
  // top row (7 dark modules) starts the path, 4 modules in.
  const std::string one = svg_of(json::Value(render_qr_svg("A")));
  // The path's numbers follow from 8 pixels a module: it starts at 4 x 8 = 32, and the 7 dark
  // modules are 56 wide.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"232\" height=\"232\" "
      "viewBox=\"0 0 232 232\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"232\" height=\"232\" fill=\"#fff\"/>"
      "<path fill=\"#000\" d=\"M32 32h56v8h-56z";
  EXPECT_EQ(one.substr(0, head.size()), head);
  EXPECT_TRUE(one.ends_with("z\"/></svg>\n")) << one;
  EXPECT_EQ(scan(json::Value(render_qr_svg("A"))), "A");
  // Version 40 (177 modules): 185 modules of 2 pixels.
  const std::string forty = svg_of(json::Value(render_qr_svg(std::string(2300, 'a'))));
  EXPECT_NE(forty.find("width=\"370\" height=\"370\" viewBox=\"0 0 370 370\""), std::string::npos);
  EXPECT_NE(forty.find("d=\"M8 8h14v2h-14z"), std::string::npos);
  // Letters keep their case: an encoder folding them to capitals would read back otherwise.
  EXPECT_EQ(scan(json::Value(render_qr_svg("https://127.0.0.1:7780?name=Ann&role=Medic"))),
            "https://127.0.0.1:7780?name=Ann&role=Medic");
}

// 3000 bytes exceed the 2331 that version 40 holds at level M. render_qr_svg then returns an empty
// string, while mesh_qr still delivers the whole link and sets qr_image to null.
TEST_F(QrLinks, TextBeyondEveryVersionGivesNoCodeAndAWarning) {
  log::Capture capture;
  EXPECT_EQ(render_qr_svg(std::string(3000, 'a')), "");
  const auto qr = mesh_qr(std::string(3000, 'a'), std::nullopt);
  EXPECT_EQ(keys_of(qr), (std::vector<std::string>{"app_url", "qr_image"}));
  EXPECT_TRUE(member(qr, "qr_image").is_null());
  EXPECT_TRUE(text_of(member(qr, "app_url")).starts_with("http://127.0.0.1:7778?name=" + std::string(3000, 'a') +
                                                         "&role=responder&join="));
  std::vector<std::string> warnings;
  for (const auto& line : capture.lines()) {
    // Filtered by level and target, so that log lines from elsewhere do not disturb the exact
    // comparison.
    if (line.level == log::Level::warn && line.target == "app_lib::commands::qr") warnings.push_back(line.message);
  }
  // One warning comes from the direct call and one from mesh_qr. The text is cut to 60 characters:
  // in the second, the link's first 27 are followed by 33 of the name.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "QR generation failed for '" + std::string(60, 'a') + "': data too long for a level-M code",
                          "QR generation failed for 'http://127.0.0.1:7778?name=" + std::string(33, 'a') +
                              "': data too long for a level-M code"}));
}

// Link and credential treat the same input differently. The link keeps the text as given, only
// encoded, so blanks around Ann and the capital in Doctor stay; the claims hold it trimmed and the
// role in lower case. Blank input falls back to Volunteer or responder in both. The role patient
// stays in the link, but the credential grants only responder.
TEST_F(QrLinks, MeshQrCarriesTheChosenNameAndRoleAndAJoinCredential) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> role;
    const char* link_name;
    const char* link_role;
    const char* claim_name;
    const char* claim_role;
  } cases[] = {
      {std::nullopt, std::nullopt, "Volunteer", "responder", "Volunteer", "responder"},
      {"José Ávila", "Doctor", "Jos%C3%A9%20%C3%81vila", "Doctor", "José Ávila", "doctor"},
      {"  ", "patient", "Volunteer", "patient", "Volunteer", "responder"},
      {" Ann ", " medic", "%20Ann%20", "%20medic", "Ann", "medic"},
      {"Ann", "\t", "Ann", "responder", "Ann", "responder"},
  };
  for (const auto& c : cases) {
    const json::Value qr = mesh_qr(c.name, c.role);
    EXPECT_EQ(keys_of(qr), (std::vector<std::string>{"app_url", "qr_image"}));
    const std::string link = text_of(member(qr, "app_url"));
    const std::string join = parameter(link, "join");
    EXPECT_EQ(link,
              std::string("http://127.0.0.1:7778?name=") + c.link_name + "&role=" + c.link_role + "&join=" + join);
    // A credential that fails to verify becomes empty claims, so the checks below fail instead of
    // reading a missing value.
    JoinClaims claims = verify_mesh_credential(join).value_or(JoinClaims{});
    EXPECT_TRUE(claims.jti.has_value()) << link;  // random, so that no two links are alike
    claims.jti.reset();
    EXPECT_EQ(claims, (JoinClaims{c.claim_name, c.claim_role, T + 900, CredentialKind::join, std::nullopt, std::nullopt}))
        << link;
    EXPECT_EQ(scan(member(qr, "qr_image")), link);
  }
}

// Unlike in mesh_qr, the name is trimmed for the link as well as for the claims, and the
// credential does carry the role patient, together with the patient's id.
TEST_F(QrLinks, PatientDeviceQrBindsThePatient) {
  add_patient("PAT-001", json::Value(json::Object::from_members({{"name", "  Rosa Díaz "}, {"ward", "W1"}})));
  const auto qr = patient_device_qr("PAT-001");
  ASSERT_TRUE(qr) << qr.error();
  EXPECT_EQ(keys_of(*qr), (std::vector<std::string>{"app_url", "patient_id", "patient_name", "qr_image"}));
  EXPECT_EQ(text_of(member(*qr, "patient_id")), "PAT-001");
  EXPECT_EQ(text_of(member(*qr, "patient_name")), "Rosa Díaz");
  const std::string link = text_of(member(*qr, "app_url"));
  const std::string join = parameter(link, "join");
  EXPECT_EQ(link, "http://127.0.0.1:7778/patient?name=Rosa%20D%C3%ADaz&role=patient&patient=PAT-001&join=" + join);
  JoinClaims claims = verify_mesh_credential(join).value_or(JoinClaims{});
  EXPECT_TRUE(claims.jti.has_value());
  claims.jti.reset();
  EXPECT_EQ(claims, (JoinClaims{"Rosa Díaz", "patient", T + 900, CredentialKind::join, std::nullopt, "PAT-001"}));
  EXPECT_EQ(scan(member(*qr, "qr_image")), link);

  // Records without a usable name.
  const json::Value nameless[] = {
      json::Value(json::Object{}),
      json::Value(json::Object::from_members({{"name", 5}})),
      json::Value(json::Object::from_members({{"name", " \u2003 "}})),
      json::Value(json::Array{}),
  };
  for (const auto& record : nameless) {
    add_patient("PAT-002", record);
    const auto unnamed = patient_device_qr("PAT-002");
    ASSERT_TRUE(unnamed) << unnamed.error();
    EXPECT_EQ(text_of(member(*unnamed, "patient_name")), "Patient");
    EXPECT_EQ(parameter(text_of(member(*unnamed, "app_url")), "name"), "Patient");
  }
}

// An id of the wrong form is told apart from a patient that is not there. For the device code, a
// missing file, one that cannot be opened as a record and a link to nothing all give the same
// message.
TEST_F(QrLinks, PatientQrRefusals) {
  kivo::testing::put(data() / "PAT-003.json", "not sealed, not json");
  fs::create_symlink(data() / "elsewhere.json", data() / "PAT-004.json");
  struct Case {
    const char* id;
    const char* error;
  } cases[] = {
      {"PAT-1/2", "Invalid patient ID"},
      {"pat-1", "Invalid patient ID"},
      {"", "Invalid patient ID"},
      {"PAT-009", "Patient not found"},
      {"PAT-003", "Patient not found"},
      {"PAT-004", "Patient not found"},
  };
  for (const auto& c : cases) {
    const auto device = patient_device_qr(c.id);
    EXPECT_EQ(device ? "<built>" : device.error(), c.error) << c.id;
  }
  // PAT-003 is left out because discharge_qr does not read the record, so unreadable content does
  // not stop it.
  for (const char* id : {"PAT-1/2", "pat-1", "PAT-009"}) {
    const auto discharge = discharge_qr(id, std::nullopt);
    EXPECT_EQ(discharge ? "<built>" : discharge.error(), std::string(id) == "PAT-009" ? "Patient not found"
                                                                                     : "Invalid patient ID")
        << id;
  }
}

// An absent language becomes en, but an empty one stays empty; other values are only
// percent-encoded.
TEST_F(QrLinks, DischargeQrCarriesAHandoffCredential) {
  add_patient("PAT-001", json::Value(json::Object::from_members({{"name", "Rosa"}})));
  struct Case {
    std::optional<std::string> lang;
    const char* in_link;
  } cases[] = {
      {std::nullopt, "en"},
      {"", ""},
      {"pt-BR", "pt-BR"},
      {"zh Hant", "zh%20Hant"},
  };
  for (const auto& c : cases) {
    const auto qr = discharge_qr("PAT-001", c.lang);
    ASSERT_TRUE(qr) << qr.error();
    EXPECT_EQ(keys_of(*qr), (std::vector<std::string>{"qr_image", "url"}));
    const std::string link = text_of(member(*qr, "url"));
    const std::string handoff = parameter(link, "handoff");
    EXPECT_EQ(link, std::string("http://127.0.0.1:7778/lookup?id=PAT-001&lang=") + c.in_link + "&handoff=" + handoff);
    EXPECT_TRUE(verify_handoff_credential(handoff, "PAT-001")) << handoff;
    // The part before the dot is the payload in base64url. Its expiry is T + 2592000 seconds,
    // which is 30 days, against the 15 minutes of a join credential.
    EXPECT_EQ(text::base64url_decode(handoff.substr(0, handoff.find('.'))).value_or(""),
              R"({"patient_id":"PAT-001","exp":1702592000})");
  }
  // Two separate calls are compared, which works only because both give the same link: the payload
  // holds just the patient and the expiry, the clock stands still, and there is no random jti as
  // in a join credential.
  EXPECT_EQ(scan(member(discharge_qr("PAT-001", std::nullopt).value(), "qr_image")),
            text_of(member(discharge_qr("PAT-001", std::nullopt).value(), "url")));

  // The file is only tested for, not read: a record that cannot be opened still gets its code.
  kivo::testing::put(data() / "PAT-005.json", "garbage");
  EXPECT_TRUE(discharge_qr("PAT-005", std::nullopt));

  // Takes the installation key away for the rest of the test, so it comes last. PAT-001 was stored
  // before, so the refusal is due to the key and not to a missing patient.
  storage::ScopedKeyCell no_key{std::nullopt};
  const auto refused = discharge_qr("PAT-001", std::nullopt);
  EXPECT_EQ(refused ? "<built>" : refused.error(), "KIVO installation key is unavailable");
}

TEST_F(QrLinks, PublicLookupQrIsTheLookupPage) {
  // With this set, https and port 7780 are expected although the data directory has no
  // certificate.
  env_.set("KIVO_USE_SSL", "1");
  const json::Value qr = public_lookup_qr();
  EXPECT_EQ(keys_of(qr), (std::vector<std::string>{"qr_image", "url"}));
  EXPECT_EQ(text_of(member(qr, "url")), "https://127.0.0.1:7780/lookup");
  EXPECT_EQ(scan(member(qr, "qr_image")), "https://127.0.0.1:7780/lookup");
}

// The four commands through the built program, each run a process of its own.
class ProbeQr : public storage::testing::DataDirTest {
 protected:
  // The three variables are given as absent so that the child does not inherit them from the
  // shell. The fixed address and clock of QrLinks exist only inside the test process and do not
  // reach it, so the tests here match addresses and expiry times by pattern.
  kivo::testing::ProgramRun cmd(const std::string& command, const std::string& args) {
    return run_program(KIVO_PROBE_PATH, {"cmd", command, args}, {},
                       {{"KIVO_DATA_DIR", data().string()},
                        {"KIVO_USE_SSL", std::nullopt},
                        {"KIVO_FRONTEND_PORT", std::nullopt},
                        {"KIVO_DEV_SSL", std::nullopt}});
  }
  // Read as JSON: a pattern over the whole answer recurses once per character of the QR
  // image and can overflow the stack.
  static std::string field(const std::string& out, const std::string& key) {
    const auto value = json::parse(out);
    if (!value) return "<not JSON>";
    // The pointer leads into value, or to member()'s static text, so the string is copied before
    // value goes. A missing key therefore gives <missing>, while <absent> means that the key is
    // there but holds no string.
    const std::string* text = member(*value, key).as_string();
    return text ? *text : "<absent>";
  }
};

TEST_F(ProbeQr, MeshQrGivesAJoinLink) {
  const auto run = cmd("mesh_qr", "{}");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The 43 characters after the dot are the length of 32 bytes in base64url without padding.
  EXPECT_TRUE(std::regex_match(field(run.out, "app_url"),
                               std::regex(R"(^https?://[0-9.]+:(7780|7778)\?name=Volunteer&role=responder&join=)"
                                          R"([A-Za-z0-9_-]+\.[A-Za-z0-9_-]{43}$)")))
      << run.out;
  EXPECT_TRUE(field(run.out, "qr_image").starts_with(kDataUrlPrefix)) << run.out;

  const auto named = cmd("mesh_qr", R"({"name":"José Ávila","role":"Doctor"})");
  ASSERT_EQ(named.exit_code, 0) << named.out;
  const std::string link = field(named.out, "app_url");
  EXPECT_NE(link.find("?name=Jos%C3%A9%20%C3%81vila&role=Doctor&join="), std::string::npos) << link;
  const std::string join = parameter(link, "join");
  const std::string claims = text::base64url_decode(join.substr(0, join.find('.'))).value_or("");
  // The payload is JSON with the role already in lower case and without keys for what is not set,
  // such as a patient. The jti's 22 characters correspond to 16 bytes.
  EXPECT_TRUE(std::regex_match(
      claims, std::regex(R"(^\{"name":"José Ávila","role":"doctor","exp":[0-9]+,"kind":"join","jti":"[A-Za-z0-9_-]{22}"\}$)")))
      << claims;
  // Null counts as not given and leads to the defaults, whereas a number for the name is refused.
  EXPECT_EQ(cmd("mesh_qr", R"({"name":null,"role":null})").exit_code, 0);
  EXPECT_EQ(cmd("mesh_qr", R"({"name":5})").exit_code, 1);
}

TEST_F(ProbeQr, PatientCommandsTakeTheirArguments) {
  ASSERT_TRUE(storage::write_json_secure(data() / "PAT-001.json",
                                         json::Value(json::Object::from_members({{"name", "Rosa"}}))));
  const auto device = cmd("patient_device_qr", R"({"patientId":"PAT-001"})");
  ASSERT_EQ(device.exit_code, 0) << device.out << device.err;
  EXPECT_EQ(field(device.out, "patient_name"), "Rosa");
  EXPECT_NE(field(device.out, "app_url").find("/patient?name=Rosa&role=patient&patient=PAT-001&join="),
            std::string::npos)
      << device.out;

  const auto discharge = cmd("discharge_qr", R"({"patientId":"PAT-001","lang":"fr"})");
  ASSERT_EQ(discharge.exit_code, 0) << discharge.out << discharge.err;
  const std::string url = field(discharge.out, "url");
  EXPECT_NE(url.find("/lookup?id=PAT-001&lang=fr&handoff="), std::string::npos) << url;
  // Signed with the installation key of the data directory, which this process shares.
  EXPECT_TRUE(verify_handoff_credential(parameter(url, "handoff"), "PAT-001"));

  // The messages are JSON strings on standard output, hence the quotes. The id with ../ must be
  // refused for its form: Patient not found would mean that it had been used to look for a file.
  struct Case {
    const char* command;
    const char* args;
    const char* out;
  } refusals[] = {
      {"patient_device_qr", R"({"patientId":"PAT-404"})", R"("Patient not found")"},
      {"patient_device_qr", R"({"patientId":"x"})", R"("Invalid patient ID")"},
      {"discharge_qr", R"({"patientId":"PAT-404"})", R"("Patient not found")"},
      {"discharge_qr", R"({"patientId":"../PAT-001"})", R"("Invalid patient ID")"},
  };
  for (const auto& c : refusals) {
    const auto run = cmd(c.command, c.args);
    EXPECT_EQ(run.exit_code, 1) << c.command << c.args;
    EXPECT_EQ(run.out, c.out) << c.command << c.args;
  }
  // patientId is required by both commands, while the language may be left out.
  EXPECT_EQ(cmd("patient_device_qr", "{}").exit_code, 1);
  EXPECT_EQ(cmd("discharge_qr", R"({"lang":"fr"})").exit_code, 1);
}

TEST_F(ProbeQr, PublicLookupQr) {
  const auto run = cmd("public_lookup_qr", "{}");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // Plain http on 7778 is certain here, since the variables are absent and the new data directory
  // holds no certificate; only the address varies by machine.
  EXPECT_TRUE(std::regex_match(field(run.out, "url"), std::regex(R"(^http://[0-9.]+:7778/lookup$)"))) << run.out;
}

}  // namespace
}  // namespace kivo::mesh
