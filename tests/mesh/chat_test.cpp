// The chat store and its operations, on a real data directory with its own key.
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "json/json_write.hpp"
#include "mesh/chat.hpp"
#include "mesh/chat_store.hpp"
#include "mesh/qr_links.hpp"
#include "mesh_test_env.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "platform/files.hpp"
#include "storage/attachment_quota.hpp"
#include "storage/data_dirs.hpp"
#include "storage/install_key.hpp"
#include "storage/record_store.hpp"

namespace kivo::mesh {
namespace {

using namespace testing;
using records::ChatMessage;

// Works on the real store file below the test's data directory. The helpers read and write that
// store directly, which lets a test set up or inspect its content without going through the
// operation it checks.
class Chat : public MeshTest {
 protected:
  json::Array stored() { return read_chat_store().value(); }
  std::string stored_text() { return json::write_compact(json::Value(stored())); }
  // Puts the messages in place without send_chat, so nothing is broadcast and no fields are filled
  // in. The text must be a JSON array, since as_array gives null for other kinds. A failed ASSERT
  // leaves this helper but not the calling test.
  void store(std::string_view json_array) { ASSERT_TRUE(write_chat_store(*parse(json_array).as_array())); }
  BroadcastRecorder broadcasts_;
};

// An empty id or timestamp makes send_chat fill in its own, while a given one is stored as it is.
ChatMessage message(std::string text, std::string id = "", std::string timestamp = "") {
  ChatMessage m;
  m.id = std::move(id);
  m.sender_name = "Ann";
  m.sender_role = "medic";
  m.message = std::move(text);
  m.timestamp = std::move(timestamp);
  return m;
}

// Both ends are included: numbered(149, 150) gives [{"id":"149"},{"id":"150"}]. If from is greater
// than to, the result is an empty array.
std::string numbered(int from, int to) {
  std::string out = "[";
  for (int i = from; i <= to; ++i) out += (i > from ? "," : "") + std::string(R"({"id":")") + std::to_string(i) + "\"}";
  return out + "]";
}

TEST_F(Chat, FirstSendCreatesTheSealedStoreAndBroadcastsFiveKeys) {
  // Before the first send there is no store file, and that reads as an empty chat and not as an
  // error.
  EXPECT_EQ(json::write_compact(get_chat(std::nullopt).value()), "[]");
  auto sent = send_chat(message("hi"));
  ASSERT_TRUE(sent) << sent.error();
  // The clock settles the first part of the id, but the eight hex digits after it are not known in
  // advance, so the test matches a pattern and later builds its expected text from sent->id.
  EXPECT_TRUE(std::regex_match(sent->id, std::regex("^MSG-20261219063005-[0-9a-f]{8}$"))) << sent->id;
  EXPECT_EQ(sent->timestamp, "2026-12-19T06:30:05+00:00");
  // The file starts with the marker of sealed data, so the message did not reach the disk as plain
  // JSON.
  EXPECT_EQ(slurp(chat_file()).substr(0, 8), "KIVOENC1");
  // The stored message has all its keys, empty ones included, while the broadcast below carries
  // just five and leaves out the id.
  EXPECT_EQ(stored_text(),
            R"([{"attachment_name":"","attachment_url":"","id":")" + sent->id +
                R"(","message":"hi","reactions":{},"reply_to":"","sender_name":"Ann","sender_role":"medic",)"
                R"("target_name":"","timestamp":"2026-12-19T06:30:05+00:00","translations":{}}])");
  EXPECT_EQ(broadcasts_.seen(),
            std::vector<std::string>{R"({"message":"hi","sender_name":"Ann","target_name":"",)"
                                     R"("timestamp":"2026-12-19T06:30:05+00:00","type":"chat"})"});
}

