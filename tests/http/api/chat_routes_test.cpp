// The chat routes through the program's route table over real HTTP: messages built from the
// session and the body's own fields, the last 100 of the chat, sealed attachments with their
// percent-encoded urls and bare 404s, reactions under the session's name, and who may do what.
#include <regex>

#include <gtest/gtest.h>

#include "http/answers.hpp"
#include "json/json_write.hpp"
#include "mesh/chat.hpp"
#include "mesh/chat_store.hpp"
#include "mesh_routes_env.hpp"
#include "platform/files.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using kivo::testing::put;
using kivo::testing::slurp;

// This is the instant the tests expect on every new message. The same moment appears without
// punctuation as 20261219063005 in message ids and stored file names.
constexpr std::string_view kStamp = "2026-12-19T06:30:05+00:00";
// The boundary must not occur inside the bytes of any part, or the reader would end that part
// early.
constexpr std::string_view kBoundary = "kivo-form-7";

// A multipart body of the given parts: name, file name (none: no filename parameter), bytes.
struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  // These are raw bytes: a std::string keeps its length, so zero bytes survive being appended to
  // the form.
  std::string bytes;
};
// Each part is a delimiter line, its headers, a blank line and the bytes. With no parts the result
// is just "--kivo-form-7--" and a line break, which is the empty form of the refusal test.
std::string form_body(const std::vector<FormPart>& parts) {
  std::string body;
  for (const FormPart& part : parts) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", kBoundary, part.name);
    // The name goes between the quotes without escaping, so a test name must not contain a quote
    // or a line break.
    if (part.file_name) body += fmt::format("; filename=\"{}\"", *part.file_name);
    // The line break after the bytes belongs to the next delimiter and not to the content, so a
    // reader that kept it would give back two bytes too many.
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + part.bytes + "\r\n";
  }
  // The two dashes after the boundary mark the end of the form. The test of a form that never ends
  // leaves this line out.
  return body + fmt::format("--{}--\r\n", kBoundary);
}

