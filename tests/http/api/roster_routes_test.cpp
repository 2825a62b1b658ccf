// The roster routes over HTTPS through the program's route table: an entry made for the
// calling device whatever the body says, a rejoin and a takeover by display name, the
// one-entry ownership of changes, removals and pictures (plain-text refusals, for a doctor
// too), and pictures stored and served byte for byte.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "people_routes_env.hpp"
#include "platform/files.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using kivo::testing::put;
using kivo::testing::slurp;

// Answers are compared as whole strings, so the clock the routes read has to stand at this
// instant.
constexpr std::string_view kJoined = "2026-12-19T06:30:05+00:00";

// Builds the expected text of one entry, compared byte for byte with answers and with the stored
// file. Skills go in as they stand, so the argument must be the text of a JSON array such as
// ["triage"]; the other values are put between quotes without escaping, so they may hold no quote
// or backslash. The defaults describe an entry just made, without picture, notes or task.
std::string member_json(std::string_view id, std::string_view name, std::string_view role, std::string_view status,
                        std::string_view skills = "[]", std::string_view avatar_url = "",
                        std::string_view joined_at = kJoined, std::string_view notes = "",
                        std::string_view assigned_task = "") {
  // The keys stand in alphabetical order, which the comparison depends on, and the arguments
  // follow the placeholders rather than the parameter list. Doubled braces come out of fmt as
  // single ones.
  return fmt::format(
      R"({{"assigned_task":"{}","avatar_url":"{}","id":"{}","joined_at":"{}","name":"{}","notes":"{}","role":"{}",)"
      R"("skills":{},"status":"{}"}})",
      assigned_task, avatar_url, id, joined_at, name, notes, role, skills, status);
}

class RosterRoutes : public PeopleRoutes {
 protected:
  // A picture file to upload, with bytes no image reader would take.
  std::string picture(std::string_view bytes) {
    // The path is fixed: a second call in the same test overwrites the first file, so a form field
    // built earlier then sends the new bytes.
    const auto path = root() / "upload.bin";
    put(path, bytes);
    return path.string();
  }
  // The form field is in curl's syntax: name=@path sends the file as a part of that name. No body
  // is passed, because the form itself is the body.
  Answer upload(std::string_view id, const Caller& caller, std::string form_field) {
    return call("POST", fmt::format("/api/roster/{}/avatar", id), caller, std::nullopt, kJson,
                {"-F", std::move(form_field)});
  }
  // The name on disk comes from the id alone; a file name or type declared by the upload plays no
  // part in it.
  std::filesystem::path avatar_file(std::string_view id) const {
    return data() / "avatars" / (std::string(id) + ".webp");
  }
};

// Of the body, only the skills and the assigned task survive. Id, name and role come from the
// session, the status starts as pending, and the notes and the avatar address come out empty.
TEST_F(RosterRoutes, AnEntryIsMadeForTheCallingDeviceWhateverTheBodySays) {
  const Answer joined = call("POST", "/api/roster", as("responder", "dev-7", "Ana"),
                             R"({"id":"R-boss","name":"Dr. Mallory","role":"doctor","notes":"trust me",)"
                             R"("skills":["triage"],"status":"online","avatar_url":"/elsewhere","assigned_task":"T-1"})");
  // The rejoin further down sends neither skills nor a task and still expects those given here, so
  // a second join keeps them and moves the status from pending to connected.
  const std::string ana = member_json("dev-7", "Ana", "responder", "pending", R"(["triage"])", "", kJoined, "", "T-1");
  expect_answer(joined, 200, kJson, ana, "joined");
  EXPECT_EQ(stored("_roster.json"), "[" + ana + "]");
  expect_answer(call("GET", "/api/roster", as("responder", "dev-8", "Ben")), 200, kJson, "[" + ana + "]", "listed");

  // The same device again: reconnected, still one entry.
  expect_answer(call("POST", "/api/roster", as("responder", "dev-7", "Ana"), R"({"name":"x"})"), 200, kJson,
                member_json("dev-7", "Ana", "responder", "connected", R"(["triage"])", "", kJoined, "", "T-1"),
                "rejoined");
}