TEST_F(Chat, GivenIdAndTimestampAreKeptEvenWhenTheIdRepeats) {
  ASSERT_TRUE(send_chat(message("one", "X", "2020-01-01T00:00:00+02:00")));
  // An id that is already in the store neither fails nor replaces the first message. The timestamp
  // keeps its +02:00 offset and is not turned into UTC.
  auto second = send_chat(message("two", "X", "2020-01-01T00:00:00+02:00"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, "X");
  const json::Array all = stored();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(*all[1].as_object()->find("id"), json::Value("X"));
  EXPECT_EQ(*all[1].as_object()->find("timestamp"), json::Value("2020-01-01T00:00:00+02:00"));
}

TEST_F(Chat, TheFiveHundredAndFirstMessageDropsTheOldest) {
  // The store is full with ids 1 to 500, so sending 501 pushes out 1 and leaves 2 at the front.
  store(numbered(1, 500));
  ASSERT_TRUE(send_chat(message("new", "501")));
  const json::Array all = stored();
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(*all.front().as_object()->find("id"), json::Value("2"));
  EXPECT_EQ(*all.back().as_object()->find("id"), json::Value("501"));
}

TEST_F(Chat, GetChatReturnsTheNewestInStoredOrder) {
  store(numbered(1, 150));
  // Without a limit the newest 100 come back, here 51 to 150. A limit of 0 gives nothing, and one
  // above the size of the store gives all of it.
  struct Case {
    std::optional<std::uint64_t> limit;
    std::string expected;
  } cases[] = {
      {0, "[]"}, {2, numbered(149, 150)}, {1000, numbered(1, 150)}, {std::nullopt, numbered(51, 150)}};
  for (const auto& c : cases) EXPECT_EQ(json::write_compact(get_chat(c.limit).value()), c.expected);
}

TEST_F(Chat, AnUnreadableStoreIsNeverOverwrittenBySendOrReactButClearReplacesIt) {
  ASSERT_NE(storage::installation_key(), nullptr) << "the key in place: a missing one beside sealed data is never made";
  // The content starts with the marker of a sealed file but cannot be decrypted, so a reader must
  // report it and not take it for an empty chat. Were it taken for empty, the next send would
  // replace the whole history.
  kivo::testing::put(chat_file(), "KIVOENC1 this is not a sealed payload at all");
  const std::string before = slurp(chat_file());
  auto sent = send_chat(message("hi"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().rfind("Failed to decrypt ", 0), 0u) << sent.error();
  EXPECT_FALSE(react_to_message("1", "👍", "Ann"));
  EXPECT_EQ(slurp(chat_file()), before);
  // Neither refused call sent an event, so clients are not told of a message or a reaction that
  // was never stored.
  EXPECT_TRUE(broadcasts_.seen().empty());

  // Clearing works on a store that cannot be read, which makes it the way out of this state. It
  // sends no event.
  ASSERT_EQ(json::write_compact(clear_chat().value()), R"({"status":"ok"})");
  EXPECT_EQ(stored_text(), "[]");
  EXPECT_TRUE(broadcasts_.seen().empty());
}

TEST_F(Chat, AStoreThatIsNotAnArrayIsReported) {
  // An empty object decrypts and parses, so this reaches the check of the kind and gets its own
  // error text.
  ASSERT_TRUE(storage::write_json_secure(chat_file(), parse("{}")));
  EXPECT_EQ(get_chat(std::nullopt).error(), "Chat store is not a JSON array");
  EXPECT_EQ(send_chat(message("hi")).error(), "Chat store is not a JSON array");
}

TEST_F(Chat, AMessageTooDeepToReadBackIsRefusedBeforeTheStoreIsTouched) {
  ChatMessage deep = message("hi");
  json::Value value;
  // Each round wraps the value in one more array, which ends as 200 arrays around a null.
  for (int i = 0; i < 200; ++i) value = json::Value(json::Array{std::move(value)});
  deep.translations.set("fr", std::move(value));
  auto sent = send_chat(deep);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().find("nests deeper than"), std::string::npos) << sent.error();
  // No store file exists yet, so its absence shows that the refusal came before any write.
  EXPECT_FALSE(fs::exists(chat_file()));
}

TEST_F(Chat, ReactionsToggleAndTheEventNamesTheReaction) {
  // Bo stands twice in the list, and one toggle must remove both copies. The second message has no
  // reactions at all, so the first reaction to it has to create the object.
  store(R"([{"id":"M1","reactions":{"👍":["Bo","Ann","Bo"]}},{"id":"CROSS"}])");

  EXPECT_EQ(json::write_compact(react_to_message("M1", "👍", "Bo").value()), R"({"message_id":"M1","status":"ok"})");
  EXPECT_EQ(stored_text(), R"([{"id":"M1","reactions":{"👍":["Ann"]}},{"id":"CROSS"}])");  // every copy goes
  ASSERT_TRUE(react_to_message("M1", "👍", "Ann"));
  EXPECT_EQ(stored_text(), R"([{"id":"M1","reactions":{}},{"id":"CROSS"}])");  // the emptied emoji goes
  // The first call adds Cy and the second takes the name out again. The emptied emoji goes, but
  // the reactions object stays behind as {}.
  ASSERT_TRUE(react_to_message("CROSS", "❤️", "Cy"));
  ASSERT_TRUE(react_to_message("CROSS", "❤️", "Cy"));
  EXPECT_EQ(stored_text(), R"([{"id":"M1","reactions":{}},{"id":"CROSS","reactions":{}}])");
  // The event is the same whether a reaction was added or removed, so a client cannot tell which
  // from the event alone.
  EXPECT_EQ(broadcasts_.seen().front(), R"({"emoji":"👍","member_name":"Bo","message_id":"M1","type":"chat_reaction"})");

  const std::string file = slurp(chat_file());
  EXPECT_EQ(react_to_message("nope", "👍", "Bo").error(), "Message not found");
  EXPECT_EQ(slurp(chat_file()), file);
  // Four toggles succeeded, one on each name for M1 and two on CROSS. The unknown id added no
  // event and left the file unchanged.
  EXPECT_EQ(broadcasts_.seen().size(), 4u);
}

// Each change reads the whole store, alters it and writes it back, so two changes that overlap
// without a common lock would lose one. Even threads use send_chat and odd ones
// append_chat_message, because both paths must exclude each other and not just themselves. The 90
// messages stay below the cap of 500, so a smaller count means a lost change.
TEST_F(Chat, ConcurrentChangesNeverLoseEachOther) {
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures t by value, since the loop changes it while the threads are already running.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (t % 2 == 0) {
          (void)send_chat(message("m", id));
        } else {
          append_chat_message(json::Value(json::Object::from_members({{"id", id}})));
        }
      }
    });
  }
  // All threads must be done before the count, and destroying a thread that was not joined would
  // end the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stored().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(Chat, ThreadsReadTheSameFileInEitherOrder) {
  EXPECT_EQ(json::write_compact(get_thread("Bob", "Ann").value()), "[]");
  // The path is asked for as Ann and Bob, but the reads name the pair both ways round and must
  // find this one file.
  const fs::path file = storage::thread_file_path("Ann", "Bob").value();
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(storage::write_json_secure(file, parse(R"([{"message":"hey"}])")));
  EXPECT_EQ(json::write_compact(get_thread("Bob", "Ann").value()), R"([{"message":"hey"}])");
  EXPECT_EQ(json::write_compact(get_thread("Ann", "Bob").value()), R"([{"message":"hey"}])");
  // A name with a path separator gives an empty thread and no error, the same answer as for a pair
  // that has never written.
  EXPECT_EQ(json::write_compact(get_thread("../Ann", "Bob").value()), "[]");
  EXPECT_EQ(json::write_compact(get_thread("a\\b", "Bob").value()), "[]");
  ASSERT_TRUE(storage::write_json_secure(file, parse("{}")));
  EXPECT_EQ(get_thread("Ann", "Bob").error(), "Direct-message store is not a JSON array");
}