class ChatRoutes : public MeshRoutesTest {
 protected:
  // POST /api/mesh/chat/upload of `body` read from a file, so any bytes go out as they are.
  Answer upload(const std::string& body, std::string role = "medic",
                std::string content_type = fmt::format("multipart/form-data; boundary={}", kBoundary)) {
    // Each upload overwrites the same file. That works because fetch returns only after curl has
    // finished with it.
    const auto file = temp_.path() / "upload.bin";
    put(file, body);
    // The "@" makes curl read the body from the file, and --data-binary keeps its line breaks,
    // which --data would strip and so break the form.
    return fetch({"-X", "POST", "-H", bearer(session(role)), "-H", "Content-Type: " + content_type,
                  "--data-binary", "@" + file.string(), served_->url("/api/mesh/chat/upload")});
  }
  // This reads the store itself rather than asking the route, so a test can tell what was saved
  // from what was answered. An unreadable store makes value() throw and the test fail.
  std::string stored_text() { return json::write_compact(json::Value(mesh::read_chat_store().value())); }
  std::vector<std::string> attachment_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code given, a missing folder yields an empty range and no exception, so
    // "nothing was stored" reads as an empty list whether or not the folder was ever made.
    for (const auto& entry : std::filesystem::directory_iterator(data() / "attachments" / "chat", ec)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no fixed order, so the names are sorted to make comparisons
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The one message the store holds, with the id the chat gave it replaced by "<id>".
std::string with_id_hidden(std::string text, const std::string& id) {
  // The search restarts at the front after each replacement. The id must not be empty, because an
  // empty text is found at position 0 every time, and it must not occur in "<id>" itself.
  for (auto at = text.find(id); at != std::string::npos; at = text.find(id)) text.replace(at, id.size(), "<id>");
  return text;
}

// The result is empty when the body is not JSON, not an object or has no id, so the caller's own
// check reports the failure. An id that is present has to be a string, since it is dereferenced
// directly.
std::string only_id(const Answer& answer) {
  auto value = json::parse(answer.body);
  if (!value || !value->as_object() || !value->as_object()->find("id")) return "";
  return *value->as_object()->find("id")->as_string();
}

TEST_F(ChatRoutes, AResponderSpeaksUnderTheSessionsNameAndRole) {
  // The body claims another name and role. Both have to be ignored in favour of the session's
  // "Ana" and "responder", as the stored text below shows.
  const Answer sent = call("POST", "/api/mesh/chat", "responder",
                           R"({"message":"hi","sender_name":"X","sender_role":"doctor"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  const std::string id = only_id(sent);
  // The id is the second of sending as 14 digits followed by eight random-looking hex digits, so
  // the pattern can fix the first part and merely the shape of the second.
  EXPECT_TRUE(std::regex_match(id, std::regex("^MSG-20261219063005-[0-9a-f]{8}$"))) << id;
  const std::string stored =
      R"({"attachment_name":"","attachment_url":"","id":"<id>","message":"hi","reactions":{},"reply_to":"",)"
      R"("sender_name":"Ana","sender_role":"responder","target_name":"","timestamp":"2026-12-19T06:30:05+00:00",)"
      R"("translations":{}})";
  // One expected text serves for the answer, the store and the later listing, so the three cannot
  // drift apart. Just the id has to be masked, as the time is fixed.
  EXPECT_EQ(with_id_hidden(sent.body, id), stored);
  EXPECT_EQ(with_id_hidden(stored_text(), id), "[" + stored + "]");
  // The broadcast is a shorter object than the message: it has no id, role or attachment fields,
  // so a listener needs the chat route for those.
  EXPECT_EQ(broadcasts_.seen(),
            std::vector<std::string>{R"({"message":"hi","sender_name":"Ana","target_name":"",)"
                                     R"("timestamp":"2026-12-19T06:30:05+00:00","type":"chat"})"});
  const Answer listed = call("GET", "/api/mesh/chat", "responder");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(with_id_hidden(listed.body, id), "[" + stored + "]");
}

TEST_F(ChatRoutes, TheBodyIsReadFieldByFieldAndNeverRefusedForItsShape) {
  struct Case {
    const char* body;
    const char* stored;  // the stored message, from "message" on, id and sender left out
  };
  // A value of the wrong type counts as absent. That is why an attachment_url of null or 3 falls
  // back to "attachment", while a text there wins over it. With 3 and 4 neither is text and the
  // url ends up empty.
  const Case cases[] = {
      {"{}", R"("message":"","reply_to":"","target_name":"","attachment_url":"","attachment_name":"")"},
      {"[]", R"("message":"","reply_to":"","target_name":"","attachment_url":"","attachment_name":"")"},
      {R"("hi")", R"("message":"","reply_to":"","target_name":"","attachment_url":"","attachment_name":"")"},
      {R"({"message":7,"target_name":"Bo","reply_to":"MSG-1","attachment_name":"scan.png"})",
       R"("message":"","reply_to":"MSG-1","target_name":"Bo","attachment_url":"","attachment_name":"scan.png")"},
      {R"({"message":"a","attachment":"/x/a.png"})",
       R"("message":"a","reply_to":"","target_name":"","attachment_url":"/x/a.png","attachment_name":"")"},
      {R"({"message":"a","attachment_url":"/x/u.png","attachment":"/x/a.png"})",
       R"("message":"a","reply_to":"","target_name":"","attachment_url":"/x/u.png","attachment_name":"")"},
      {R"({"message":"a","attachment_url":null,"attachment":"/x/a.png"})",
       R"("message":"a","reply_to":"","target_name":"","attachment_url":"/x/a.png","attachment_name":"")"},
      {R"({"message":"a","attachment_url":3,"attachment":4})",
       R"("message":"a","reply_to":"","target_name":"","attachment_url":"","attachment_name":"")"},
      // Only the message's own keys are read: no id, time, reactions or the other spelling.
      {R"({"message":"b","id":"MINE","timestamp":"1999","reactions":{"x":["Bo"]},"translations":{"fr":"b"},)"
       R"("replyTo":"MSG-2"})",
       R"("message":"b","reply_to":"","target_name":"","attachment_url":"","attachment_name":"")"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty chat, so that earlier messages cannot affect it.
    ASSERT_TRUE(mesh::clear_chat());
    const Answer sent = call("POST", "/api/mesh/chat", "medic", c.body);
    ASSERT_EQ(sent.status, 200) << c.body << ": " << sent.body;
    auto stored = json::parse(sent.body).value();
    // This refers into `stored`, so the parsed value has to be a named variable that outlives the
    // checks below.
    const json::Object& object = *stored.as_object();
    // The fragment is put together in the table's own order, not in the order of the answer. The
    // values are written as JSON, so an empty text shows as "" and a value of another type would
    // be noticed.
    const std::string got = fmt::format(
        R"("message":{},"reply_to":{},"target_name":{},"attachment_url":{},"attachment_name":{})",
        json::write_compact(*object.find("message")), json::write_compact(*object.find("reply_to")),
        json::write_compact(*object.find("target_name")), json::write_compact(*object.find("attachment_url")),
        json::write_compact(*object.find("attachment_name")));
    EXPECT_EQ(got, c.stored) << c.body;
    // Only the time part is compared, because the hex digits at the end differ from message to
    // message. It also shows that the id "MINE" in the last case was not taken over.
    EXPECT_TRUE(object.find("id")->as_string()->starts_with("MSG-20261219063005-")) << c.body;
    EXPECT_EQ(*object.find("timestamp"), json::Value(kStamp)) << c.body;
    // The last case sends reactions and translations of its own, and a new message must still
    // start with both empty.
    EXPECT_EQ(json::write_compact(*object.find("reactions")), "{}") << c.body;
    EXPECT_EQ(json::write_compact(*object.find("translations")), "{}") << c.body;
    EXPECT_EQ(*object.find("sender_name"), json::Value("Ana")) << c.body;
    EXPECT_EQ(*object.find("sender_role"), json::Value("medic")) << c.body;
  }
}

TEST_F(ChatRoutes, ABodyTheJsonReaderRefusesChangesNothing) {
  struct Case {
    std::string_view content_type;
    const char* body;
    int status;
    const char* answer;
  };
  // The column is that of the last byte read: in {"message": the brace is 1, the quoted name ends
  // at 10 and the colon is 11. The text/plain body is valid JSON, so the content type alone is the
  // reason for its 415.
  const Case cases[] = {
      {"text/plain", R"({"message":"hi"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", R"({"message":)", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 11"},
  };
  for (const Case& c : cases) {
    // No message MSG-1 exists here, so getting the body's refusal and not a 404 shows that the
    // body is read before the message is looked up.
    for (const char* path : {"/api/mesh/chat", "/api/mesh/chat/MSG-1/react"}) {
      const Answer refused = call("POST", path, "medic", c.body, c.content_type);
      EXPECT_EQ(refused.status, c.status) << path;
      EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8") << path;
      EXPECT_EQ(refused.body, c.answer) << path;
    }
  }
  // Even an empty store would count as a change: the refused requests must not create the file at
  // all.
  EXPECT_FALSE(std::filesystem::exists(chat_file()));
  EXPECT_TRUE(broadcasts_.seen().empty());
}

TEST_F(ChatRoutes, TheChatAnswersItsNewestHundredOldestFirst) {
  // The messages are written straight into the store and hold nothing but an id, so the listing is
  // also shown to hand back stored objects without filling in missing fields.
  json::Array messages;
  for (int i = 1; i <= 250; ++i) messages.emplace_back(json::Object::from_members({{"id", fmt::format("m{}", i)}}));
  ASSERT_TRUE(mesh::write_chat_store(std::move(messages)));
  std::string expected = "[";
  // From 250 messages the newest hundred are m151 to m250. The comma goes before each one but the
  // first, which gives the compact form the route answers in.
  for (int i = 151; i <= 250; ++i) expected += fmt::format(R"({}{{"id":"m{}"}})", i > 151 ? "," : "", i);
  expected += "]";
  const Answer listed = call("GET", "/api/mesh/chat", "paramedic");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, expected);
}

TEST_F(ChatRoutes, ClearingEmptiesTheChatWithoutABroadcast) {
  ASSERT_TRUE(mesh::write_chat_store(*mesh::testing::parse(R"([{"id":"m1"},{"id":"m2"}])").as_array()));
  // The refused attempt comes first, while there are still messages, so that the unchanged store
  // proves the refusal took effect before anything was removed.
  const Answer refused = call("DELETE", "/api/mesh/chat", "responder");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"This action requires a clinical field credential"})");
  EXPECT_EQ(stored_text(), R"([{"id":"m1"},{"id":"m2"}])");
  const Answer cleared = call("DELETE", "/api/mesh/chat", "doctor");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, R"({"status":"ok"})");
  // Clearing leaves a store that reads as an empty list, not one that is missing or unreadable.
  EXPECT_EQ(stored_text(), "[]");
  EXPECT_TRUE(broadcasts_.seen().empty());
}

TEST_F(ChatRoutes, AnUploadAnswersItsNameAndAUrlThatGivesTheSameBytesBack) {
  // The length is given because the text contains a zero byte, at which a plain C string would
  // end. The 16 bytes also include line breaks and values that are not valid UTF-8, so any
  // treatment as text would alter them.
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n\0\xff mixed", 16);
  // The part "note" comes first and has to be skipped: the part is chosen by the name "file" and
  // not by its position.
  const Answer stored = upload(form_body({{"note", std::nullopt, "ignored"}, {"file", "a b.png", bytes}}), "responder");
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.header("Content-Type"), "application/json");
  // The file name keeps its space, while the url carries it as %20 and can be requested as it
  // stands.
  EXPECT_EQ(stored.body,
            R"({"filename":"20261219063005-a b.png","url":"/api/mesh/chat/attachments/20261219063005-a%20b.png"})");
  auto answer = json::parse(stored.body).value();
  EXPECT_TRUE(std::regex_match(*answer.as_object()->find("filename")->as_string(),
                               std::regex(R"(^[0-9]{14}-a b\.png$)")));