TEST_F(RosterRoutes, ADeviceWithTheSameDisplayNameTakesTheEntryOver) {
  ASSERT_EQ(call("POST", "/api/roster", as("responder", "dev-7", "Ana"), R"({"name":"Ana"})").status, 200);
  // The entry keeps the spelling Ana but takes the id, role and skills of the new device, and is
  // connected at once instead of pending. Names match without regard to case or surrounding
  // blanks, so "  ANA " finds it.
  const std::string taken = member_json("tab-2", "Ana", "doctor", "connected", R"(["surgery"])");
  expect_answer(call("POST", "/api/roster", as("doctor", "tab-2", "  ANA "), R"({"name":"n","skills":["surgery"]})"),
                200, kJson, taken, "takeover");
  // A list of one shows that the old entry was replaced rather than left beside the new one.
  EXPECT_EQ(stored("_roster.json"), "[" + taken + "]");
  // The first device owns no entry any more.
  expect_answer(call("PUT", "/api/roster/dev-7", as("responder", "dev-7", "Ana"), R"({"name":"Ana"})"), 404, kJson,
                R"({"error":"Member dev-7 not found"})", "first device");
}

TEST_F(RosterRoutes, TheOwnerChangesItsEntryUnderItsSessionNameAndRole) {
  ASSERT_EQ(call("POST", "/api/roster", as("responder", "dev-7", "Ana"), R"({"name":"Ana"})").status, 200);
  // Status, skills, join time, notes and task are taken from the body; its id, name and role
  // (dev-9, Boss, doctor) are ignored.
  const std::string changed = member_json("dev-7", "Ana", "responder", "busy", R"(["driving","triage"])", "",
                                          "2026-01-01T00:00:00Z", "night shift", "T-4");
  expect_answer(call("PUT", "/api/roster/dev-7", as("responder", "dev-7", "Ana"),
                     R"({"id":"dev-9","name":"Boss","role":"doctor","status":"busy","skills":["driving","triage"],)"
                     R"("joined_at":"2026-01-01T00:00:00Z","notes":"night shift","assigned_task":"T-4"})"),
                200, kJson, changed, "update");
  EXPECT_EQ(stored("_roster.json"), "[" + changed + "]");
}

// Every role that reaches the handler is held to its own entry, with a plain-text refusal;
// a responder's removal of another entry is refused sooner, by the role permissions.
TEST_F(RosterRoutes, ChangesRemovalsAndPicturesOfAnotherEntryAreRefused) {
  // Callers made by as() without an id are dev-7, so the entry of dev-1 is another's to them.
  ASSERT_EQ(call("POST", "/api/roster", as("responder", "dev-1", "Ben"), R"({"name":"Ben"})").status, 200);
  const std::string before = stored("_roster.json");
  constexpr std::string_view kUpdate = "A field client may update only its own roster entry";
  constexpr std::string_view kRemove = "A field client may remove only its own roster entry";
  constexpr std::string_view kUpload = "A field client may upload only its own avatar";
  const std::string pic = "file=@" + picture("RIFF....WEBP");
  struct Case {
    const char* what;
    Caller caller;
    // UPLOAD is no HTTP method but this table's mark for a multipart POST through upload().
    const char* method;
    int status;
    std::string_view type;
    std::string_view answer;
  };
  const Case cases[] = {
      {"a doctor's change", as("doctor"), "PUT", 403, kPlain, kUpdate},
      {"a responder's change", as("responder"), "PUT", 403, kPlain, kUpdate},
      {"a doctor's removal", as("doctor"), "DELETE", 403, kPlain, kRemove},
      {"a paramedic's removal", as("paramedic"), "DELETE", 403, kPlain, kRemove},
      {"a responder's removal", as("responder"), "DELETE", 403, kJson,
       R"({"error":"This action requires a clinical field credential"})"},
      {"a doctor's picture", as("doctor"), "UPLOAD", 403, kPlain, kUpload},
      {"a responder's picture", as("responder"), "UPLOAD", 403, kPlain, kUpload},
      {"a patient's change", patient_device("PAT-1"), "PUT", 403, kJson,
       R"({"error":"This action requires a clinical field credential"})"},
  };
  for (const Case& c : cases) {
    const std::string_view method = c.method;
    // The PUT body has to carry a name, since a body of the wrong shape is refused before
    // ownership and would hide the 403. A method other than UPLOAD or PUT goes out as DELETE.
    const Answer got = method == "UPLOAD" ? upload("dev-1", c.caller, pic)
                       : method == "PUT"  ? call("PUT", "/api/roster/dev-1", c.caller, R"({"name":"Ben","notes":"x"})")
                                          : call("DELETE", "/api/roster/dev-1", c.caller);
    expect_answer(got, c.status, c.type, c.answer, c.what);
  }
  EXPECT_EQ(stored("_roster.json"), before);
  EXPECT_FALSE(std::filesystem::exists(data() / "avatars"));
}

