/*
 * Covers the life of the installation key and the sealing done with it. The key tests prepare a
 * data folder, open a new ScopedKeyCell to act as a fresh program start, call installation_key and
 * then check the file, the log and the key. What a cell has settled, key or no key, holds until
 * another cell takes its place, so loops need a new one for each case. The rule behind most cases
 * is that a key is made only when nothing suggests that one existed before. The sealing tests put
 * a fixed key into the cell and use no key file.
 */
#include "storage/install_key.hpp"

#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "storage/record_store.hpp"
#include "storage_test_env.hpp"

namespace kivo::storage {
namespace {

namespace fs = std::filesystem;

using testing::put;
using testing::slurp;

// A key holds arbitrary bytes, zero among them, so the length is passed along instead of relying
// on a terminator.
std::string key_text(const Key& key) { return {reinterpret_cast<const char*>(key.data()), key.size()}; }

// The marked layout of a sealed payload, with one bit of the marker's first byte flipped.
std::string flipped_marker(const std::string& sealed) {
  std::string marked = std::string(kMarker) + sealed;
  // One changed bit is enough for the marker to match no longer, while the sealed bytes behind it
  // stay intact.
  marked[0] = static_cast<char>(marked[0] ^ 0x01);
  return marked;
}

class InstallKey : public testing::DataDirTest {
 protected:
  fs::path key_path() const { return data() / ".encryption_key"; }
  // Models directory of its own, so the first legacy place is distinct from the key file.
  fs::path models() const { return root() / "models"; }
  // Keeps the machine's own models folder out of the search for legacy keys.
  testing::ScopedEnv models_env_{{{"KIVO_MODELS_DIR", (root() / "models").string()}}};
};

// Follows the key from creation to reuse: made and logged, written privately, and read from the
// file by the next start.
TEST_F(InstallKey, FreshDirectoryGetsANewPrivateKeyThatTheNextStartReuses) {
  log::Capture capture;
  const Key* key = installation_key();
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(capture.contains(log::Level::info, "Generated new encryption key at " + key_path().string()));
  EXPECT_EQ(slurp(key_path()), key_text(*key));
  EXPECT_EQ(testing::mode_of(key_path()), 0600u);
  EXPECT_TRUE(testing::temp_files_in(data()).empty());
  // The path may be logged, the key's bytes must not appear in any line.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.message.find(key_text(*key)), std::string::npos);

  // Copied by value, because the pointer belongs to the cell that is about to be replaced.
  const Key first = *key;
  // Starts with nothing loaded, so the next call has to go to the file. A newly drawn key would
  // differ from the first.
  ScopedKeyCell next_start;
  ASSERT_NE(installation_key(), nullptr);
  EXPECT_EQ(*installation_key(), first);
}

TEST_F(InstallKey, LongerFileIsAcceptedAndLeftAsItIs) {
  // 32 key bytes and 8 more. The first 32 are the key and the rest is neither used nor cut off.
  const std::string bytes = std::string(32, 'k') + "trailer!";
  put(key_path(), bytes);
  ASSERT_NE(installation_key(), nullptr);
  EXPECT_EQ(*installation_key(), testing::key_of('k'));
  EXPECT_EQ(slurp(key_path()), bytes);
}

// A key file that exists but cannot be used must never be replaced: records sealed with it
// would be lost for good.
TEST_F(InstallKey, UnusableKeyFileMakesTheKeyUnavailableAndIsNeverReplaced) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nullopt: no file at all
    platform::Op op;
    int error;
  };
  // The first two cases fail by length alone, as error 0 lets every operation through. 31 bytes is
  // one short of a key. In the last case there is no file, but the failed lookup cannot tell that,
  // so it must count as present.
  const Case cases[] = {
      {"31 bytes", std::string(31, 'k'), platform::Op::stat, 0},
      {"empty", std::string(), platform::Op::stat, 0},
      {"unreadable", std::string(32, 'k'), platform::Op::open_read, EACCES},
      {"metadata error on an existing file", std::string(32, 'k'), platform::Op::stat, EIO},
      {"metadata error that hides whether it exists", std::nullopt, platform::Op::stat, EACCES},
  };
  for (const auto& c : cases) {
    // A data folder for each case, so nothing left by one case can decide the next.
    testing::TempFolder dir;
    testing::ScopedEnv env({{"KIVO_DATA_DIR", dir.path().string()}});
    const fs::path path = dir.path() / ".encryption_key";
    if (c.content) put(path, *c.content);
    put(models() / ".encryption_key", std::string(32, 'L'));  // a legacy key must not be taken either
    ScopedKeyCell cell;
    log::Capture capture;
    {
      // Limited to the key file's own path, so the legacy key stays readable and could be taken by
      // mistake.
      platform::ScopedFault fault([&](platform::Op op, const fs::path& p) { return op == c.op && p == path ? c.error : 0; });
      EXPECT_EQ(installation_key(), nullptr) << c.what;
    }
    EXPECT_TRUE(capture.contains(log::Level::error, "Encryption key at " + path.string() +
                                                        " is unreadable or corrupt. Refusing to replace it"))
        << c.what;
    // In the case without a file, this shows that no new key was written either.
    EXPECT_EQ(fs::exists(path), c.content.has_value()) << c.what;
    if (c.content) {
      EXPECT_EQ(slurp(path), *c.content) << c.what;
    }
    EXPECT_TRUE(testing::temp_files_in(dir.path()).empty()) << c.what;
    // The outcome holds for the rest of the run, even once the fault is gone.
    EXPECT_EQ(installation_key(), nullptr) << c.what;
    // Without a key nothing can be sealed, even now that the file could be read again.
    EXPECT_FALSE(encrypt_payload("x")) << c.what;
    // The models folder is shared by all cases, unlike the data folder.
    fs::remove(models() / ".encryption_key");
  }
}

