// espeak-ng runs: the voice of each language, the command line and the private temporary input
// file through a recording stand-in on PATH, its failures, and real espeak-ng's IPA turned into
// ids.
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/tts/espeak.hpp"
#include "models/tts/phonemizer.hpp"
#include "models/tts/tts_test_env.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"

namespace kivo::models::tts {
namespace {

namespace fs = std::filesystem;
using kivo::testing::espeak_temp_files;
using kivo::testing::FakeEspeak;

// "<arguments>|<mode>|<text>" of one run, with the temporary file's path as "<tmp>" once it has
// been checked against the name pattern.
std::string with_tmp(const std::string& run) {
  // The pattern ties a path to this process and to the shape of a version 4 UUID: the third group
  // starts with 4 and the fourth with 8, 9, a or b. Being static, it is built once, on the first
  // call.
  static const std::regex name(platform::temp_dir().string() + "/kivo_espeak_" + std::to_string(::getpid()) +
                               "_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.txt");
  // A path that does not fit is left as it is, so a comparison with "<tmp>" fails and prints the
  // path that was used.
  return std::regex_replace(run, name, "<tmp>");
}

TEST(EspeakVoice, EachLanguageAndTheFallback) {
  // Some languages borrow another's voice: ps takes fa, so takes ar, km takes th, mg takes id and
  // ha takes sw. The last row holds codes outside the table, and they all end at en-us. "EN" gives
  // en-us too, which does not show whether case is folded.
  const std::pair<std::string, std::string> cases[] = {
      {"en", "en-us"}, {"es", "es"}, {"fr", "fr-fr"}, {"de", "de"}, {"it", "it"}, {"pt", "pt-br"}, {"nl", "nl"},
      {"zh", "cmn"},   {"ja", "ja"}, {"ko", "ko"},    {"vi", "vi"}, {"ar", "ar"}, {"fa", "fa"},    {"ur", "ur"},
      {"ps", "fa"},    {"ku", "ku"}, {"he", "he"},    {"hi", "hi"}, {"ta", "ta"}, {"bn", "bn"},    {"th", "th"},
      {"la", "la"},    {"ru", "ru"}, {"uk", "uk"},    {"pl", "pl"}, {"tr", "tr"}, {"sw", "sw"},    {"ha", "sw"},
      {"so", "ar"},    {"am", "am"}, {"id", "id"},    {"mg", "id"}, {"mr", "mr"}, {"te", "te"},    {"km", "th"},
      {"my", "my"},    {"tl", "id"}, {"jw", "id"},    {"ig", "sw"}, {"yo", "sw"}, {"xh", "sw"},    {"zu", "sw"},
      {"EN", "en-us"}, {"eng", "en-us"}, {"", "en-us"}, {"xx", "en-us"}, {"e", "en-us"},
  };
  for (const auto& [lang, voice] : cases) EXPECT_EQ(espeak_voice_for_lang(lang), voice) << lang;
}

TEST(EspeakRun, CommandLineAndAPrivateInputFileThatIsGoneAfterwards) {
  FakeEspeak fake("ipa  h\u0259l\u02C8o\u028A  ");
  // The input and the scripted IPA both carry outer blanks, so the test can tell the two
  // directions apart: the text goes out untouched, the IPA comes back trimmed.
  auto ipa = run_espeak_ipa("  salaam  ", "ps");
  ASSERT_TRUE(ipa) << ipa.error();
  EXPECT_EQ(*ipa, "h\u0259l\u02C8o\u028A");  // trimmed
  ASSERT_EQ(fake.runs().size(), 1u);
  // The language ps reaches the command line as its voice fa. Mode 600 keeps the text readable by
  // its owner alone.
  EXPECT_EQ(with_tmp(fake.runs()[0]), "-v fa --ipa -q -f <tmp>|600|  salaam  ");
  EXPECT_TRUE(espeak_temp_files().empty());
}

TEST(EspeakRun, FailuresLeaveNoTemporaryFile) {
  {
    FakeEspeak fake("fail 3 no voice named fa");
    auto ipa = run_espeak_ipa("text", "fa");
    ASSERT_FALSE(ipa);
    EXPECT_EQ(ipa.error(), "espeak-ng error: no voice named fa\n");  // not trimmed
    ASSERT_EQ(fake.runs().size(), 1u);
    // The run was recorded although it failed, so the file did exist with its text while the
    // program ran. The empty list below therefore shows a removal, not a file that was not made.
    EXPECT_EQ(with_tmp(fake.runs()[0]), "-v fa --ipa -q -f <tmp>|600|text");
    EXPECT_TRUE(espeak_temp_files().empty());
  }
  {
    // With PATH naming only a folder that does not exist, neither an installed espeak-ng nor the
    // fake can be found. The start itself fails, with ENOENT, which is error 2.
    kivo::testing::ScopedEnv env(kivo::testing::EnvChanges{{"PATH", "/nonexistent-kivo-bin"}});
    auto ipa = run_espeak_ipa("text", "en");
    ASSERT_FALSE(ipa);
    EXPECT_EQ(ipa.error(), "espeak-ng failed to execute: No such file or directory (os error 2)");
    EXPECT_TRUE(espeak_temp_files().empty());
  }
  {
    // A failure thrown while the program is being started still removes the file.
    FakeEspeak fake("ipa a");
    // The hook sees each operation before it happens: 0 lets it go on, another value is taken as
    // its errno, and an exception travels up through the code under test.
    platform::ScopedFault fault([](platform::Op op, const fs::path&) -> int {
      if (op == platform::Op::spawn) throw std::runtime_error("spawn broke down");
      return 0;
    });
    // The exception reaches the caller as it is and is not turned into an error result, so
    // removing the file cannot depend on the normal return path.
    EXPECT_THROW((void)run_espeak_ipa("text", "en"), std::runtime_error);
    EXPECT_TRUE(espeak_temp_files().empty());
  }
}

// One fake serves all four blocks and its list of runs keeps growing: none after the two failures,
// one after the third block, two after the fourth. The counts depend on this order.
TEST(EspeakRun, TheTemporaryFileIsNeverTakenOver) {
  FakeEspeak fake("ipa a");
  {
    // Only a name that is already taken leads to another attempt. Any other refusal, here EACCES,
    // ends the run at once.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::create, 1, EACCES));
    auto ipa = run_espeak_ipa("text", "en");
    ASSERT_FALSE(ipa);
    EXPECT_EQ(ipa.error(), "Failed to write espeak temp file: Permission denied (os error 13)");
  }
  {
    // Here the file has already been created when the write fails, so it has to be removed on this
    // path too. Creating and writing share the same message prefix.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::write, 1, ENOSPC));
    auto ipa = run_espeak_ipa("text", "en");
    ASSERT_FALSE(ipa);
    EXPECT_EQ(ipa.error(), "Failed to write espeak temp file: No space left on device (os error 28)");
    EXPECT_TRUE(espeak_temp_files().empty());
  }
  // Both failures come before the start of the program: espeak-ng is not run on a file that is
  // missing or half written.
  EXPECT_TRUE(fake.runs().empty());
  {
    // A name that is taken (by a planted file or link) makes the run draw another name.
    std::vector<fs::path> tried;
    // The first creation is answered with EEXIST and the second goes through, which gives exactly
    // two entries in the list.
    platform::ScopedFault fault([&tried](platform::Op op, const fs::path& path) -> int {
      if (op != platform::Op::create) return 0;
      tried.push_back(path);
      return tried.size() == 1 ? EEXIST : 0;
    });
    auto ipa = run_espeak_ipa("text", "en");
    ASSERT_TRUE(ipa) << ipa.error();
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_NE(tried[0], tried[1]);
    EXPECT_EQ(with_tmp(tried[0].string()), "<tmp>");
    ASSERT_EQ(fake.runs().size(), 1u);
    // The full path is compared here instead of "<tmp>", to prove that the program is given the
    // file made at the second attempt and not the name that was taken.
    EXPECT_EQ(fake.runs()[0], "-v en-us --ipa -q -f " + tried[1].string() + "|600|text");
  }
  {
    // A link planted at the next name is refused by the system itself, never written through.
    std::vector<fs::path> tried;
    // The hook plants the link just before the real creation and returns 0, so the refusal must
    // come from the system call. The check for an empty list limits this to the first attempt;
    // without it the retry would meet a link as well.
    platform::ScopedFault fault([&tried](platform::Op op, const fs::path& path) -> int {
      if (op == platform::Op::create && tried.empty()) {
        tried.push_back(path);
        fs::create_symlink("/nonexistent-kivo-target", path);
      }
      return 0;
    });
    auto ipa = run_espeak_ipa("text", "en");
    ASSERT_TRUE(ipa) << ipa.error();
    ASSERT_EQ(tried.size(), 1u);
    // The link is still there and its target was not created: the run neither wrote through the
    // link nor deleted something it had not made.
    EXPECT_TRUE(fs::is_symlink(tried[0]));
    EXPECT_FALSE(fs::exists("/nonexistent-kivo-target"));
    // Since the run leaves the link alone, the test has to remove it, or it would stay in the
    // temporary folder.
    fs::remove(tried[0]);
    EXPECT_EQ(fake.runs().size(), 2u);
  }
}

TEST(EspeakRun, TheDataFolderBesideTheProgramIsPassed) {
  FakeEspeak fake("ipa a");
  kivo::testing::TempFolder cwd;
  fs::create_directories(cwd / "espeak-ng-data");
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  auto ipa = run_espeak_ipa("text", "de");
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // because a failing ASSERT leaves the test at once and later tests would start in the temporary
  // folder.
  fs::current_path(before);
  ASSERT_TRUE(ipa) << ipa.error();
  ASSERT_EQ(fake.runs().size(), 1u);
  // The folder is found in the working directory and passed as a relative path, after the input
  // file.
  EXPECT_EQ(with_tmp(fake.runs()[0]), "-v de --ipa -q -f <tmp> --path=espeak-ng-data|600|text");
}

TEST(EspeakRun, LogsVoiceAndLengthsAtDebug) {
  FakeEspeak fake("ipa ab\u0259");
  log::Capture capture;
  ASSERT_TRUE(run_espeak_ipa("h\u00E9llo", "fr"));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, log::Level::debug);
  EXPECT_EQ(capture.lines()[0].target, "app_lib::models::phonemizer");
  // The lengths count characters, not bytes: "héllo" has 5 characters in 6 bytes, and "abə" has 3
  // in 4.
  EXPECT_EQ(capture.lines()[0].message, "espeak-ng voice=fr-fr input_chars=5 ipa_chars=3");
}

// The installed espeak-ng 1.51 and its voices.
TEST(Phonemize, RealEspeakIds) {
  struct Case {
    std::string text;
    std::string lang;
    std::vector<PhonemeId> ids;
  };
  // Each list is framed by 0. In "hello world" the 16 in the middle is the space between the
  // words.
  const Case cases[] = {
      {"hello world", "en", {0, 50, 83, 54, 156, 57, 135, 16, 65, 156, 87, 158, 54, 46, 0}},
      {"Ready", "en", {0, 123, 156, 86, 46, 51, 0}},
      {"\u0928\u092E\u0938\u094D\u0924\u0947", "hi", {0, 56, 83, 55, 156, 43, 61, 132, 47, 158, 0}},  // ʌ→a, t→ʈ
      {"\u3053\u3093\u306B\u3061\u306F", "ja", {0, 53, 157, 57, 56, 56, 51, 21, 156, 51, 50, 0}},
      {"\u043F\u0440\u0438\u0432\u0435\u0442", "ru", {0, 58, 60, 164, 51, 64, 164, 156, 47, 62, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang + " " + c.text);
    // No fake is set up here, so this runs the espeak-ng found on PATH. Another release or other
    // voice data may give other ids.
    auto ids = phonemize(c.text, c.lang);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, c.ids);
  }
  EXPECT_TRUE(espeak_temp_files().empty());
}

TEST(Phonemize, ALongTextIsCutTo510Ids) {
  std::string text;
  // 120 words of 12 characters each make 1440 characters, far more than 510 ids can hold.
  for (int i = 0; i < 120; ++i) text += "information ";
  auto ids = phonemize(text, "en");
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 510u);
  EXPECT_EQ(ids->front(), 0);
  EXPECT_EQ(ids->back(), 0);
  // Index 508 is the last place before the closing 0. A real symbol there shows that the cut drops
  // symbols and keeps the end mark, with no padding between.
  EXPECT_NE((*ids)[508], 0);
}

TEST(Phonemize, EspeakErrorsComeBackUnchanged) {
  FakeEspeak fake("fail 1 broken");
  auto ids = phonemize("text", "en");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(), "espeak-ng error: broken\n");
}

}  // namespace
}  // namespace kivo::models::tts
