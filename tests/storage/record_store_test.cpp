/*
 * Runs the record store's reads and writes against a data folder on disk, with single platform
 * operations made to fail where a test needs it. The path of a file picks its layout: plain pretty
 * JSON, a sealed patient record without a marker, or a sealed private file behind a marker. A
 * write seals if the layout asks for it, fills a temporary file beside the target and renames it
 * into place; a read reverses this and seals older plain private files on the way. Sealing uses a
 * key held in a shared cell, so several tests load the key before arming a fault, and
 * ScopedKeyCell swaps the cell for one scope.
 */
#include "storage/record_store.hpp"

#include <cerrno>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "storage/file_lock.hpp"
#include "storage/install_key.hpp"
#include "storage_test_env.hpp"

namespace kivo::storage {
namespace {

namespace fs = std::filesystem;

using testing::put;
using testing::slurp;

// The result is unwrapped without a check, so pass only text that is known to be well-formed JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

bool starts_with(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(const std::string& s, std::string_view suffix) { return s.ends_with(suffix); }

// Keeps the captured order and drops the other levels, so a test can compare the whole list and
// prove that nothing else was warned about.
std::vector<std::string> warnings(const log::Capture& capture) {
  std::vector<std::string> found;
  for (const auto& line : capture.lines()) {
    if (line.level == log::Level::warn) found.push_back(line.message);
  }
  return found;
}

// Works on its own copy and toggles the lowest bit of one byte, so 0x61 becomes 0x60 and the
// length stays the same. The index must be below the size, as operator[] does not check it.
std::string flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return bytes;
}

// Creates the threads folder up front, because the store does not create missing folders when it
// writes a record.
class RecordStore : public testing::DataDirTest {
 protected:
  RecordStore() { fs::create_directories(data() / "threads"); }
};

TEST(RecordStoreClasses, IsPrivateFileFollowsTheNameRules) {
  // The table pins the name rules: a case-sensitive "PAT-" prefix with nothing required after it,
  // two exact underscore names, or a file directly inside a folder called "threads". A deeper file
  // such as threads/sub/x.json does not count, nor does a file merely named threads.json. The last
  // row has the right prefix but bytes that are not valid UTF-8, and is rejected.
  const std::pair<const char*, bool> cases[] = {
      {"/d/PAT-1.json", true},      {"/d/PAT-", true},          {"/d/_activity.json", true},
      {"/d/_chat.json", true},      {"/d/threads/a--b.json", true}, {"/d/threads/x", true},
      {"/d/_Chat.json", false},     {"/d/pat-1.json", false},   {"/d/threads.json", false},
      {"/d/_tasks.json", false},    {"/d/PAT", false},          {"/d/threads/sub/x.json", false},
      {"/d/Threads/x.json", false}, {"/d/\xff/PAT-\xff", false},
  };
  for (auto [path, expected] : cases) EXPECT_EQ(is_private_file(path), expected) << path;
  // This path meets both the prefix rule and the folder rule. The prefix decides, so the file
  // takes the patient layout even inside threads, which the round-trip test below confirms on
  // disk.
  EXPECT_TRUE(is_patient_file("/d/threads/PAT-2.json"));
}

TEST_F(RecordStore, PlainFilesArePrettyWithSortedKeys) {
  const fs::path path = data() / "_tasks.json";
  ASSERT_TRUE(write_json_secure(path, parse(R"({"b":1,"a":[]})")));
  // The input lists b before a, yet a is written first. Indentation is two spaces, an empty array
  // stays on one line and there is no newline at the end; the size checks of the sealed layouts
  // build on this same text.
  EXPECT_EQ(slurp(path), "{\n  \"a\": [],\n  \"b\": 1\n}");
  EXPECT_EQ(read_json_secure(path).value(), parse(R"({"a":[],"b":1})"));
  // Owner-only access applies to plain files as well, although their content is not encrypted.
  EXPECT_EQ(testing::mode_of(path), 0600u);
}

TEST_F(RecordStore, EachClassRoundTripsInItsLayout) {
  // Plain is the pretty text itself, patient is nonce, ciphertext and tag, and marked is the same
  // with the marker in front.
  enum class Layout { plain, patient, marked };
  const std::pair<fs::path, Layout> cases[] = {
      {data() / "_roster.json", Layout::plain},
      {data() / "PAT-0001.json", Layout::patient},
      {data() / "_chat.json", Layout::marked},
      {data() / "_activity.json", Layout::marked},
      {data() / "threads" / "alice--bob.json", Layout::marked},
      {data() / "threads" / "PAT-9.json", Layout::patient},
  };
  // Mixes a string, an integer, a fraction, a nested object and an array so that the comparison
  // after reading covers each kind. The name doubles as the needle for the search in the raw
  // bytes.
  const json::Value value = parse(R"({"name":"secret-name","vitals":{"hr":88,"spo2":97.5},"notes":["a","b"]})");
  const std::string text = json::write_pretty(value);
  for (const auto& [path, layout] : cases) {
    ASSERT_TRUE(write_json_secure(path, value)) << path;
    const std::string disk = slurp(path);
    switch (layout) {
      case Layout::plain: EXPECT_EQ(disk, text) << path; break;
      case Layout::patient:
        // GCM ciphertext is as long as its plaintext, so the file size is exactly the nonce, the
        // pretty text and the tag. A larger file would mean that something else, such as a marker,
        // had slipped in.
        EXPECT_EQ(disk.size(), kNonceSize + text.size() + kTagSize) << path;
        EXPECT_FALSE(has_marker(disk)) << path;
        break;
      case Layout::marked:
        EXPECT_TRUE(has_marker(disk)) << path;
        EXPECT_EQ(disk.size(), kMarker.size() + kNonceSize + text.size() + kTagSize) << path;
        break;
    }
    // A plain file holds the name in readable form by design, so the search applies only to the
    // two sealed layouts.
    if (layout != Layout::plain) {
      EXPECT_EQ(disk.find("secret-name"), std::string::npos) << path;
    }
    auto back = read_json_secure(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, value) << path;
  }
}

TEST_F(RecordStore, PublishingSealsLikeAWriteButNeverReplaces) {
  const fs::path patient = data() / "PAT-0002.json";
  const json::Value first = parse(R"({"name":"first"})");
  ASSERT_TRUE(publish_json_secure(patient, first));
  EXPECT_EQ(slurp(patient).size(), kNonceSize + json::write_pretty(first).size() + kTagSize);
  EXPECT_EQ(read_json_secure(patient).value(), first);

  // The raw bytes are kept rather than the parsed value, so that even a rewrite with the same
  // content under a new nonce would show up in the comparison below.
  const std::string before = slurp(patient);
  auto again = publish_json_secure(patient, parse(R"({"name":"second"})"));
  ASSERT_FALSE(again);
  // This flag is how a caller tells a name that is already taken from any other failure. The
  // refusal for a missing key further down leaves it false.
  EXPECT_TRUE(again.error().target_exists);
  EXPECT_EQ(slurp(patient), before);
  EXPECT_TRUE(testing::temp_files_in(data()).empty());

  // From here to the end of the test the cell holds no key, so a private file cannot be sealed and
  // must be refused before it appears under its name.
  ScopedKeyCell no_key(std::nullopt);
  auto refused = publish_json_secure(data() / "PAT-0003.json", first);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().target_exists);
  EXPECT_TRUE(starts_with(refused.error().text, "Refusing to write ")) << refused.error().text;
  EXPECT_FALSE(fs::exists(data() / "PAT-0003.json"));
  EXPECT_TRUE(publish_json_secure(data() / "_tasks.json", first));  // plain files need no key
}

TEST_F(RecordStore, TemporaryFileIsNamedBesideTheTargetAndGone) {
  fs::path seen;
  {
    // The hook is used as an observer here: returning 0 lets the operation go ahead, and the path
    // is noted when the temporary file is created. The name is random, so it cannot be known
    // beforehand.
    platform::ScopedFault watch([&](platform::Op op, const fs::path& path) {
      if (op == platform::Op::create) seen = path;
      return 0;
    });
    ASSERT_TRUE(atomic_write(data() / "_tasks.json", "[]"));
  }
  // The temporary file must share the target's folder, because a rename is atomic only within one
  // file system.
  EXPECT_EQ(seen.parent_path(), data());
  // The shape is a dot, the target's name, a dot, a version 4 UUID in lower case and ".tmp". The
  // clean-up at start recognises leftovers by this shape, so a change to the name here has to be
  // made there too.
  const std::regex name(R"(\._tasks\.json\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)");
  EXPECT_TRUE(std::regex_match(seen.filename().string(), name)) << seen;
  EXPECT_FALSE(fs::exists(seen));
}

// A failed write at any step leaves the old file and no temporary file behind.
TEST_F(RecordStore, NamesUpToTheFileSystemLimitCanBeWritten) {
  // 255 bytes, the longest name there can be, with a two-byte character across the cut.
  const std::string name = std::string(210, 'a') + "\xC3\xA9" + std::string(43, 'b');
  ASSERT_EQ(name.size(), 255u);
  const fs::path path = data() / name;
  // The temporary name adds two dots, a 36-character UUID and ".tmp", 42 bytes in all. With the
  // full target name that would make 297 bytes, over the limit of 255, so the write can succeed
  // only if the temporary name carries a shortened form of the target's.
  ASSERT_TRUE(write_encrypted_file(path, "attachment bytes"));
  EXPECT_EQ(read_bytes_secure(path).value(), "attachment bytes");
  EXPECT_TRUE(testing::temp_files_in(data()).empty());
}

TEST_F(RecordStore, FailedWriteAtAnyStepKeepsTheOldFile) {
  struct Case {
    platform::Op op;
    std::string prefix;
  };
  const fs::path target = data() / "PAT-1.json";
  // The rows follow the order of the steps in a write. Each message contains the random temporary
  // name, so only the part before the UUID and the part from ".tmp" on can be compared.
  const Case cases[] = {
      {platform::Op::create, "Failed to create " + data().string() + "/.PAT-1.json."},
      {platform::Op::write, "Failed to write " + data().string() + "/.PAT-1.json."},
      {platform::Op::fsync, "Failed to flush " + data().string() + "/.PAT-1.json."},
      {platform::Op::rename, "Failed to atomically replace " + target.string() + " from " + data().string() + "/.PAT-1.json."},
  };
  // Besides creating the old record, this sealed write gets the key loaded, so the faults below
  // hit the record's own create, write, flush and rename and not those of a key file.
  ASSERT_TRUE(write_json_secure(target, parse(R"({"v":"old"})")));
  const std::string old = slurp(target);
  for (const auto& c : cases) {
    // Armed anew in each round and dropped at its end, so every case fails at exactly one step, on
    // that step's first call.
    platform::ScopedFault fault(platform::fail_nth(c.op, 1, ENOSPC));
    auto written = write_json_secure(target, parse(R"({"v":"new"})"));
    ASSERT_FALSE(written) << c.prefix;
    EXPECT_TRUE(starts_with(written.error(), c.prefix)) << written.error();
    EXPECT_TRUE(ends_with(written.error(), ".tmp: " + platform::os_error_text(ENOSPC))) << written.error();
    // Comparing sealed bytes shows that the old file was not touched at all; the read after the
    // loop shows that it still opens.
    EXPECT_EQ(slurp(target), old) << c.prefix;
    EXPECT_TRUE(testing::temp_files_in(data()).empty()) << c.prefix;
  }
  EXPECT_EQ(read_json_secure(target).value(), parse(R"({"v":"old"})"));
}

// Once the replace has put the new file in place the write has happened: a failing folder
// flush after it is one warning, and the target holds the new bytes in its layout.
TEST_F(RecordStore, FolderFlushFailureAfterTheReplaceIsAWrittenFileAndOneWarning) {
  ASSERT_NE(installation_key(), nullptr);  // loaded now, so the fault meets the record's write
  for (const char* name : {"_tasks.json", "PAT-7.json", "_chat.json"}) {
    const fs::path target = data() / name;
    ASSERT_TRUE(write_json_secure(target, parse(R"({"v":"old"})")));
    // A fresh capture for each name keeps the warnings of one round out of the next, so each round
    // can expect exactly one.
    log::Capture capture;
    {
      // The block ends the fault before the result is inspected. The write must report success
      // although the flush failed, because the new file is already visible under its name and a
      // caller told of a failure would wrongly assume the old content.
      platform::ScopedFault fault(platform::fail_nth(platform::Op::fsync_dir, 1, EIO));
      auto written = write_json_secure(target, parse(R"({"v":"new"})"));
      ASSERT_TRUE(written) << written.error();
    }
    EXPECT_EQ(read_json_secure(target).value(), parse(R"({"v":"new"})")) << name;
    EXPECT_EQ(warnings(capture), std::vector<std::string>{"Folder flush after replacing " + target.string() +
                                                          " failed: Input/output error (os error 5); durability not "
                                                          "confirmed"});
    EXPECT_TRUE(testing::temp_files_in(data()).empty()) << name;
  }
  // A new file published the same way is there, and is reported as made.
  const fs::path fresh = data() / "PAT-8.json";
  platform::ScopedFault fault(platform::fail_nth(platform::Op::fsync_dir, 1, EIO));
  ASSERT_TRUE(publish_json_secure(fresh, parse(R"({"v":"first"})")));
  EXPECT_EQ(read_json_secure(fresh).value(), parse(R"({"v":"first"})"));
  EXPECT_TRUE(testing::temp_files_in(data()).empty());
}

TEST_F(RecordStore, PathsWithoutFolderOrNameAreRefused) {
  // An empty path has no folder, and the message therefore starts with an empty name. The root is
  // refused in the same way, although std::filesystem gives "/" as its own parent. Appending an
  // empty part leaves a trailing slash and no file name, ".." names no file, and the last name is
  // not valid UTF-8.
  const std::pair<fs::path, std::string> cases[] = {
      {"", " has no parent directory"},
      {"/", "/ has no parent directory"},
      {data() / "", data().string() + "/ has an invalid filename"},
      {data() / "..", data().string() + "/.. has an invalid filename"},
      {data() / "\xff.json", (data() / "\xff.json").string() + " has an invalid filename"},
  };
  for (const auto& [path, message] : cases) {
    auto written = atomic_write(path, "x");
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error(), message);
  }
}