TEST_F(InstallKey, LegacyKeysAreTakenOverInOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<fs::path, std::string>> files;
    char expected;
    fs::path from;
  };
  // The models folder is searched before .key in the data folder. A file under 32 bytes is skipped
  // and the search goes on. The 40-byte one is usable, and just its first 32 bytes are written to
  // the new key file.
  const Case cases[] = {
      {"data .key", {{data() / ".key", std::string(32, 'd')}}, 'd', data() / ".key"},
      {"models wins over data .key",
       {{models() / ".encryption_key", std::string(32, 'm')}, {data() / ".key", std::string(32, 'd')}}, 'm',
       models() / ".encryption_key"},
      {"a short legacy key is passed over",
       {{models() / ".encryption_key", std::string(31, 'm')}, {data() / ".key", std::string(40, 'd')}}, 'd',
       data() / ".key"},
  };
  for (const auto& c : cases) {
    for (const auto& [path, bytes] : c.files) put(path, bytes);
    // A new cell for each case, or the key found first would be returned again.
    ScopedKeyCell cell;
    log::Capture capture;
    ASSERT_NE(installation_key(), nullptr) << c.what;
    EXPECT_EQ(*installation_key(), testing::key_of(c.expected)) << c.what;
    EXPECT_EQ(slurp(key_path()), std::string(32, c.expected)) << c.what;
    EXPECT_TRUE(capture.contains(log::Level::info,
                                 "Migrated encryption key from " + c.from.string() + " to " + key_path().string()))
        << c.what;
    for (const auto& [path, bytes] : c.files) EXPECT_EQ(slurp(path), bytes) << c.what << ": legacy file kept";
    for (const auto& [path, bytes] : c.files) fs::remove(path);
    // The copied key has to go as well. If it stayed, the next case would load it and never look
    // at its legacy files.
    fs::remove(key_path());
  }
}

TEST_F(InstallKey, LegacyKeyThatIsThereButUnreadableBlocksANewKey) {
  // Either the content cannot be read or the file cannot even be examined. Both differ from a
  // short legacy key, which is passed over: here the file might hold the right key, so making a
  // new one would be wrong.
  const std::pair<platform::Op, int> faults[] = {{platform::Op::open_read, EIO}, {platform::Op::stat, EACCES}};
  for (const auto& [fault_op, error] : faults) {
    const fs::path legacy = data() / ".key";
    put(legacy, std::string(32, 'd'));
    ScopedKeyCell cell;
    log::Capture capture;
    {
      platform::ScopedFault fault(
          [&](platform::Op op, const fs::path& p) { return op == fault_op && p == legacy ? error : 0; });
      EXPECT_EQ(installation_key(), nullptr);
    }
    EXPECT_TRUE(capture.contains(log::Level::error, "Encryption key at " + legacy.string() + " is unreadable"));
    EXPECT_FALSE(capture.contains(log::Level::info, "Generated new encryption key"));
    // The failure leaves no key file behind, so a later start can still take over the legacy key.
    EXPECT_FALSE(fs::exists(key_path()));
    EXPECT_EQ(slurp(legacy), std::string(32, 'd'));
    fs::remove(legacy);
  }
}

