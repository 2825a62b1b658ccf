// Attachments: names that could leave the patient's folder are refused before any file is
// touched, links standing for the folders or files are not followed (reading a legacy plain
// file would otherwise seal a file elsewhere in place), and `attachmentNames` follows the
// uploads and deletions.
#include "commands/patient_attachments.hpp"

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/patients.hpp"
#include "patient_test_env.hpp"
#include "platform/fault.hpp"
#include "storage/install_key.hpp"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::parse;
using testing::put;
using testing::slurp;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Each test starts with PAT-1 stored without an `attachmentNames` field, so the first upload has
// to create the list. Tests needing another starting list store the record again over this one.
class Attachments : public testing::PatientStoreTest {
 protected:
  void SetUp() override { store("PAT-1", R"({"id":"PAT-1","name":"Ana"})"); }
  // Reads the list from the stored record, not from a command's reply. A missing field comes back
  // as the string "<absent>", which equals no array, so a comparison fails with a readable message
  // instead of dereferencing null.
  json::Value names() const {
    const json::Value record = stored("PAT-1");
    const json::Value* found = testing::member(record, "attachmentNames");
    return found ? *found : json::Value("<absent>");
  }
};

TEST_F(Attachments, UploadSealsTheFileAndListsTheNameOnce) {
  auto first = upload_attachment("PAT-1", "x-ray.png", bytes_of("first"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, parse(R"({"filename":"x-ray.png","patientId":"PAT-1"})"));
  // The same name again replaces the content but must not add a second entry to the list.
  ASSERT_TRUE(upload_attachment("PAT-1", "x-ray.png", bytes_of("second")));
  EXPECT_EQ(names(), parse(R"(["x-ray.png"])"));
  // The raw bytes on disk are checked apart from the read below, because `get_attachment` would
  // return the same content whether or not the file had been sealed.
  const std::string disk = slurp(attachment("PAT-1", "x-ray.png"));
  EXPECT_TRUE(disk.starts_with(storage::kMarker));
  EXPECT_EQ(disk.find("second"), std::string::npos);
  EXPECT_EQ(get_attachment("PAT-1", "x-ray.png").value(), bytes_of("second"));
  // The fallback {9} stands for an error. An empty fallback could not be told from an empty
  // attachment, which the next lines show to be a valid file that reads back as zero bytes.
  EXPECT_EQ(get_attachment("PAT-1", "empty").value_or(Bytes{9}), Bytes{9}) << "never uploaded";
  ASSERT_TRUE(upload_attachment("PAT-1", "empty", {}));
  EXPECT_EQ(get_attachment("PAT-1", "empty").value(), Bytes{});
}

TEST_F(Attachments, UploadStartsAListWhenThereIsNone) {
  // An absent, null or non-array `attachmentNames` is replaced by a new list. Storing the record
  // again each round drops the list made by the round before, while a.txt stays on disk and is
  // overwritten.
  for (const char* document : {R"({"id":"PAT-1"})", R"({"id":"PAT-1","attachmentNames":null})",
                               R"({"id":"PAT-1","attachmentNames":"odd"})"}) {
    store("PAT-1", document);
    ASSERT_TRUE(upload_attachment("PAT-1", "a.txt", bytes_of("a")));
    EXPECT_EQ(names(), parse(R"(["a.txt"])")) << document;
  }
  // An existing array is kept as it is, even with an entry that is not a string, and the new name
  // goes to the end.
  store("PAT-1", R"({"id":"PAT-1","attachmentNames":[1,"b.txt"]})");
  ASSERT_TRUE(upload_attachment("PAT-1", "a.txt", bytes_of("a")));
  EXPECT_EQ(names(), parse(R"([1,"b.txt","a.txt"])"));
}

TEST_F(Attachments, DeleteRemovesFileAndEveryListedCopy) {
  ASSERT_TRUE(upload_attachment("PAT-1", "scan.pdf", bytes_of("pdf")));
  // The record is overwritten after the upload so that the list names the file twice. Deleting
  // must drop both copies and keep 7 and "other" in their order.
  store("PAT-1", R"({"id":"PAT-1","attachmentNames":["scan.pdf",7,"other","scan.pdf"]})");
  auto deleted = delete_attachment("PAT-1", "scan.pdf");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, parse(R"({"deleted":"scan.pdf","patientId":"PAT-1"})"));
  EXPECT_EQ(names(), parse(R"([7,"other"])"));
  EXPECT_FALSE(fs::exists(attachment("PAT-1", "scan.pdf")));
  // A listed name without a file is removed; a file without an entry is removed too.
  ASSERT_TRUE(delete_attachment("PAT-1", "other"));
  EXPECT_EQ(names(), parse("[7]"));
  put(attachment("PAT-1", "stray"), "x");
  ASSERT_TRUE(delete_attachment("PAT-1", "stray"));
  EXPECT_FALSE(fs::exists(attachment("PAT-1", "stray")));
  EXPECT_EQ(names(), parse("[7]"));
}