TEST_F(Chat, AttachmentNamesThatCouldLeaveTheFolderAreRefused) {
  // Covers both kinds of slash, the parent folder, the empty name, 256 bytes and a control
  // character. Upload and download are given the same names and must refuse them with the same
  // error.
  for (const std::string& name : std::vector<std::string>{"a/b", "a\\b", "..", "", std::string(256, 'x'), "line\nfeed"}) {
    EXPECT_EQ(upload_chat_attachment(name, {1}).error(), "Invalid attachment filename") << name;
    EXPECT_EQ(get_chat_attachment(name).error(), "Invalid attachment filename") << name;
  }
  // A well-formed name without a file passes the name check and gets a different error.
  EXPECT_EQ(get_chat_attachment("never.txt").error(), "File not found");
}

TEST_F(Chat, UploadsInOneSecondNeverReplaceEachOther) {
  const std::vector<std::uint8_t> first{'o', 'n', 'e'}, second{'t', 'w', 'o'}, third{'3'};
  // The clock stands still, so all three uploads get the same time part. The first takes the plain
  // name, and later ones put a counter between time and name: -1-, then -2-.
  EXPECT_EQ(json::write_compact(upload_chat_attachment("a.txt", first).value()), R"({"filename":"20261219063005-a.txt"})");
  EXPECT_EQ(json::write_compact(upload_chat_attachment("a.txt", second).value()),
            R"({"filename":"20261219063005-1-a.txt"})");
  EXPECT_EQ(json::write_compact(upload_chat_attachment("a.txt", third).value()),
            R"({"filename":"20261219063005-2-a.txt"})");
  // Reads the earlier files back after the later uploads, which shows that their content was not
  // replaced.
  EXPECT_EQ(get_chat_attachment("20261219063005-a.txt").value(), first);
  EXPECT_EQ(get_chat_attachment("20261219063005-1-a.txt").value(), second);
  EXPECT_EQ(slurp(data() / "attachments" / "chat" / "20261219063005-a.txt").substr(0, 8), "KIVOENC1");
}