TEST_F(RecordStore, WriteIntoAMissingFolderCreatesNothing) {
  const fs::path path = data() / "nowhere" / "_tasks.json";
  auto written = write_json_secure(path, parse("[]"));
  ASSERT_FALSE(written);
  // The failure comes from creating the temporary file, the first step that touches the folder,
  // which is why the message names that file and not the target.
  EXPECT_TRUE(starts_with(written.error(), "Failed to create " + (data() / "nowhere").string() + "/._tasks.json."));
  EXPECT_TRUE(ends_with(written.error(), ".tmp: No such file or directory (os error 2)")) << written.error();
  EXPECT_FALSE(fs::exists(data() / "nowhere"));
}

TEST_F(RecordStore, MissingFileIsAReadFailureAndNothingIsCreated) {
  // One name for each layout: a missing file gives the same read error in all three, before any
  // question of a key or a marker arises.
  for (const char* name : {"_tasks.json", "PAT-2.json", "_chat.json"}) {
    auto read = read_json_secure(data() / name);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Failed to read " + (data() / name).string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(data() / name));
  }
  auto bytes = read_bytes_secure(data() / "attachments" / "x.bin");
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(starts_with(bytes.error(), "Failed to read "));
}

TEST_F(RecordStore, UnreadableContentGivesTheMessageOfItsClass) {
  struct Case {
    const char* name;
    std::string content;
    std::string message;  // after the path
    bool prefix_only;
  };
  // Seals a tiny document under another key. The swapped cell lives only inside the lambda, so the
  // fixture's own key is back in use once the bytes are returned.
  const std::string other_key_sealed = [] {
    ScopedKeyCell other(testing::key_of('o'));
    return encrypt_payload("{}").value();
  }();
  // Makes sure that the key is available, so the errors below are about the content and not about
  // a missing key.
  ASSERT_NE(installation_key(), nullptr);
  // Readable JSON in a patient file counts as damage, since that layout has no path for older
  // plain text. The chat row puts the marker in front of the foreign bytes, so it is taken as
  // sealed data and fails on decryption.
  const Case cases[] = {
      {"PAT-1.json", R"({"plain":"json"})",
       ": file is not valid AES-256-GCM ciphertext (corrupted, tampered, or encrypted with a different key)", false},
      {"PAT-2.json", other_key_sealed,
       ": file is not valid AES-256-GCM ciphertext (corrupted, tampered, or encrypted with a different key)", false},
      {"_chat.json", std::string(kMarker) + other_key_sealed,
       ": private JSON is corrupted, tampered, or uses a different key", false},
      {"_chat2.json", "{oops", ": key must be a string at line 1 column 2", false},
  };
  for (const auto& c : cases) {
    const fs::path path = data() / c.name;
    put(path, c.content);
    auto read = read_json_secure(path);
    ASSERT_FALSE(read) << c.name;
    // "_chat2.json" is not one of the exact private names, so it is read as a plain file and goes
    // straight to the parser. "{oops" fails at column 2, the first character after the brace.
    const std::string lead = std::string(starts_with(c.name, "_chat2") ? "Failed to parse JSON from " : "Failed to decrypt ");
    EXPECT_EQ(read.error(), lead + path.string() + c.message);
    // A file that cannot be read is left byte for byte as it was, so it can still be examined or
    // restored.
    EXPECT_EQ(slurp(path), c.content) << c.name;
  }
  put(data() / "attachments" / "x.bin", std::string(kMarker) + other_key_sealed);
  auto bytes = read_bytes_secure(data() / "attachments" / "x.bin");
  ASSERT_FALSE(bytes);
  // For attachments this message stops at the path and gives no cause, unlike the ones for JSON
  // files.
  EXPECT_EQ(bytes.error(), "Failed to decrypt " + (data() / "attachments" / "x.bin").string());
}