  const Answer download = call("GET", "/api/mesh/chat/attachments/20261219063005-a%20b.png", "responder");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, bytes);
  // The type stays generic although the name ends in .png, so it is not derived from the
  // extension.
  EXPECT_EQ(download.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(download.header("Cache-Control"), "private, no-store");
  EXPECT_EQ(download.header("Content-Disposition"), std::nullopt);
  // Sealed on disk, never the plain bytes.
  const std::string on_disk = slurp(data() / "attachments" / "chat" / "20261219063005-a b.png");
  // The file starts with this eight-byte mark, which the download must not contain, as the
  // comparison with the original bytes above shows.
  EXPECT_EQ(on_disk.substr(0, 8), "KIVOENC1");
  // "mixed" is the readable tail of the upload, so finding it would mean that the content was
  // written as it came.
  EXPECT_EQ(on_disk.find("mixed"), std::string::npos);
  EXPECT_TRUE(broadcasts_.seen().empty());
}

TEST_F(ChatRoutes, UploadUrlsEncodeEveryByteButTheUnreservedOnes) {
  struct Case {
    std::optional<std::string> file_name;
    const char* answer;
  };
  // The order matters: the last case repeats the name the third one was given by default, and so
  // receives the extra "-1". In the second case é is two bytes in UTF-8, which is why it becomes
  // %C3%A9.
  const Case cases[] = {
      {"Az09-._~.txt",
       R"({"filename":"20261219063005-Az09-._~.txt","url":"/api/mesh/chat/attachments/20261219063005-Az09-._~.txt"})"},
      {"é+&%#?.txt",
       R"({"filename":"20261219063005-é+&%#?.txt",)"
       R"("url":"/api/mesh/chat/attachments/20261219063005-%C3%A9%2B%26%25%23%3F.txt"})"},
      // A part without a file name is stored under the reader's default.
      {std::nullopt,
       R"({"filename":"20261219063005-attachment.bin","url":"/api/mesh/chat/attachments/20261219063005-attachment.bin"})"},
      // The same name again within the second takes a name of its own.
      {"attachment.bin",
       R"({"filename":"20261219063005-1-attachment.bin",)"
       R"("url":"/api/mesh/chat/attachments/20261219063005-1-attachment.bin"})"},
  };
  for (const Case& c : cases) {
    // The content is derived from the name, so files that got mixed up would give the wrong bytes
    // back.
    const std::string bytes = "bytes of " + c.file_name.value_or("none");
    const Answer stored = upload(form_body({{"file", c.file_name, bytes}}));
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(stored.body, c.answer);
    const std::string url = *json::parse(stored.body).value().as_object()->find("url")->as_string();
    // The url is used exactly as answered, which shows that the download route decodes what the
    // upload encoded.
    EXPECT_EQ(call("GET", url, "medic").body, bytes) << url;
  }
  // The fourth upload asked for the name that the third already had. The first file must still
  // hold its own bytes and not those of the later one.
  EXPECT_EQ(call("GET", "/api/mesh/chat/attachments/20261219063005-attachment.bin", "medic").body, "bytes of none");
}

