/*
 * Checks how the sidecar token is created, stored and read back. Creation generates 64 lower-case
 * hex characters, replaces the token file in the data folder and keeps the value in a cell for the
 * process; reading returns the cell's value if there is one and otherwise loads the file.
 * Whichever comes first fills the cell and decides the token from then on. ScopedTokenCell gives a
 * test an empty cell, which stands for a new launch.
 */
#include "storage/service_token.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/fault.hpp"
#include "platform/os_error.hpp"
#include "storage_test_env.hpp"

namespace kivo::storage {
namespace {

namespace fs = std::filesystem;

using testing::put;
using testing::slurp;

class ServiceToken : public testing::DataDirTest {
 protected:
  fs::path token_path() const { return data() / ".sidecar_token"; }
};

// An empty string passes as well, so the caller checks the length separately.
bool lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(ServiceToken, CreateWritesAFreshPrivateTokenOncePerProcess) {
  put(token_path(), "previous launch");
  ASSERT_TRUE(create_sidecar_token());
  const std::string token = slurp(token_path());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(lower_hex(token)) << token;
  EXPECT_EQ(testing::mode_of(token_path()), 0600u);
  EXPECT_EQ(sidecar_token().value(), token);

  // Same process: nothing generated or written again.
  put(token_path(), std::string(64, 'x'));
  ASSERT_TRUE(create_sidecar_token());
  EXPECT_EQ(slurp(token_path()), std::string(64, 'x'));
  EXPECT_EQ(sidecar_token().value(), token);

  ScopedTokenCell next_launch;
  ASSERT_TRUE(create_sidecar_token());
  EXPECT_NE(slurp(token_path()), token);
}

TEST_F(ServiceToken, CreateCreatesTheFolderAndTightensAnOlderWideFile) {
  // Neither folder level exists yet, so creation has to make both before it can write.
  testing::ScopedEnv env({{"KIVO_DATA_DIR", (root() / "new" / "data").string()}});
  ASSERT_TRUE(create_sidecar_token());
  EXPECT_EQ(slurp(root() / "new" / "data" / ".sidecar_token").size(), 64u);

  ScopedTokenCell next_launch;
  put(token_path(), "old");
  // Widened on purpose: the mode checked at the end must come from the new file and not be
  // inherited from the old one.
  fs::permissions(token_path(), fs::perms(0644));
  testing::ScopedEnv back({{"KIVO_DATA_DIR", data().string()}});
  ASSERT_TRUE(create_sidecar_token());
  EXPECT_EQ(testing::mode_of(token_path()), 0600u);
}

// A link planted where the file belongs is replaced, never written through.
TEST_F(ServiceToken, CreateNeverWritesThroughALink) {
  put(root() / "elsewhere", "untouched");
  fs::create_symlink(root() / "elsewhere", token_path());
  ASSERT_TRUE(create_sidecar_token());
  EXPECT_FALSE(fs::is_symlink(token_path()));
  EXPECT_EQ(slurp(token_path()).size(), 64u);
  EXPECT_EQ(slurp(root() / "elsewhere"), "untouched");
}

TEST_F(ServiceToken, CreateFailuresLeaveTheCellEmpty) {
  struct Case {
    platform::Op op;
    std::string message;
  };
  const Case cases[] = {
      {platform::Op::mkdir, "sidecar token: mkdir failed: " + platform::os_error_text(EACCES)},
      {platform::Op::create, "sidecar token: write failed: Failed to create "},
      {platform::Op::write, "sidecar token: write failed: Failed to write "},
      {platform::Op::rename, "sidecar token: write failed: Failed to atomically replace "},
  };
  for (const auto& c : cases) {
    // Each case needs an empty cell, or creation would return early and never reach the failing
    // step.
    ScopedTokenCell fresh;
    put(token_path(), std::string(64, 'f'));
    {
      platform::ScopedFault fault(platform::fail_nth(c.op, 1, EACCES));
      auto created = create_sidecar_token();
      ASSERT_FALSE(created);
      EXPECT_TRUE(created.error().starts_with(c.message)) << created.error();
      EXPECT_TRUE(created.error().ends_with(platform::os_error_text(EACCES))) << created.error();
    }
    // Had the failed creation stored its token, this would return random hex. Getting the 64 f
    // characters proves that the value was loaded from the old file.
    auto token = sidecar_token();
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, std::string(64, 'f')) << "the old file stays and the cell was left empty";
  }
}

TEST_F(ServiceToken, ReaderTrimsWhiteSpaceAndChecksOnlyTheLength) {
  const std::string hex(64, 'a');
  struct Case {
    std::string content;
    std::string expected;  // the token, or the error text
    bool ok;
  };
  // Surrounding white space is removed before the length is measured, so 64 characters plus a line
  // ending pass. The row of Z characters is accepted, since only the count matters and not the
  // alphabet.
  const Case cases[] = {
      {hex + "\r\n", hex, true},
      {" \t" + hex + "\xE3\x80\x80\xC2\xA0", hex, true},  // Unicode spaces too
      {std::string(64, 'Z'), std::string(64, 'Z'), true},
      {std::string(63, 'a'), "sidecar token: malformed (expected 64 hex chars, got 63)", false},
      {std::string(65, 'a'), "sidecar token: malformed (expected 64 hex chars, got 65)", false},
      {"", "sidecar token: malformed (expected 64 hex chars, got 0)", false},
  };
  for (const auto& c : cases) {
    ScopedTokenCell fresh;
    put(token_path(), c.content);
    auto token = sidecar_token();
    EXPECT_EQ(token.has_value(), c.ok) << c.content;
    EXPECT_EQ(token ? *token : token.error(), c.expected);
  }
}

TEST_F(ServiceToken, ReaderReportsAFileItCannotRead) {
  auto missing = sidecar_token();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "sidecar token: read failed at " + token_path().string() + ": No such file or directory (os error 2)");
  // The content is 64 bytes long and would pass the length check, but 0xff is not valid UTF-8, so
  // it is reported as a read failure and not as malformed.
  put(token_path(), std::string(63, 'a') + "\xff");
  auto not_text = sidecar_token();
  ASSERT_FALSE(not_text);
  EXPECT_TRUE(not_text.error().starts_with("sidecar token: read failed at " + token_path().string() + ": "));
}

TEST_F(ServiceToken, ATokenReadFirstIsKeptByALaterCreate) {
  const std::string previous(64, 'p');
  put(token_path(), previous);
  EXPECT_EQ(sidecar_token().value(), previous);
  // The read has already filled the cell, so creation succeeds without generating or writing
  // anything, and the token handed out earlier stays valid.
  ASSERT_TRUE(create_sidecar_token());
  EXPECT_EQ(slurp(token_path()), previous);
}

}  // namespace
}  // namespace kivo::storage