TEST_F(RecordStore, DecryptedTextThatIsNotJsonIsAParseFailure) {
  // The bytes are sealed by hand and stored through atomic_write, because the JSON writer could
  // not produce a record whose text is not JSON. No marker is added, as the patient layout has
  // none.
  ASSERT_TRUE(atomic_write(data() / "PAT-3.json", encrypt_payload("not json").value()));
  auto read = read_json_secure(data() / "PAT-3.json");
  ASSERT_FALSE(read);
  EXPECT_TRUE(starts_with(read.error(), "Failed to parse decrypted JSON from " + (data() / "PAT-3.json").string() + ": "))
      << read.error();
}

// Corruption: a sealed file cut short at any length is an error, never a crash or a result.
TEST_F(RecordStore, TruncatedSealedFilesAreRefused) {
  const fs::path patient = data() / "PAT-4.json";
  const fs::path chat = data() / "_chat.json";
  ASSERT_TRUE(write_json_secure(patient, parse(R"({"id":"PAT-4"})")));
  ASSERT_TRUE(write_json_secure(chat, parse(R"([1,2,3])")));
  const std::string whole_patient = slurp(patient);
  const std::string whole_chat = slurp(chat);
  // Starts at zero, so the empty file is covered, and stops one byte short of the whole file. Cuts
  // inside the nonce, the ciphertext and the tag must all fail.
  for (std::size_t n = 0; n < whole_patient.size(); ++n) {
    put(patient, whole_patient.substr(0, n));
    EXPECT_FALSE(read_json_secure(patient)) << n;
  }
  // Starts at the marker's length, because a shorter cut no longer has a complete marker and would
  // not be recognised as a marked file. The first round leaves the marker with nothing behind it.
  for (std::size_t n = kMarker.size(); n < whole_chat.size(); ++n) {
    put(chat, whole_chat.substr(0, n));
    auto read = read_json_secure(chat);
    ASSERT_FALSE(read) << n;
    EXPECT_TRUE(ends_with(read.error(), "private JSON is corrupted, tampered, or uses a different key")) << n;
  }
}