TEST_F(ChatRoutes, UploadRefusalsArePlainTextAndStoreNothing) {
  const std::string multipart = fmt::format("multipart/form-data; boundary={}", kBoundary);
  struct Case {
    const char* what;
    std::string body;
    std::string content_type;
    const char* answer;
  };
  // The first case has parts called "files" and "File", so the name has to match in full and in
  // case. The unfinished form has the right part but lacks the closing delimiter, so its content
  // cannot be taken as complete.
  const Case cases[] = {
      {"no part named file", form_body({{"files", "a.png", "x"}, {"File", "b.png", "y"}}), multipart,
       "No file was provided"},
      {"an empty form", form_body({}), multipart, "No file was provided"},
      {"not a form", form_body({{"file", "a.png", "x"}}), "application/octet-stream",
       "Invalid `boundary` for `multipart/form-data` request"},
      {"a form that never ends", fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; "
                                             "filename=\"a.png\"\r\n\r\nnever closed",
                                             kBoundary),
       multipart, "Unable to read uploaded file: closing boundary missing"},
  };
  for (const Case& c : cases) {
    const Answer refused = upload(c.body, "medic", c.content_type);
    EXPECT_EQ(refused.status, 400) << c.what;
    EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8") << c.what;
    EXPECT_EQ(refused.body, c.answer) << c.what;
  }
  // Over the listener's body limit the form cannot be read: 400 as well, never 413.
  const std::string head = fmt::format(
      "POST /api/mesh/chat/upload HTTP/1.1\r\nHost: t\r\n{}\r\nContent-Type: {}\r\nContent-Length: 26214401\r\n\r\n",
      bearer(session("medic")), multipart);
  // 25 MiB is 26,214,400 bytes, and the header announces one more. A little over 4 KB is really
  // sent, so the refusal comes from the announced length and needs no large upload.
  const Answer too_large = raw_exchange(served_->port(), head + form_body({{"file", "a.png", std::string(4096, 'x')}}));
  EXPECT_EQ(too_large.status, 400);
  EXPECT_EQ(too_large.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(too_large.body, "Unable to read uploaded file: length limit exceeded");

  // A name the chat refuses is the operation's error, as JSON.
  for (const char* name : {"../a.png", "a/b.png", ".."}) {
    // These forms are well formed and have the right part, so they get past the form reader. That
    // is why the answer is a JSON error here and not plain text as above.
    const Answer refused = upload(form_body({{"file", name, "x"}}));
    EXPECT_EQ(refused.status, 400) << name;
    EXPECT_EQ(refused.body, R"({"error":"Invalid attachment filename"})") << name;
  }
  // This covers every refusal in the test at once, including the names that point to another
  // folder.
  EXPECT_EQ(attachment_files(), std::vector<std::string>{});
  EXPECT_TRUE(broadcasts_.seen().empty());
}