// A data folder copied without its dot-files: a new key would seal new patients beside the old
// ones under another key, and no key would open the whole store again.
TEST_F(InstallKey, AMissingKeyBesideSealedDataIsNeverReplacedByANewOne) {
  struct Case {
    const char* what;
    fs::path file;
    std::string bytes;
  };
  // The patient file has no marker and still counts as sealed; the other three count through
  // theirs. The thread holds a single byte after the marker, too short for any real payload, so
  // the marker alone is enough. The attachment lies a folder deeper, so the search has to go down.
  const Case cases[] = {
      {"patient file", data() / "PAT-20250314-100000.json", std::string(40, 's')},
      {"marked file in the data folder", data() / "_chat.json", std::string(kMarker) + std::string(40, 's')},
      {"thread", data() / "threads" / "a__b.json", std::string(kMarker) + "x"},
      {"attachment", data() / "attachments" / "PAT-1" / "wound.jpg", std::string(kMarker) + std::string(40, 's')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.file.parent_path());
    put(c.file, c.bytes);
    // The decision is made once per cell, so each file needs a cell that has not decided yet.
    ScopedKeyCell cell;
    log::Capture capture;
    EXPECT_EQ(installation_key(), nullptr);
    EXPECT_FALSE(fs::exists(key_path())) << "no second key is made";
    EXPECT_TRUE(capture.contains(log::Level::error, "Encryption key at " + key_path().string() + " is missing, but " +
                                                        c.file.string() + " is sealed with an installation key."));
    // The text for the user names both the missing key and the file that gave it away.
    EXPECT_EQ(missing_key_problem(),
              "The encryption key " + key_path().string() + " is missing, but " + c.file.string() +
                  " holds records sealed with it. Restore .encryption_key from a backup of this installation and "
                  "restart KIVO; nothing is stored until then.");
    // Storing must fail outright and leave no file, neither in plain form nor under a new key.
    EXPECT_FALSE(write_json_secure(data() / "PAT-new.json", json::Value(json::Object())));
    EXPECT_FALSE(fs::exists(data() / "PAT-new.json"));
    EXPECT_EQ(slurp(c.file), c.bytes);
    // Removed so that the next case's file is the one named in the messages.
    fs::remove(c.file);
  }
  // Plain stores, plain legacy files and links are no sign of a lost key: a new site starts.
  put(data() / "_tasks.json", "[]");
  put(data() / "_chat.json", "[]");
  fs::create_directories(data() / "attachments" / "PAT-1");
  // A marked file outside the data folder. Following the link to it would wrongly count it as
  // sealed data of this installation.
  put(root() / "outside", std::string(kMarker) + "x");
  fs::create_symlink(root() / "outside", data() / "attachments" / "PAT-1" / "link");
  // With only harmless files left a key is made, and no problem is reported.
  ScopedKeyCell fresh_site;
  EXPECT_NE(installation_key(), nullptr);
  EXPECT_EQ(missing_key_problem(), std::nullopt);
  EXPECT_TRUE(fs::exists(key_path()));
}

TEST_F(InstallKey, PuttingTheKeyBackOpensEverythingAgain) {
  ASSERT_NE(installation_key(), nullptr);
  ASSERT_TRUE(write_json_secure(data() / "PAT-a.json", json::Value(json::Object::from_members({{"id", "PAT-a"}}))));
  const std::string key = slurp(key_path());
  // Moved out of the data folder, so the sealed patient file is all that tells of the key.
  fs::rename(key_path(), root() / "key.backup");
  {
    // While this cell lives the key counts as missing, and the record cannot be opened.
    ScopedKeyCell missing;
    EXPECT_NE(missing_key_problem(), std::nullopt);
    EXPECT_FALSE(read_json_secure(data() / "PAT-a.json"));
  }
  fs::rename(root() / "key.backup", key_path());
  // Returning the file is not enough within a run, as the earlier outcome is held. A new cell
  // plays the restart.
  ScopedKeyCell restored;
  EXPECT_EQ(missing_key_problem(), std::nullopt);
  auto back = read_json_secure(data() / "PAT-a.json");
  ASSERT_TRUE(back) << back.error();
  // The restored file is used as it is and has not been written anew.
  EXPECT_EQ(slurp(key_path()), key);
}