TEST_F(RecordStore, LegacyPlainPrivateFileIsSealedOnFirstRead) {
  const fs::path path = data() / "_chat.json";
  const std::string legacy = "[ {\"text\": \"hi\"} ]\n";  // kept byte for byte, not re-serialised
  put(path, legacy);
  auto first = read_json_secure(path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, parse(legacy));
  const std::string disk = slurp(path);
  ASSERT_TRUE(has_marker(disk));
  // The original spacing and the final newline come back, which a pass through the pretty writer
  // would have changed.
  EXPECT_EQ(decrypt_magic_payload(disk), legacy);
  // This second read takes the decryption path, and it must give the same value as the read that
  // did the sealing.
  EXPECT_EQ(read_json_secure(path).value(), *first);
  EXPECT_EQ(slurp(path), disk) << "a sealed file is not rewritten by a read";
}

TEST_F(RecordStore, LegacyPlainPrivateFileThatCannotBeParsedOrSealedStaysAsItIs) {
  const fs::path path = data() / "threads" / "a--b.json";
  put(path, "{broken");
  auto read = read_json_secure(path);
  ASSERT_FALSE(read);
  EXPECT_TRUE(starts_with(read.error(), "Failed to parse legacy JSON from " + path.string() + ": ")) << read.error();
  // Parsing comes before sealing, so text that is not JSON stays readable on disk for someone to
  // repair.
  EXPECT_EQ(slurp(path), "{broken");

  put(path, "[1]");
  ASSERT_NE(installation_key(), nullptr);  // loaded before the fault, which is meant for the sealing
  {
    // The rename is the last step that can still stop the sealing. The text "[1]" parses, but the
    // read fails as a whole rather than hand out data that remains unprotected on disk.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::rename, 1, EIO));
    read = read_json_secure(path);
  }
  ASSERT_FALSE(read);
  EXPECT_TRUE(starts_with(read.error(), "Refusing to return legacy plaintext from " + path.string() +
                                            " because secure migration failed: Failed to atomically replace "))
      << read.error();
  EXPECT_EQ(slurp(path), "[1]");
  EXPECT_TRUE(testing::temp_files_in(path.parent_path()).empty());
}