TEST_F(ChatRoutes, AnUploadWithoutRoomOnTheDataDiskIsRefusedAndStoresNothing) {
  // 100u << 20 is 100 MiB, which is already under the 512 MiB that must stay free, so even an
  // upload of one byte has to be refused.
  const platform::ScopedFreeDiskBytes low(100u << 20);
  const Answer refused = upload(form_body({{"file", "a.png", "x"}}));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            R"({"error":"Attachment storage unavailable: less than 512 MiB would stay free on the data disk"})");
  EXPECT_EQ(attachment_files(), std::vector<std::string>{});
  // A spent quota is answered by its words with the same status (its text once read 409).
  EXPECT_EQ(http::status_for_error("Attachment storage unavailable: uploads have used up their quota of 1024 MiB; clear the "
                             "chat to make room"),
            503);
}

TEST_F(ChatRoutes, EveryDownloadThatCannotBeServedIsABare404) {
  ASSERT_TRUE(mesh::upload_chat_attachment("kept.png", {'k'}));
  // This file really exists one level above the chat folder, so a name that climbed out would find
  // something, and the 404 is not merely due to a missing target.
  put(data() / "attachments" / "secret.png", "outside the chat folder");
  for (const char* name : {"..%2Fsecret.png", "%2E%2E", "..", "a%2Fb.png", "a%5Cb.png", "a%01b.png", "a%7Fb.png",
                           "never-stored.png", "kept.png"}) {
    // "kept.png" is refused as well, since the file was stored with the time in front and can be
    // fetched under that full name alone.
    const Answer missing = call("GET", fmt::format("/api/mesh/chat/attachments/{}", name), "medic");
    EXPECT_EQ(missing.status, 404) << name;
    EXPECT_EQ(missing.body, "") << name;
    // Even the content type is absent, so a forbidden name and one that was never stored cannot be
    // told apart by the answer.
    EXPECT_EQ(missing.header("Content-Type"), std::nullopt) << name;
    EXPECT_EQ(missing.header("Cache-Control"), std::nullopt) << name;
  }
  // The same route does serve the stored file, so the refusals above are not simply a route that
  // always answers 404.
  EXPECT_EQ(call("GET", "/api/mesh/chat/attachments/20261219063005-kept.png", "medic").body, "k");
}