TEST_F(InstallKey, SameDataAndModelsFolderSkipsTheKeyFileAsItsOwnLegacy) {
  // The models folder is now the data folder, so the first legacy place is the missing key file
  // itself. It has to be skipped for the search to reach .key.
  testing::ScopedEnv env({{"KIVO_MODELS_DIR", data().string()}});
  put(data() / ".key", std::string(32, 'd'));
  ASSERT_NE(installation_key(), nullptr);
  EXPECT_EQ(*installation_key(), testing::key_of('d'));
}

TEST_F(InstallKey, FailedWritesLeaveTheKeyUnavailable) {
  struct Case {
    const char* what;
    bool legacy;
    platform::Op op;
    std::string message;
  };
  // Each case fails at another point: creating the file for a migrated key, flushing a generated
  // one, and drawing the random bytes. In none may the key be used from memory, since the next
  // start could not find it again.
  const Case cases[] = {
      {"migration", true, platform::Op::create, "Encryption key migration failed: legacy "},
      {"generation", false, platform::Op::fsync, "Failed to write encryption key at " + key_path().string() + ": Failed to flush "},
      {"no random bytes", false, platform::Op::random, "Failed to write encryption key at "},
  };
  for (const auto& c : cases) {
    if (c.legacy) put(data() / ".key", std::string(32, 'd'));
    ScopedKeyCell cell;
    log::Capture capture;
    {
      // Fails the first such operation.
      platform::ScopedFault fault(platform::fail_nth(c.op, 1, ENOSPC));
      EXPECT_EQ(installation_key(), nullptr) << c.what;
    }
    EXPECT_TRUE(capture.contains(log::Level::error, c.message)) << c.what;
    EXPECT_FALSE(fs::exists(key_path())) << c.what;
    EXPECT_TRUE(testing::temp_files_in(data()).empty()) << c.what;
    // Removing a file that is not there is no error, so the cases without a legacy key pass
    // through here too.
    fs::remove(data() / ".key");
  }
}

// Another process may publish its key between our check and our write. Ours must not replace
// it, or the two processes would seal with different keys.
TEST_F(InstallKey, KeyPublishedMeanwhileByAnotherProcessIsKeptAndUsed) {
  struct Case {
    std::string theirs;
    bool usable;
  };
  // The other process leaves either a full key, which must be adopted, or five bytes, which leave
  // this run without a key. Neither file may be replaced.
  for (const Case& c : {Case{std::string(32, 'T'), true}, Case{"short", false}}) {
    fs::remove(key_path());
    ScopedKeyCell cell;
    log::Capture capture;
    {
      platform::ScopedFault fault([&](platform::Op op, const fs::path& path) {
        // The fault function serves as a hook. It is asked just before the rename onto the key
        // path, puts the other key there and returns 0 so that the operation goes ahead. The file
        // therefore appears after the check for an existing key has passed.
        if (op == platform::Op::rename && path == key_path()) put(key_path(), c.theirs);
        return 0;
      });
      const Key* key = installation_key();
      EXPECT_EQ(key != nullptr, c.usable);
      if (key) {
        // The key in use is the published one, not the one this run had drawn.
        EXPECT_EQ(*key, testing::key_of('T'));
      }
    }
    EXPECT_EQ(slurp(key_path()), c.theirs);
    // The drawn key was discarded, so it must not be announced as the new one.
    EXPECT_FALSE(capture.contains(log::Level::info, "Generated new encryption key"));
    EXPECT_TRUE(testing::temp_files_in(data()).empty());
  }
}

// The key file is in place once its rename has happened; a folder flush failing after that
// must not leave the run without the key it has just written.
TEST_F(InstallKey, AFailingFolderFlushAfterTheKeyIsWrittenStillGivesTheKey) {
  log::Capture capture;
  {
    // Fails the flush of the folder, not that of the file, so the key's content is already written
    // and in place.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::fsync_dir, 1, EIO));
    ASSERT_NE(installation_key(), nullptr);
  }
  EXPECT_EQ(slurp(key_path()), key_text(*installation_key()));
  EXPECT_TRUE(capture.contains(log::Level::info, "Generated new encryption key at " + key_path().string()));
  // The failure is a warning and not an error: the key works now, and only its survival of a crash
  // is unconfirmed.
  EXPECT_TRUE(capture.contains(log::Level::warn, "Folder flush after creating " + key_path().string() +
                                                     " failed: Input/output error (os error 5); durability not confirmed"));
  EXPECT_FALSE(capture.contains(log::Level::error, ""));
  EXPECT_TRUE(testing::temp_files_in(data()).empty());
}