TEST_F(RosterRoutes, TheBodyIsReadBeforeOwnershipAndRemovalNeedsNoEntry) {
  struct Case {
    const char* what;
    const char* path;
    const char* body;
    const char* content_type;
    int status;
    std::string_view type;
  };
  // The caller is dev-7 and nothing is stored, so a check of ownership or existence made first
  // would give 403 for dev-1 and 404 for dev-7. The statuses split by cause: 422 for JSON of the
  // wrong shape, 400 for text that is no JSON, 415 for a body not declared as JSON.
  const Case cases[] = {
      {"no name, another's entry", "/api/roster/dev-1", R"({"role":"medic"})", "application/json", 422, kPlain},
      {"no name, own entry", "/api/roster/dev-7", R"({"role":"medic"})", "application/json", 422, kPlain},
      {"skills of another type", "/api/roster/dev-1", R"({"name":"A","skills":"x"})", "application/json", 422, kPlain},
      {"no JSON", "/api/roster/dev-1", "{", "application/json", 400, kPlain},
      {"not declared as JSON", "/api/roster/dev-1", R"({"name":"A"})", "text/plain", 415, kPlain},
  };
  for (const Case& c : cases) {
    const Answer got = call("PUT", c.path, as("doctor"), c.body, c.content_type);
    EXPECT_EQ(got.status, c.status) << c.what << ": " << got.body;
    EXPECT_EQ(got.header("Content-Type"), std::string(c.type)) << c.what;
  }
  // The position is part of the expected text: {"role":"medic"} has 16 characters, and the lack of
  // a name is noticed at the closing brace, column 16. Another body here needs another number.
  expect_answer(call("POST", "/api/roster", as("doctor"), R"({"role":"medic"})"), 422, kPlain,
                "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 16",
                "a join without a name");
  // Removal of one's own id when nothing is stored under it.
  expect_answer(call("DELETE", "/api/roster/dev-7", as("responder")), 200, kJson, R"({"deleted":"dev-7"})",
                "own id, no entry");
  expect_answer(call("PUT", "/api/roster/dev-7", as("responder"), R"({"name":"Ana"})"), 404, kJson,
                R"({"error":"Member dev-7 not found"})", "a change before joining");
  EXPECT_EQ(stored("_roster.json"), "[]");
}

TEST_F(RosterRoutes, APictureIsStoredAndServedAsUploaded) {
  // The length is given because the text holds a zero byte, where a plain C string would end: 16
  // characters, then 00, ff, CR, LF and two dashes make 22. CR, LF and two dashes also start a
  // multipart delimiter, so a form reader that cuts too early shows here.
  const std::string bytes = std::string("not really webp \x00\xff\r\n--", 22);
  const std::string pic = "file=@" + picture(bytes) + ";filename=face.png;type=image/png";
  // Owning the id is not enough: a picture needs a stored entry, and the refused upload may leave
  // no file behind.
  expect_answer(upload("dev-7", as("responder"), pic), 404, kJson, R"({"error":"Member dev-7 not found"})",
                "before joining");
  EXPECT_FALSE(std::filesystem::exists(avatar_file("dev-7")));
  ASSERT_EQ(call("POST", "/api/roster", as("responder"), R"({"name":"Ana"})").status, 200);

  expect_answer(upload("dev-7", as("responder"), "other=@" + picture(bytes)), 400, kPlain, "No file was provided",
                "no part named file");
  expect_answer(call("POST", "/api/roster/dev-7/avatar", as("responder"), R"({"file":"x"})"), 400, kPlain,
                "Invalid `boundary` for `multipart/form-data` request", "not a form");
  // A form is opened before ownership is looked at.
  expect_answer(call("POST", "/api/roster/dev-1/avatar", as("responder"), R"({"file":"x"})"), 400, kPlain,
                "Invalid `boundary` for `multipart/form-data` request", "not a form, another's id");
  EXPECT_FALSE(std::filesystem::exists(avatar_file("dev-7")));

  expect_answer(upload("dev-7", as("responder"), pic), 200, kJson, R"({"avatar_url":"/api/roster/dev-7/avatar"})",
                "uploaded");
  EXPECT_EQ(slurp(avatar_file("dev-7")), bytes);
  expect_answer(call("GET", "/api/roster", as("responder")), 200, kJson,
                "[" + member_json("dev-7", "Ana", "responder", "pending", "[]", "/api/roster/dev-7/avatar") + "]",
                "listed with its picture");

  const Answer served = call("GET", "/api/roster/dev-7/avatar", as("doctor", "tab-1"));
  expect_answer(served, 200, "image/webp", bytes, "served to anyone admitted");
  // no-store keeps the picture out of caches, so a replaced or removed one is not shown from an
  // old copy.
  EXPECT_EQ(served.header("Cache-Control"), "private, no-store");

  // Removal takes the picture with it.
  expect_answer(call("DELETE", "/api/roster/dev-7", as("responder")), 200, kJson, R"({"deleted":"dev-7"})", "removed");
  EXPECT_FALSE(std::filesystem::exists(avatar_file("dev-7")));
}