TEST_F(ChatRoutes, AReactionTogglesTheSessionsNameUnderTheEmoji) {
  ASSERT_TRUE(mesh::write_chat_store(*mesh::testing::parse(R"([{"id":"MSG-1","message":"hi"}])").as_array()));
  const std::string react = "/api/mesh/chat/MSG-1/react";
  // The member name in the body is ignored: the reaction is filed under "Ana", the name in the
  // session.
  const Answer added = call("POST", react, "responder", R"({"emoji":"👍","member_name":"X"})");
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.body, R"({"message_id":"MSG-1","status":"ok"})");
  // The seeded message had no reactions key, so the first reaction has to create it.
  EXPECT_EQ(stored_text(), R"([{"id":"MSG-1","message":"hi","reactions":{"👍":["Ana"]}}])");
  const Answer removed = call("POST", react, "responder", R"({"emoji":"👍"})");
  EXPECT_EQ(removed.status, 200);
  // When the last name under an emoji goes, the emoji's key goes with it and does not stay behind
  // with an empty list.
  EXPECT_EQ(stored_text(), R"([{"id":"MSG-1","message":"hi","reactions":{}}])");
  // The emoji is any text: a body without one reacts with the empty text.
  EXPECT_EQ(call("POST", react, "medic", R"({"emoji":5})").status, 200);
  EXPECT_EQ(stored_text(), R"([{"id":"MSG-1","message":"hi","reactions":{"":["Ana"]}}])");
  // Adding and removing broadcast the same event, which does not say which of the two happened.
  // The list below therefore expects it twice.
  const std::string event = R"({"emoji":"👍","member_name":"Ana","message_id":"MSG-1","type":"chat_reaction"})";
  EXPECT_EQ(broadcasts_.seen(),
            (std::vector<std::string>{
                event, event, R"({"emoji":"","member_name":"Ana","message_id":"MSG-1","type":"chat_reaction"})"}));

  const Answer unknown = call("POST", "/api/mesh/chat/MSG-2/react", "medic", R"({"emoji":"👍"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"Message not found"})");
  // The count is still the three from before, so a reaction to an unknown message is not
  // announced.
  EXPECT_EQ(broadcasts_.seen().size(), 3u);
}