TEST_F(RecordStore, AttachmentsAreSealedAndLegacyOnesSealedOnRead) {
  fs::create_directories(data() / "attachments" / "PAT-1");
  const fs::path sealed = data() / "attachments" / "PAT-1" / "scan.bin";
  const fs::path legacy = data() / "attachments" / "PAT-1" / "old.bin";
  // The length is passed explicitly because the data begins and ends with a zero byte; built from
  // the literal alone, the string would be empty. The eight bytes also include 0xff, so the
  // content is not valid text.
  const std::string binary("\x00\x01KIVO\xff\x00", 8);
  ASSERT_TRUE(write_encrypted_file(sealed, binary));
  EXPECT_EQ(slurp(sealed).size(), kMarker.size() + kSealOverhead + binary.size());
  EXPECT_EQ(read_bytes_secure(sealed).value(), binary);

  // Empty content is still sealed: the file then holds only the marker, the nonce and the tag, and
  // reads back as an empty string and not as an error.
  ASSERT_TRUE(write_encrypted_file(sealed, ""));
  EXPECT_EQ(slurp(sealed).size(), kMarker.size() + kSealOverhead);
  EXPECT_EQ(read_bytes_secure(sealed).value(), "");

  put(legacy, "KIVO plain");
  EXPECT_EQ(read_bytes_secure(legacy).value(), "KIVO plain");
  EXPECT_TRUE(has_marker(slurp(legacy)));
  // The first read replaced the file with its sealed form, so this one has to decrypt it to get
  // the same bytes.
  EXPECT_EQ(read_bytes_secure(legacy).value(), "KIVO plain");
}