TEST_F(Chat, AFailedAttachmentWriteNamesTheStorageError) {
  ASSERT_NE(storage::installation_key(), nullptr);  // loaded before the fault is in place
  // Lets the write go on until the rename that puts the file in place, so the error has to pass up
  // from storage through the upload.
  platform::ScopedFault fault([](platform::Op op, const fs::path&) { return op == platform::Op::rename ? EIO : 0; });
  auto uploaded = upload_chat_attachment("a.txt", {1});
  ASSERT_FALSE(uploaded);
  // Just the start of the message is compared: the upload's own words followed by the storage
  // error.
  EXPECT_EQ(uploaded.error().rfind("Failed to write encrypted attachment: Failed to atomically replace ", 0), 0u)
      << uploaded.error();
}

// Twenty messages of 20 MiB once made a 400 MiB store that every later send read and wrote.
TEST_F(Chat, AMessageIsBoundedInTextAndInAll) {
  struct Case {
    const char* what;
    ChatMessage message;
    std::string error;  // empty: stored
  };
  ChatMessage long_name = message("hi");
  long_name.target_name = std::string(70'000, 'n');
  // The bound on the text is inclusive, so 16384 bytes pass and 16385 do not. The bound on the
  // whole message counts the other fields too: the last case has two bytes of text but a target
  // name of 70,000, above 65,536 by itself.
  const Case cases[] = {
      {"16384 bytes of text", message(std::string(16'384, 'a')), ""},
      {"one byte more", message(std::string(16'385, 'a')), "Chat message text must be at most 16384 bytes"},
      {"a short text with a huge target name", long_name, "Chat message must be at most 65536 bytes in all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sent = send_chat(c.message);
    if (c.error.empty()) {
      EXPECT_TRUE(sent) << sent.error();
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), c.error);
    }
  }
  // Of the three cases just the first was stored, which also makes it the message the reaction
  // below aims at.
  EXPECT_EQ(stored().size(), 1u);
  // A reaction cannot grow a stored message past the bound either.
  const std::string id = *stored()[0].as_object()->find("id")->as_string();
  // The reaction's 60,000 bytes are below the bound alone, but with the 16,384 bytes of text
  // already stored they come to at least 76,384.
  EXPECT_EQ(react_to_message(id, std::string(60'000, 'e'), "Ben").error(), "Chat message must be at most 65536 bytes in all");
}

TEST_F(Chat, TheStoreKeepsTheNewestMessagesThatFitInEightMebibytes) {
  // 600 elements of 32 KiB of text, 32794 bytes each as written with their comma: the count
  // alone would keep 500 of them, 16 MB; 255 fit in 8 MiB.
  json::Array messages;
  // 8 MiB is 8,388,608 bytes. 255 messages take 8,362,470 and one more would make 8,395,264, so
  // ids 345 to 599 stay.
  for (int i = 0; i < 600; ++i) {
    messages.push_back(json::Value(json::Object::from_members({{"id", std::to_string(i)}, {"message", std::string(32'768, 'a')}})));
  }
  ASSERT_TRUE(write_chat_store(messages));
  const json::Array kept = stored();
  ASSERT_EQ(kept.size(), 255u);
  EXPECT_EQ(*kept.front().as_object()->find("id")->as_string(), "345");
  EXPECT_EQ(*kept.back().as_object()->find("id")->as_string(), "599");
}

// The files of messages that the store drops, by its bounds or by a clear, went on filling the
// disk with nothing left that pointed to them.
TEST_F(Chat, AttachmentsLeaveWithTheLastMessageThatNamesThem) {
  // Uploads one byte and takes the stored name from the reply, since the time put in front makes
  // it differ from the name given.
  auto stored_name = [](std::string_view file) {
    return *upload_chat_attachment(file, {'x'}).value().as_object()->find("filename")->as_string();
  };
  const std::string old_name = stored_name("old a.txt");
  const std::string shared_name = stored_name("shared.txt");
  const std::string kept_name = stored_name("kept.txt");
  const fs::path folder = data() / "attachments" / "chat";
  auto with_attachment = [](std::string id, const std::string& name) {
    // The URL holds the name percent-encoded, so the space in "old a.txt" is written differently
    // there than on disk. The store has to match the two to find the file.
    return json::Value(json::Object::from_members(
        {{"attachment_url", "/api/mesh/chat/attachments/" + percent_encode_query_value(name)}, {"id", std::move(id)}}));
  };
  json::Array messages;
  messages.push_back(with_attachment("old", old_name));
  messages.push_back(with_attachment("shared-1", shared_name));
  for (int i = 0; i < 498; ++i) messages.push_back(json::Value(json::Object::from_members({{"id", std::to_string(i)}})));
  messages.push_back(with_attachment("shared-2", shared_name));
  messages.push_back(with_attachment("kept", kept_name));
  ASSERT_TRUE(write_chat_store(messages));  // 502: the first two are dropped
  // The one message that named this file was dropped, so the file goes with it. The shared file
  // was named by a dropped message too, but shared-2 is still in the store.
  EXPECT_FALSE(fs::exists(folder / old_name));
  EXPECT_TRUE(fs::exists(folder / shared_name)) << "a kept message still names it";
  EXPECT_TRUE(fs::exists(folder / kept_name));

  // Clearing drops the last messages that name the other two files, so both must leave the disk
  // now.
  ASSERT_TRUE(clear_chat());
  EXPECT_FALSE(fs::exists(folder / shared_name));
  EXPECT_FALSE(fs::exists(folder / kept_name));
}

TEST_F(Chat, AnUploadNeedsRoomInTheQuotaAndOnTheDisk) {
  {
    // Free space is set to 512 MiB plus 99 bytes. An upload of 100 would leave one byte less than
    // 512 MiB and is refused, while 99 leaves exactly 512 MiB and passes. The inner block ends
    // this setting before the quota checks.
    platform::ScopedFreeDiskBytes low((512u << 20) + 99);
    EXPECT_EQ(upload_chat_attachment("a.txt", std::vector<std::uint8_t>(100, 1)).error(),
              "Attachment storage unavailable: less than 512 MiB would stay free on the data disk");
    EXPECT_TRUE(upload_chat_attachment("a.txt", std::vector<std::uint8_t>(99, 1)));
  }
  // The upload above passed without an avatars folder, so a missing folder does not stop the check
  // for room.
  EXPECT_FALSE(fs::exists(data() / "avatars"));
  // The quota counts what is stored in both folders, as written (sealed files are larger
  // than what was uploaded).
  const storage::AttachmentLimits limits{1u << 20, 0};
  fs::create_directories(data() / "avatars");
  kivo::testing::put(data() / "avatars" / "m1.webp", std::string(1'000'000, 'p'));
  // Takes the size from the disk, because the sealed file is larger than the 99 bytes uploaded and
  // the quota counts what is stored.
  const std::uint64_t chat_bytes = fs::file_size(data() / "attachments" / "chat" / "20261219063005-a.txt");
  // The quota is 1,048,576 bytes and the avatar takes 1,000,000, so 48,576 less the chat file is
  // what remains. Using exactly that much is allowed, and one byte more is refused. The chat file
  // must stay below 48,576 bytes or the unsigned subtraction would wrap.
  EXPECT_TRUE(storage::check_attachment_room(1'048'576 - 1'000'000 - chat_bytes, limits));
  EXPECT_EQ(storage::check_attachment_room(1'048'576 - 1'000'000 - chat_bytes + 1, limits).error(),
            "Attachment storage unavailable: uploads have used up their quota of 1 MiB; clear the chat to make room");
}

}  // namespace
}  // namespace kivo::mesh