TEST_F(ChatRoutes, WhoMayUseWhichRoute) {
  // The message and the attachment are put in place so that the allowed requests find their
  // targets. Otherwise a 404 would hide whether the role was let through.
  ASSERT_TRUE(mesh::write_chat_store(*mesh::testing::parse(R"([{"id":"MSG-1","message":"hi"}])").as_array()));
  ASSERT_TRUE(mesh::upload_chat_attachment("a.png", {'a'}));
  const std::string form = form_body({{"file", "b.png", "b"}});
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    bool responder;  // what a responder gets: allowed (true) or 403
  };
  const Case cases[] = {
      {"GET", "/api/mesh/chat", std::nullopt, true},
      {"POST", "/api/mesh/chat", R"({"message":"m"})", true},
      {"POST", "/api/mesh/chat/upload", form, true},
      {"GET", "/api/mesh/chat/attachments/20261219063005-a.png", std::nullopt, true},
      {"POST", "/api/mesh/chat/MSG-1/react", R"({"emoji":"x"})", true},
      {"DELETE", "/api/mesh/chat", std::nullopt, false},
  };
  const std::string multipart = fmt::format("multipart/form-data; boundary={}", kBoundary);
  // The order keeps the table valid: DELETE is the last case and medic the last role, so the one
  // clearing that succeeds is the final request and MSG-1 is there for each reaction before it.
  for (const char* role : {"patient", "responder", "medic"}) {
    for (const Case& c : cases) {
      const std::string type = std::string_view(c.path).ends_with("upload") ? multipart : "application/json";
      const Answer answer = call(c.method, c.path, role, c.body, type);
      // Comparing two char pointers would compare addresses, so one side is made a string_view. A
      // medic may use every route, a responder those marked true, and a patient none.
      const bool allowed = role == std::string_view("medic") || (role == std::string_view("responder") && c.responder);
      EXPECT_EQ(answer.status, allowed ? 200 : 403) << role << " " << c.method << " " << c.path << ": " << answer.body;
      if (!allowed) {
        EXPECT_EQ(answer.body, R"({"error":"This action requires a clinical field credential"})");
      }
    }
  }
  // Having no credential is answered with 401, unlike a known session whose role is not enough,
  // which gets 403.
  const Answer anonymous = call("GET", "/api/mesh/chat", "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, R"({"error":"Missing field session credential"})");
}

}  // namespace
}  // namespace kivo::http::api