TEST_F(RecordStore, WithoutTheKeyPrivateFilesStayClosedAndPlainOnesWork) {
  const fs::path patient = data() / "PAT-5.json";
  const fs::path chat = data() / "_chat.json";
  ASSERT_TRUE(write_json_secure(patient, parse(R"({"v":1})")));
  const std::string old = slurp(patient);
  put(chat, "[]");

  // The order matters: the patient file was sealed while the key could still be loaded, and the
  // chat file was put down as plain text. From here on neither can be sealed or opened.
  ScopedKeyCell unavailable(std::nullopt);
  const std::string refusal = "Refusing to write " + patient.string() +
                              " as plaintext: AES-256-GCM key is unavailable. Check that <KIVO_DATA_DIR>/.encryption_key "
                              "is readable.";
  auto written = write_json_secure(patient, parse(R"({"v":2})"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), refusal);
  EXPECT_EQ(slurp(patient), old);
  EXPECT_FALSE(write_encrypted_file(data() / "attachments" / "x", "x"));
  EXPECT_FALSE(read_json_secure(patient));

  // The text "[]" could be read without any key, but returning it requires sealing it first. The
  // error therefore nests the refusal of the write inside the refusal of the read.
  auto legacy = read_json_secure(chat);
  ASSERT_FALSE(legacy);
  EXPECT_TRUE(starts_with(legacy.error(), "Refusing to return legacy plaintext from " + chat.string() +
                                              " because secure migration failed: Refusing to write "));
  EXPECT_EQ(slurp(chat), "[]");

  // Plain files never need the key, so ordinary lists keep working while the private ones are
  // closed.
  EXPECT_TRUE(write_json_secure(data() / "_tasks.json", parse("[]")));
  EXPECT_EQ(read_json_secure(data() / "_tasks.json").value(), parse("[]"));
  EXPECT_TRUE(testing::temp_files_in(data()).empty());
}

// Corruption of the marker alone: the rest still opens under the key, so the file is sealed
// data, not legacy plain text. It is reported as not decryptable and never sealed over.
TEST_F(RecordStore, ADamagedMarkerIsADecryptionFailureAndTheFileStaysAsItIs) {
  fs::create_directories(data() / "attachments" / "PAT-1");
  const fs::path attachment = data() / "attachments" / "PAT-1" / "scan.bin";
  const fs::path chat = data() / "_chat.json";
  const fs::path thread = data() / "threads" / "a--b.json";
  ASSERT_TRUE(write_encrypted_file(attachment, "image bytes"));
  ASSERT_TRUE(write_json_secure(chat, parse("[1]")));
  ASSERT_TRUE(write_json_secure(thread, parse("[2]")));
  const std::string sealed_attachment = slurp(attachment);
  const std::string sealed_chat = slurp(chat);
  const std::string sealed_thread = slurp(thread);
  // Each byte of the marker is damaged in turn, one bit at a time, since a single wrong byte is
  // enough for the marker to go unrecognised.
  for (std::size_t at = 0; at < kMarker.size(); ++at) {
    put(attachment, flipped(sealed_attachment, at));
    auto bytes = read_bytes_secure(attachment);
    ASSERT_FALSE(bytes) << at;
    EXPECT_EQ(bytes.error(), "Failed to decrypt " + attachment.string()) << at;
    // If the file were taken for legacy data, the read would seal it a second time and return
    // ciphertext as content. Unchanged bytes show that this did not happen.
    EXPECT_EQ(slurp(attachment), flipped(sealed_attachment, at)) << at;

    // One file is private by its name and the other by its folder, and both must answer in the
    // same way.
    for (const auto& [path, sealed] : {std::pair{chat, sealed_chat}, std::pair{thread, sealed_thread}}) {
      put(path, flipped(sealed, at));
      auto read = read_json_secure(path);
      ASSERT_FALSE(read) << path << at;
      EXPECT_EQ(read.error(),
                "Failed to decrypt " + path.string() + ": private JSON is corrupted, tampered, or uses a different key");
      EXPECT_EQ(slurp(path), flipped(sealed, at)) << path << at;
    }
  }
  EXPECT_TRUE(testing::temp_files_in(attachment.parent_path()).empty());

  // Plain bytes long enough to be checked are still legacy data and sealed as before.
  const std::string plain(64, 'p');
  // The damaged files and these bytes both lack a valid marker. What separates them is that the 64
  // bytes do not open under the key, so they are returned as they are and then sealed.
  put(attachment, plain);
  EXPECT_EQ(read_bytes_secure(attachment).value(), plain);
  EXPECT_EQ(decrypt_magic_payload(slurp(attachment)).value(), plain);
}