TEST_F(InstallKey, AFailureToCreateTheDataDirectoryIsLoggedAndTheLoadGoesOn) {
  log::Capture capture;
  {
    // The folder already exists, so the failed creation is logged but does no harm to the steps
    // after it.
    platform::ScopedFault fault(
        [&](platform::Op op, const fs::path& path) { return op == platform::Op::mkdir && path == data() ? EACCES : 0; });
    ASSERT_NE(installation_key(), nullptr) << "the folder is there all the same";
  }
  EXPECT_TRUE(capture.contains(log::Level::error, "Failed to create data directory " + data().string() +
                                                      ": Permission denied (os error 13)"));
  EXPECT_EQ(slurp(key_path()), key_text(*installation_key()));
}

TEST_F(InstallKey, ConcurrentFirstUsesLoadOnce) {
  log::Capture capture;
  // One slot for each thread, so the threads never write to the same element. The vector is not
  // resized while they hold references to its slots.
  std::vector<const Key*> seen(8);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = installation_key(); });
  }
  ASSERT_NE(seen[0], nullptr);
  // Equal pointers show one shared key, not eight equal copies.
  for (const Key* key : seen) EXPECT_EQ(key, seen[0]);
  int generated = 0;
  // The comparison adds 1 for a match and 0 otherwise. A sum of 1 means that the other seven
  // threads used the first one's result.
  for (const auto& line : capture.lines()) generated += line.message.starts_with("Generated new encryption key");
  EXPECT_EQ(generated, 1);
}

class Sealing : public ::testing::Test {
 protected:
  // Sets the key directly, so these tests need neither a data folder nor a key file.
  ScopedKeyCell cell_{testing::key_of('a')};
};

TEST_F(Sealing, FreshNonceEveryTimeAndBothOpen) {
  auto one = encrypt_payload("the same text");
  auto two = encrypt_payload("the same text");
  ASSERT_TRUE(one && two);
  // The text has 13 bytes. Sealing adds a fixed number of bytes whatever the length.
  EXPECT_EQ(one->size(), 13u + kSealOverhead);
  // The nonce stands at the front of the sealed bytes. Using one twice with the same key would
  // break AES-GCM, so equal texts must still get different ones.
  EXPECT_NE(one->substr(0, kNonceSize), two->substr(0, kNonceSize));
  EXPECT_EQ(decrypt_payload(*one), "the same text");
  EXPECT_EQ(decrypt_payload(*two), "the same text");
  // Empty text is valid input and comes back empty, not as an error.
  EXPECT_EQ(decrypt_payload(encrypt_payload("").value()), "");
}

TEST_F(Sealing, AFailedRandomDrawIsACipherFailureAndNotAMissingKey) {
  platform::ScopedFault fault(platform::fail_nth(platform::Op::random, 1, EIO));
  auto sealed = encrypt_payload("x");
  ASSERT_FALSE(sealed);
  // Told apart from no_key, because the key is there and only this one operation failed.
  EXPECT_EQ(sealed.error().kind, CipherErrorKind::failure);
  EXPECT_EQ(sealed.error().text, "cannot draw a nonce: Input/output error (os error 5)");
}

TEST_F(Sealing, AnyChangedByteOrAnotherKeyGivesNothing) {
  const std::string sealed = encrypt_payload("vitals: 120/80").value();
  auto not_authentic = [](const Result<std::string, CipherError>& opened) {
    return !opened && opened.error().kind == CipherErrorKind::not_authentic;
  };
  // Walks over the nonce, the encrypted text and the tag alike, so there is no byte whose change
  // goes unnoticed.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string altered = sealed;
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    EXPECT_TRUE(not_authentic(decrypt_payload(altered))) << "byte " << i;
  }
  EXPECT_TRUE(not_authentic(decrypt_payload(sealed.substr(0, sealed.size() - 1)))) << "truncated tag";
  // Passes the key explicitly, while decrypt_payload takes the one in the cell. The same bytes
  // open with key 'a' on the next line, so the refusal is due to the key alone.
  EXPECT_TRUE(not_authentic(open(testing::key_of('b'), sealed)));
  EXPECT_EQ(open(testing::key_of('a'), sealed), "vitals: 120/80");
}