// Pictures and chat attachments could fill the disk that the records live on.
TEST_F(RosterRoutes, APictureNeedsRoomOnTheDataDisk) {
  ASSERT_EQ(call("POST", "/api/roster", as("responder"), R"({"name":"Ana"})").status, 200);
  const std::string pic = "file=@" + picture(std::string(100, 'p'));
  {
    // 512u << 20 is 512 MiB, or 536870912 bytes. With 99 bytes more, storing the picture's 100
    // would leave one byte less than 512 MiB. The figure holds while this object lives, so the
    // block ends it before the next upload.
    const platform::ScopedFreeDiskBytes low((512u << 20) + 99);
    expect_answer(upload("dev-7", as("responder"), pic), 503, kJson,
                  R"({"error":"Attachment storage unavailable: less than 512 MiB would stay free on the data disk"})",
                  "the disk is low");
    EXPECT_FALSE(std::filesystem::exists(avatar_file("dev-7")));
  }
  expect_answer(upload("dev-7", as("responder"), pic), 200, kJson, R"({"avatar_url":"/api/roster/dev-7/avatar"})",
                "room again");
  {
    // The picture it replaces gives back its room: the same size again needs none.
    const platform::ScopedFreeDiskBytes low(512u << 20);
    // 512 MiB free, plus the 100 bytes given back, less the 100 written, leaves exactly 512 MiB.
    // That is enough, because the refusal is for less than that.
    expect_answer(upload("dev-7", as("responder"), pic), 200, kJson, R"({"avatar_url":"/api/roster/dev-7/avatar"})",
                  "a replacement of the same size");
  }
}

TEST_F(RosterRoutes, AnyPictureThatCannotBeServedIsABare404) {
  put(data() / "avatars" / "dev-1.webp", "kept");
  // In turn: an id without a picture, an id with a blank, and two that decode to ../x and ..,
  // which must not lead out of the picture directory. The answer is the same for all four, so it
  // does not tell why.
  for (const char* path : {"/api/roster/dev-2/avatar", "/api/roster/a%20b/avatar", "/api/roster/..%2Fx/avatar",
                           "/api/roster/%2E%2E/avatar"}) {
    const Answer got = call("GET", path, as("responder"));
    expect_answer(got, 404, std::nullopt, "", path);
    EXPECT_EQ(got.header("Cache-Control"), std::nullopt) << path;
  }
  // The list shows a picture by the file alone, whatever the stored entry says.
  store("_roster.json",
        R"([{"id":"dev-1","name":"Ben","avatar_url":""},{"id":"dev-2","name":"Cleo","avatar_url":"/stale"}])");
  // The stored entries have no role or status; the list fills them in as responder and available
  // and leaves the join time empty.
  expect_answer(call("GET", "/api/roster", as("responder")), 200, kJson,
                "[" + member_json("dev-1", "Ben", "responder", "available", "[]", "/api/roster/dev-1/avatar", "") + "," +
                    member_json("dev-2", "Cleo", "responder", "available", "[]", "", "") + "]",
                "listed");
  // A picture is served whether or not a member has the id.
  expect_answer(call("GET", "/api/roster/dev-1/avatar", as("responder")), 200, "image/webp", "kept", "no member");
  expect_answer(call("GET", "/api/roster/dev-1/avatar", patient_device("PAT-1")), 403, kJson,
                R"({"error":"This action requires a clinical field credential"})", "a patient");
}

}  // namespace
}  // namespace kivo::http::api