// Every opening failure says its cause: a key that could not be loaded is not a corrupted
// record, and a failed random draw is not a missing key.
TEST_F(RecordStore, WithTheKeyUnavailableReadsSayThatAndNotCorrupted) {
  fs::create_directories(data() / "attachments");
  const fs::path patient = data() / "PAT-9.json";
  const fs::path chat = data() / "_chat.json";
  const fs::path attachment = data() / "attachments" / "x.bin";
  ASSERT_TRUE(write_json_secure(patient, parse(R"({"id":"PAT-9"})")));
  ASSERT_TRUE(write_json_secure(chat, parse("[]")));
  ASSERT_TRUE(write_encrypted_file(attachment, "x"));

  ScopedKeyCell unavailable(std::nullopt);
  // The records are intact and were sealed with the real key a moment ago, so the wording for
  // corrupted data would mislead. The tail is the same for all three kinds of file, attachments
  // included.
  const std::string tail = ": AES-256-GCM key is unavailable. Check that <KIVO_DATA_DIR>/.encryption_key is readable.";
  EXPECT_EQ(read_json_secure(patient).error(), "Failed to decrypt " + patient.string() + tail);
  EXPECT_EQ(read_json_secure(chat).error(), "Failed to decrypt " + chat.string() + tail);
  EXPECT_EQ(read_bytes_secure(attachment).error(), "Failed to decrypt " + attachment.string() + tail);
}

TEST_F(RecordStore, AnUnreadableKeyFileIsReportedAsAnUnavailableKey) {
  const fs::path patient = data() / "PAT-10.json";
  ASSERT_TRUE(write_json_secure(patient, parse(R"({"id":"PAT-10"})")));
  const std::string sealed = slurp(patient);

  for (platform::Op op : {platform::Op::open_read, platform::Op::read}) {
    ScopedKeyCell fresh;  // the next use loads the key again, from the file the seam makes unreadable
    // The error is given only for the chosen operation on the key file. Other paths get 0, so the
    // record itself is still read and only its key is out of reach.
    platform::ScopedFault fault(
        [&](platform::Op o, const fs::path& p) { return o == op && p == data() / ".encryption_key" ? EACCES : 0; });
    auto read = read_json_secure(patient);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Failed to decrypt " + patient.string() +
                                ": AES-256-GCM key is unavailable. Check that <KIVO_DATA_DIR>/.encryption_key is "
                                "readable.");
  }
  EXPECT_EQ(slurp(patient), sealed);
}

TEST_F(RecordStore, AFailedSealSaysWhatBrokeAndWritesNothing) {
  // The key is loaded first so that the failing random draw is the one for the nonce, as the
  // expected message says.
  ASSERT_NE(installation_key(), nullptr);
  const fs::path patient = data() / "PAT-11.json";
  const fs::path chat = data() / "_chat.json";
  ASSERT_TRUE(write_json_secure(patient, parse(R"({"v":"old"})")));
  ASSERT_TRUE(write_json_secure(chat, parse(R"(["old"])")));
  const std::string old_patient = slurp(patient);
  const std::string old_chat = slurp(chat);
  for (const fs::path& path : {patient, chat}) {
    // Armed once per path, since it fails only the first draw. Sealing happens before any file is
    // created, so a failure here leaves neither a changed record nor a temporary file.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::random, 1, EIO));
    auto written = write_json_secure(path, parse(R"({"v":"new"})"));
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error(), "Failed to encrypt " + path.string() + ": cannot draw a nonce: Input/output error (os error 5)");
  }
  EXPECT_EQ(slurp(patient), old_patient);
  EXPECT_EQ(slurp(chat), old_chat);
  EXPECT_TRUE(testing::temp_files_in(data()).empty());
}