TEST_F(Sealing, ShortOrUnmarkedInputNeverReachesTheCipher) {
  const std::string marked = std::string(kMarker) + encrypt_payload("x").value();
  // Counts calls that get as far as the cipher. Comparing it later proves that bad input was
  // turned away by its length or marker and not by a failed decryption.
  const std::uint64_t before = open_attempts();
  auto not_authentic = [](const Result<std::string, CipherError>& opened) {
    return !opened && opened.error().kind == CipherErrorKind::not_authentic;
  };
  // Anything shorter than kSealOverhead cannot hold even an empty text, so each such length is
  // refused at once.
  for (std::size_t n = 0; n < kSealOverhead; ++n) EXPECT_TRUE(not_authentic(decrypt_payload(std::string(n, 'z')))) << n;
  // A marked payload also needs the marker's bytes, so the limit is higher by that much.
  for (std::size_t n = 0; n < kMarker.size() + kSealOverhead; ++n) {
    EXPECT_TRUE(not_authentic(decrypt_magic_payload(marked.substr(0, n)))) << n;
  }
  for (std::size_t i = 0; i < kMarker.size(); ++i) {
    std::string altered = marked;
    altered[i] = static_cast<char>(altered[i] ^ 0x20);
    EXPECT_TRUE(not_authentic(decrypt_magic_payload(altered))) << "marker byte " << i;
  }
  EXPECT_EQ(open_attempts(), before);
  EXPECT_EQ(decrypt_magic_payload(marked), "x");
  // One more after the intact payload, which shows that the counter does count.
  EXPECT_EQ(open_attempts(), before + 1);
}

TEST(SealingWithoutKey, EverySealAndOpenGivesNothing) {
  // Sealed while a key exists, so opening it later fails for want of the key and not because of
  // bad bytes.
  const std::string sealed = [] {
    ScopedKeyCell with(testing::key_of('a'));
    return encrypt_payload("x").value();
  }();
  ScopedKeyCell without(std::nullopt);
  EXPECT_EQ(installation_key(), nullptr);
  // Sealing, opening and opening marked bytes must all name the same cause, so a caller can tell a
  // missing key from damaged data.
  const Result<std::string, CipherError> outcomes[] = {encrypt_payload("x"), decrypt_payload(sealed),
                                                       decrypt_magic_payload(std::string(kMarker) + sealed)};
  for (const auto& outcome : outcomes) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, CipherErrorKind::no_key);
    EXPECT_EQ(outcome.error().text, "AES-256-GCM key is unavailable");
  }
  EXPECT_EQ(has_damaged_marker(flipped_marker(sealed)), false) << "without the key nothing can be told";
}

// A marked file whose marker alone was damaged: what follows the first 8 bytes still opens.
TEST_F(Sealing, ADamagedMarkerIsToldFromPlainBytes) {
  const std::string sealed = encrypt_payload("scan").value();
  const std::string marked = std::string(kMarker) + sealed;
  // The proof is that the bytes after the marker's place open with the key. Plain data would not
  // pass that.
  EXPECT_EQ(has_damaged_marker(flipped_marker(sealed)), true);
  EXPECT_EQ(has_damaged_marker(marked), false) << "an intact marker is not damaged";
  // As long as the real file, so it is refused for its content and not for its length.
  EXPECT_EQ(has_damaged_marker(std::string(kMarker.size() + sealed.size(), 'p')), false) << "plain bytes";
  // One byte less than a marker and the smallest sealed payload together, the longest input that
  // is still too short.
  EXPECT_EQ(has_damaged_marker(flipped_marker(sealed).substr(0, kMarker.size() + kSealOverhead - 1)), false)
      << "too short to hold a sealed payload";
  // Replaces the fixture's key for the rest of the test. The answer is then false, as with plain
  // bytes, so false does not prove that a file is plain.
  ScopedKeyCell other(testing::key_of('b'));
  EXPECT_EQ(has_damaged_marker(flipped_marker(sealed)), false) << "sealed with another key: cannot be told";
}

}  // namespace
}  // namespace kivo::storage