TEST_F(Attachments, ErrorsInTheirOrder) {
  ASSERT_TRUE(upload_attachment("PAT-1", "a.txt", bytes_of("a")));
  struct Case {
    std::string got;
    std::string expected;
  };
  // The space makes "bad id" invalid, which is reported differently from PAT-none, a well-formed
  // id with no record. The empty filename is refused although PAT-1 exists.
  const Case cases[] = {
      {error_of(upload_attachment("PAT-none", "a.txt", {})), "Patient not found"},
      {error_of(delete_attachment("PAT-none", "a.txt")), "Patient not found"},
      {error_of(get_attachment("PAT-1", "missing")), "File not found"},
      {error_of(get_attachment("bad id", "a.txt")), "Invalid patient ID or attachment filename"},
      {error_of(upload_attachment("PAT-1", "", {})), "Invalid patient ID or attachment filename"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Every unsafe name is refused by all three operations, and no file anywhere changes: not
// even a legacy plain file that a read would otherwise seal in place.
TEST_F(Attachments, UnsafeNamesTouchNoFile) {
  // These two files are real targets for the climbing names below. From data/attachments/PAT-1,
  // three steps up reach the root and outside.txt, and two steps up reach data and notes.txt, so a
  // name that slipped through would find something to read, seal or delete.
  put(root() / "outside.txt", "plain secret");
  put(data() / "notes.txt", "plain notes");
  ASSERT_TRUE(upload_attachment("PAT-1", "a.txt", bytes_of("a")));
  const auto before = tree();
  // The backslash and drive forms are refused even where the platform treats them as ordinary
  // characters. The 256-character name is one over the usual limit of 255. The explicit length 10
  // keeps the NUL inside its string; without it the name would end there and become a.txt, which
  // exists. U+0085 is a control character outside ASCII.
  const std::string names[] = {"../../../outside.txt",
                               "../../notes.txt",
                               "..",
                               ".",
                               "",
                               "a/b",
                               "..\\..\\notes.txt",
                               "C:notes.txt",
                               std::string(256, 'n'),
                               "a\tb",
                               "a\nb",
                               std::string("a.txt\0.png", 10),
                               "a\u0085b"};
  for (const std::string& name : names) {
    EXPECT_EQ(error_of(upload_attachment("PAT-1", name, bytes_of("evil"))), "Invalid patient ID or attachment filename");
    EXPECT_EQ(error_of(get_attachment("PAT-1", name)), "Invalid patient ID or attachment filename");
    EXPECT_EQ(error_of(delete_attachment("PAT-1", name)), "Invalid patient ID or attachment filename");
  }
  // The patient id becomes part of the path too, so it is held to the same rule: "PAT-1/.." would
  // name the attachments folder itself.
  for (const char* id : {"PAT-1/..", "../PAT-1", "PAT-1.json", "pat-1"}) {
    EXPECT_EQ(error_of(get_attachment(id, "a.txt")), "Invalid patient ID or attachment filename");
    EXPECT_EQ(error_of(delete_attachment(id, "a.txt")), "Invalid patient ID or attachment filename");
  }
  EXPECT_EQ(tree(), before);
}

// A planted link for the attachments folder, the patient's folder or the file itself is not
// followed: nothing outside the data directory is read, sealed, written or removed.
TEST_F(Attachments, LinksAreNotFollowed) {
  const fs::path outside = root() / "outside";
  put(outside / "secret.txt", "plain secret");
  put(outside / "PAT-1" / "secret.txt", "plain secret");
  struct Layout {
    std::string what;
    fs::path link;
    fs::path target;
    std::string refused;  // the path named in the refusal
  };
  // The two links make secret.txt resolve differently, hence the two copies outside. Through the
  // attachments link it is outside/PAT-1/secret.txt; through the patient's link it is
  // outside/secret.txt.
  const Layout layouts[] = {
      {"attachments folder", data() / "attachments", outside, (data() / "attachments").string()},
      {"patient folder", data() / "attachments" / "PAT-1", outside, (data() / "attachments" / "PAT-1").string()},
  };
  for (const Layout& layout : layouts) {
    // Clears the link of the previous round. `remove_all` removes a symbolic link itself and does
    // not descend into its target, so the outside files survive this step.
    fs::remove_all(data() / "attachments");
    fs::create_directories(layout.link.parent_path());
    fs::create_symlink(layout.target, layout.link);
    const auto before = tree();
    const std::string refusal = "refusing to follow the symbolic link " + layout.refused;
    EXPECT_EQ(error_of(get_attachment("PAT-1", "secret.txt")), "Failed to read encrypted attachment: " + refusal)
        << layout.what;
    EXPECT_EQ(error_of(upload_attachment("PAT-1", "new.txt", bytes_of("x"))),
              "Failed to write encrypted attachment: " + refusal)
        << layout.what;
    EXPECT_EQ(error_of(delete_attachment("PAT-1", "secret.txt")), "Failed to delete: " + refusal) << layout.what;
    // Deleting the patient succeeds despite the link: the record goes and the linked folder is
    // left alone. That is why the record is erased from both snapshots before they are compared.
    ASSERT_TRUE(delete_patient("PAT-1")) << layout.what;
    EXPECT_EQ(slurp(outside / "secret.txt"), "plain secret") << layout.what;
    EXPECT_EQ(slurp(outside / "PAT-1" / "secret.txt"), "plain secret") << layout.what;
    auto after = tree();
    after.erase("data/PAT-1.json");
    auto expected = before;
    expected.erase("data/PAT-1.json");
    EXPECT_EQ(after, expected) << layout.what;
    // The next layout needs the patient again, since an upload without a record would answer
    // "Patient not found" before any link is met.
    store("PAT-1", R"({"id":"PAT-1"})");
  }

  fs::remove_all(data() / "attachments");
  const fs::path file_link = attachment("PAT-1", "secret.txt");
  fs::create_directories(file_link.parent_path());
  fs::create_symlink(outside / "secret.txt", file_link);
  EXPECT_EQ(error_of(get_attachment("PAT-1", "secret.txt")),
            "Failed to read encrypted attachment: refusing to follow the symbolic link " + file_link.string());
  // Reading through a linked file is refused, but deleting it is allowed, because removing the
  // link leaves its target untouched.
  ASSERT_TRUE(delete_attachment("PAT-1", "secret.txt")) << "the link itself goes";
  EXPECT_FALSE(fs::is_symlink(file_link));
  EXPECT_EQ(slurp(outside / "secret.txt"), "plain secret");
}

TEST_F(Attachments, ALegacyPlainAttachmentIsSealedOnItsFirstRead) {
  put(attachment("PAT-1", "old.txt"), "from an older version");
  // This read returns the plain content and also rewrites the file in sealed form. The second read
  // then goes through decryption and must give the same bytes.
  EXPECT_EQ(get_attachment("PAT-1", "old.txt").value(), bytes_of("from an older version"));
  EXPECT_TRUE(slurp(attachment("PAT-1", "old.txt")).starts_with(storage::kMarker));
  EXPECT_EQ(get_attachment("PAT-1", "old.txt").value(), bytes_of("from an older version"));
}

TEST_F(Attachments, AFileSealedWithAnotherKeyIsReportedNotReplaced) {
  {
    // The other key is in force only inside this block. After the closing brace the fixture's key
    // is back, so the read below meets a file it cannot open.
    storage::ScopedKeyCell other_key(storage::testing::key_of('o'));
    fs::create_directories(attachment("PAT-1", "other.bin").parent_path());
    ASSERT_TRUE(storage::write_encrypted_file(attachment("PAT-1", "other.bin"), "x"));
  }
  const std::string sealed = slurp(attachment("PAT-1", "other.bin"));
  auto got = get_attachment("PAT-1", "other.bin");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Failed to read encrypted attachment: Failed to decrypt " +
                                      attachment("PAT-1", "other.bin").string()))
      << got.error();
  // The failed read must not take the unreadable bytes for a plain file and seal them again, which
  // would lose the content for the holder of the right key.
  EXPECT_EQ(slurp(attachment("PAT-1", "other.bin")), sealed);
}

// Sealed bytes whose marker alone was damaged are not an old plain attachment: reading them
// must fail, not hand out the ciphertext and seal it over the original.
TEST_F(Attachments, ADamagedMarkerIsReportedAndTheFileKeptAsItIs) {
  ASSERT_TRUE(upload_attachment("PAT-1", "scan.png", bytes_of("image")));
  std::string damaged = slurp(attachment("PAT-1", "scan.png"));
  // Flipping one bit of the eighth byte is enough to stop the marker from matching, while the
  // sealed bytes after it stay intact.
  damaged[7] = static_cast<char>(damaged[7] ^ 0x01);
  put(attachment("PAT-1", "scan.png"), damaged);
  EXPECT_EQ(error_of(get_attachment("PAT-1", "scan.png")),
            "Failed to read encrypted attachment: Failed to decrypt " + attachment("PAT-1", "scan.png").string());
  EXPECT_EQ(slurp(attachment("PAT-1", "scan.png")), damaged);
}

TEST_F(Attachments, AFailedFileWriteLeavesTheOldFileAndTheRecord) {
  ASSERT_TRUE(upload_attachment("PAT-1", "a.txt", bytes_of("old")));
  const auto before = tree();
  // Each round fails the first call of one step of the write. Only the common start of the message
  // is compared, and the snapshot comparison below would also show a partly written file left
  // behind.
  for (platform::Op op : {platform::Op::create, platform::Op::fsync, platform::Op::rename}) {
    platform::ScopedFault fault(platform::fail_nth(op, 1, EIO));
    auto failed = upload_attachment("PAT-1", "a.txt", bytes_of("new"));
    EXPECT_TRUE(error_of(failed).starts_with("Failed to write encrypted attachment: Failed to ")) << error_of(failed);
  }
  {
    // When the file cannot be removed, its name must stay in the list too; otherwise the record
    // would no longer mention a file that still exists.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::remove, 1, EBUSY));
    EXPECT_EQ(error_of(delete_attachment("PAT-1", "a.txt")), "Failed to delete: " + platform::OsError{EBUSY}.text());
  }
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(get_attachment("PAT-1", "a.txt").value(), bytes_of("old"));
}

// All eight uploads read, extend and rewrite the same record. If two worked from the same old
// list, the later write would drop the other's name and the count would fall below eight.
TEST_F(Attachments, ConcurrentUploadsEachKeepTheirEntry) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i] { EXPECT_TRUE(upload_attachment("PAT-1", "photo-" + std::to_string(i), {1})); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(names().as_array()->size(), std::size_t{kThreads});
}

TEST_F(Attachments, AttachmentsOfAPatientWhoseFileIsGoneCanStillBeRead) {
  ASSERT_TRUE(upload_attachment("PAT-1", "a.txt", bytes_of("kept")));
  // Only the record is removed, and the attachments folder stays. Reading does not need the
  // record, but uploading does, because it has to add the name to it.
  fs::remove(file("PAT-1"));
  EXPECT_EQ(get_attachment("PAT-1", "a.txt").value(), bytes_of("kept"));
  EXPECT_EQ(error_of(upload_attachment("PAT-1", "b.txt", {})), "Patient not found");
}

}  // namespace
}  // namespace kivo::commands