// Recovery: a temporary file left by a crash mid-write neither hides the old file nor blocks
// the next write.
TEST_F(RecordStore, LeftoverTemporaryFileFromACrashIsHarmless) {
  const fs::path target = data() / "_roster.json";
  ASSERT_TRUE(write_json_secure(target, parse("[1]")));
  // The name has the store's own temporary shape and the content is cut off in the middle, as
  // after an interrupted write. Each write draws a new UUID, so the leftover does not collide with
  // the next one.
  put(data() / "._roster.json.00000000-0000-4000-8000-000000000000.tmp", "[1, 2");
  EXPECT_EQ(read_json_secure(target).value(), parse("[1]"));
  ASSERT_TRUE(write_json_secure(target, parse("[1,2]")));
  EXPECT_EQ(read_json_secure(target).value(), parse("[1,2]"));
}

// What interrupted writes leave behind is cleared at the next start, and only that: another
// program's files, names that merely look alike, links, folders and temporaries newer than the
// start (a write of this run) stay.
TEST_F(RecordStore, TheStartRemovesOnlyItsOwnOldTemporaries) {
  // Lower case, with 4 as the version digit and 8 as the variant digit, so it fits the pattern of
  // the names the store generates.
  const std::string uuid = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
  fs::create_directories(data() / "threads");
  fs::create_directories(data() / "attachments" / "PAT-1");
  // Covers the data folder, threads and a patient's folder under attachments, so the clean-up has
  // to look below the top level.
  const fs::path leftovers[] = {
      data() / ("._tasks.json." + uuid + ".tmp"),
      data() / (".PAT-20250314-100000.json." + uuid + ".tmp"),
      data() / "threads" / (".a__b.json." + uuid + ".tmp"),
      data() / "attachments" / "PAT-1" / (".wound.jpg." + uuid + ".tmp"),
  };
  const fs::path kept[] = {
      data() / "._tasks.json.tmp",                                           // no UUID
      data() / ("._tasks.json." + std::string("0F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B") + ".tmp"),  // upper case
      data() / "._tasks.json.0f1e2d3c-4b5a-1978-8a6b-5c4d3e2f1a0b.tmp",     // not version 4
      data() / (".." + uuid + ".tmp"),                                      // no target name
      data() / ("notes." + uuid + ".tmp"),                                  // no leading dot
      data() / "_tasks.json",
  };
  for (const fs::path& file : leftovers) put(file, "[1, 2");
  for (const fs::path& file : kept) put(file, "keep");
  // The link and the folder below both have a matching name and are made before the cut-off is
  // taken, so only their kind can keep them.
  const fs::path link = data() / ("._roster.json." + uuid + ".tmp");
  fs::create_symlink(data() / "_tasks.json", link);
  fs::create_directories(data() / ("._wards.json." + uuid + ".tmp"));
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const fs::path& file : leftovers) fs::last_write_time(file, old);
  // The files to keep are made as old as the leftovers, so that their names alone decide and not
  // their age.
  for (const fs::path& file : kept) fs::last_write_time(file, old);
  const fs::path fresh = data() / (".inventory.json." + uuid + ".tmp");
  put(fresh, "in flight");
  // Set an hour past the cut-off passed below, so the name matches and only the time protects it.
  fs::last_write_time(fresh, fs::file_time_type::clock::now() + std::chrono::hours(1));

  // The return value counts the removed files, which are the four leftovers and nothing else.
  EXPECT_EQ(remove_store_temporaries(std::chrono::system_clock::now()), 4u);
  for (const fs::path& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
  for (const fs::path& file : kept) EXPECT_EQ(slurp(file), "keep") << file;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(data() / ("._wards.json." + uuid + ".tmp")));
  EXPECT_EQ(slurp(fresh), "in flight") << "newer than the start: a write of this run";
}

// Read-change-write sequences under the file's lock never lose each other's change.
TEST_F(RecordStore, LockedReadChangeWriteLosesNothing) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  for (const fs::path& path : {data() / "_tasks.json", data() / "_chat.json"}) {
    ASSERT_TRUE(write_json_secure(path, parse("[]")));
    {
      // Leaving this block joins the threads, so the count after it is taken when all writes are
      // done.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&path, t] {
          for (int i = 0; i < kRounds; ++i) {
            // Held until the end of the round, so it spans the read, the change and the write. If
            // it covered the write alone, two threads could start from the same array and the
            // later write would drop the other's element.
            auto lock = lock_store_file(path);
            auto value = read_json_secure(path).value();
            // Gives each element its own value: thread 7 in round 24 adds 7024, and no two threads
            // overlap because rounds stay below 1000.
            value.as_array()->push_back(json::Value(t * 1000 + i));
            ASSERT_TRUE(write_json_secure(path, value));
          }
        });
      }
    }
    // Eight threads with 25 rounds each must leave 200 elements; any lost update makes the array
    // shorter.
    EXPECT_EQ(read_json_secure(path).value().as_array()->size(), static_cast<std::size_t>(kThreads * kRounds)) << path;
  }
}

}  // namespace
}  // namespace kivo::storage
