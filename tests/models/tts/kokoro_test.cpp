// The speech model's state with the real ONNX Runtime of the build and the tiny stand-in model:
// where the runtime library comes from, what a load needs and reports, what a failed load
// leaves (nothing), the voices file's entries, the style rows, the default voices, and one run
// of the session.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/tts/kokoro.hpp"
#include "models/tts/kokoro_session.hpp"
#include "models/tts/onnx_runtime.hpp"
#include "models/tts/tts_test_env.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"

namespace kivo::models::tts {
namespace {

namespace fs = std::filesystem;
using kivo::testing::ScopedEnv;
using kivo::testing::TinyModelsDir;

// The runtime copy the build puts beside this test program, as an installation has it beside
// kivo-triage.
fs::path runtime_beside_me() { return platform::current_exe_path().value().parent_path() / "runtime" / "libonnxruntime.so.1"; }

// Keeps the lines of one target in their order, each as "LEVEL message", so that a test can
// compare a whole sequence without lines logged by other parts.
std::vector<std::string> lines_of(const log::Capture& capture, std::string_view target) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    if (line.target == target) lines.push_back(std::string(log::level_name(line.level)) + " " + line.message);
  }
  return lines;
}

class Kokoro : public ::testing::Test {
 protected:
  // Declared before the state, so the variable is in place when fresh_ is built and is put back
  // only after fresh_ is gone. Members are destroyed in reverse order.
  ScopedEnv env_{kivo::testing::ort_library_env()};
  ScopedKokoroState fresh_;
};

TEST(OnnxRuntimeAbi, TheBuildsRuntimeOffersOurApiVersion) {
  auto runtime = open_onnx_runtime(KIVO_ORT_RUNTIME_LIBRARY);
  ASSERT_TRUE(runtime) << runtime.error();
  // The minor number of the library and the API version of the header belong together: 1.29.0 goes
  // with 29. Updating only one of the two fails here instead of at a user's first load.
  EXPECT_EQ((*runtime)->version, "1.29.0");
  EXPECT_NE((*runtime)->api, nullptr);
  EXPECT_EQ(ORT_API_VERSION, 29);
}

TEST_F(Kokoro, NothingIsLoadedBeforeALoad) {
  EXPECT_FALSE(kokoro_loaded());
  auto session = tts_session();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Kokoro model not loaded");
  // The voice exists in the tiny voices file, but the missing model is reported first, so the
  // caller is not told of an unknown voice when nothing has been loaded.
  auto style = voice_style_vector("af_heart", 3);
  ASSERT_FALSE(style);
  EXPECT_EQ(style.error(), "Kokoro model not loaded");
}

TEST_F(Kokoro, MissingFiles) {
  struct Case {
    // Each pair is the file to take from the tiny model's folder and the name it gets in the
    // models folder. That lets a broken file stand under a proper name.
    std::vector<TinyModelsDir::File> files;
    std::string error;
  };
  // With both files missing the model is the one reported, so it is looked for before the voices.
  const Case cases[] = {
      {{}, "Kokoro ONNX model not found"},
      {{{"voices-v1.0.bin", "voices-v1.0.bin"}}, "Kokoro ONNX model not found"},
      {{{"kokoro-v1.0.onnx", "kokoro-v1.0.onnx"}}, "Kokoro voices file not found"},
  };
  for (const Case& c : cases) {
    TinyModelsDir models(c.files);
    auto loaded = load_kokoro();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
    EXPECT_FALSE(kokoro_loaded());
  }
}

TEST_F(Kokoro, AFailedLoadLeavesNothingAndIsTriedAgain) {
  struct Case {
    std::vector<TinyModelsDir::File> files;
    std::string error_start;
  };
  // The first row breaks the model and the second only the voices. In the second a usable model
  // file is present, yet the load must not keep half of its work.
  const Case cases[] = {
      {{{"variants/not_a_zip.bin", "kokoro-v1.0.onnx"}, {"voices-v1.0.bin", "voices-v1.0.bin"}}, "ORT load error: "},
      {{{"kokoro-v1.0.onnx", "kokoro-v1.0.onnx"}, {"variants/not_a_zip.bin", "voices-v1.0.bin"}},
       "Cannot parse voices NPZ: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_start);
    TinyModelsDir models(c.files);
    auto loaded = load_kokoro();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with(c.error_start)) << loaded.error();
    // The prefix alone is not enough: the cause has to follow it.
    EXPECT_GT(loaded.error().size(), c.error_start.size());
    EXPECT_FALSE(kokoro_loaded());
    EXPECT_EQ(tts_session().error(), "Kokoro model not loaded");
  }
  // Nothing resets the state between the failures and this load, so its success shows that a
  // failed load is not remembered.
  TinyModelsDir good;
  EXPECT_TRUE(load_kokoro());
  EXPECT_TRUE(kokoro_loaded());
}

TEST_F(Kokoro, AVoicesFileThatCannotBeReadIsNamed) {
  TinyModelsDir models;
  const fs::path voices = models.models() / "voices-v1.0.bin";
  // Only opening this one path for reading is refused, with EACCES. The file is still there, so
  // the error must differ from "Kokoro voices file not found".
  platform::ScopedFault fault([voices](platform::Op op, const fs::path& path) {
    return op == platform::Op::open_read && path == voices ? EACCES : 0;
  });
  auto loaded = load_kokoro();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Cannot open voices file: Permission denied (os error 13)");
  EXPECT_FALSE(kokoro_loaded());
}

TEST_F(Kokoro, AFailureThrownDuringALoadLeavesTheLockUsable) {
  TinyModelsDir models;
  {
    // Unlike the run of espeak-ng, a load catches what is thrown inside it and returns it as an
    // error behind the prefix "Kokoro load failed: ".
    platform::ScopedFault fault([](platform::Op op, const fs::path& path) -> int {
      if (op == platform::Op::open_read && path.filename() == "voices-v1.0.bin") throw std::runtime_error("disk gone");
      return 0;
    });
    auto loaded = load_kokoro();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Kokoro load failed: disk gone");
  }
  EXPECT_FALSE(kokoro_loaded());
  // The fault ended with the block above, so the file can be read again. This call needs the same
  // lock as the failed load; a lock left held or unusable would show here.
  EXPECT_TRUE(load_kokoro());
  EXPECT_TRUE(kokoro_loaded());
}

TEST_F(Kokoro, ALoadReportsItsStepsAndKeepsTheModel) {
  TinyModelsDir models;
  log::Capture capture;
  auto loaded = load_kokoro();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->first, models.models() / "kokoro-v1.0.onnx");
  EXPECT_EQ(loaded->second, models.models() / "voices-v1.0.bin");
  const std::string voices = (models.models() / "voices-v1.0.bin").string();
  // Two entries of the voices file are bad. Each costs a warning and is skipped while the load
  // goes on, and the 11 counts the voices that were kept. The order of the lines is compared as
  // well.
  EXPECT_EQ(lines_of(capture, "app_lib::models::kokoro"),
            (std::vector<std::string>{
                "INFO Loading Kokoro TTS model: " + (models.models() / "kokoro-v1.0.onnx").string(),
                "WARN Skipping voice 'notes': Not a valid .npy file",
                "WARN Skipping voice 'bad_header': NPY header exceeds file size",
                "INFO Parsed 11 voices from " + voices,
                "INFO Kokoro TTS model loaded successfully",
            }));
  EXPECT_TRUE(kokoro_loaded());

  // Loaded once: the files are not needed again, and nothing more is read or logged.
  fs::remove(models.models() / "kokoro-v1.0.onnx");
  fs::remove(models.models() / "voices-v1.0.bin");
  log::Capture again;
  auto second = load_kokoro();
  ASSERT_TRUE(second);
  // The paths come from the kept state, not from a new search, which would fail now that both
  // files are gone.
  EXPECT_EQ(*second, *loaded);
  EXPECT_TRUE(again.lines().empty());
  auto session = tts_session();
  ASSERT_TRUE(session);
  // 43 is the id of "a", framed by the 0 at either end that the phonemizer also puts there.
  const std::vector<std::int64_t> ids{0, 43, 0};
  auto samples = (*session)->run(ids, *voice_style_vector("em_alex", 3), 1.0f);
  ASSERT_TRUE(samples) << samples.error();
  // Three ids give 7200 samples, which is 2400 for each id with the tiny model.
  EXPECT_EQ(samples->size(), 7200u);
}

TEST_F(Kokoro, StyleRows) {
  TinyModelsDir models;
  ASSERT_TRUE(load_kokoro());
  struct Case {
    std::string voice;
    std::size_t n;
    float first;
    float last;
  };
  // af_heart's k-th float is k / 2^20, so a row shows where it was taken from.
  const Case cases[] = {
      {"af_heart", 3, 768.0f / 1048576, 1023.0f / 1048576},
      {"af_heart", 0, 0.0f, 255.0f / 1048576},
      {"af_heart", 509, 130304.0f / 1048576, 130559.0f / 1048576},
      {"af_heart", 510, 130304.0f / 1048576, 130559.0f / 1048576},
      {"af_heart", 100000, 130304.0f / 1048576, 130559.0f / 1048576},
      {"em_alex", 7, 0.0625f, 0.0625f},
      {"am_adam", 7, 0.5625f, 0.5625f},
      {"short_voice", 0, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voice + " " + std::to_string(c.n));
    auto style = voice_style_vector(c.voice, c.n);
    ASSERT_TRUE(style) << style.error();
    ASSERT_EQ(style->size(), 256u);
    EXPECT_EQ(style->front(), c.first);
    EXPECT_EQ(style->back(), c.last);
  }
  // Row 3 covers floats 768 to 1023 and so needs 1024 of them, but this voice has 1000. Row 0 of
  // the same voice worked above: the length is checked for the row asked for, not once for the
  // whole voice.
  auto short_voice = voice_style_vector("short_voice", 3);
  ASSERT_FALSE(short_voice);
  EXPECT_EQ(short_voice.error(), "Voice data too short: 1000 floats, need index 1024");

  // Names must match exactly: another case, the file suffix, an entry skipped during the load and
  // the empty name are all unknown.
  for (const char* missing : {"AF_HEART", "af_heart.npy", "notes", ""}) {
    auto style = voice_style_vector(missing, 3);
    ASSERT_FALSE(style);
    // Four names followed by a comma and one without make five: the message lists only some of the
    // 11 voices, quoted and in brackets.
    EXPECT_TRUE(std::regex_match(style.error(), std::regex("Voice '" + std::string(missing) +
                                                           "' not found\\. Available: \\[(\"[a-z_]+\", ){4}\"[a-z_]+\"\\]")))
        << style.error();
  }
}

TEST_F(Kokoro, AVoicesFileWithoutAnyVoiceStillLoads) {
  // A voices file that is no archive fails the load, but one that opens and yields no voice does
  // not. The lack shows only when a voice is asked for.
  TinyModelsDir models({{"kokoro-v1.0.onnx", "kokoro-v1.0.onnx"}, {"variants/voices_undecodable.bin", "voices-v1.0.bin"}});
  ASSERT_TRUE(load_kokoro());
  EXPECT_TRUE(kokoro_loaded());
  auto style = voice_style_vector("af_heart", 3);
  ASSERT_FALSE(style);
  EXPECT_EQ(style.error(), "Voice 'af_heart' not found. Available: []");
}

TEST_F(Kokoro, TheRuntimeBesideTheProgramIsNamedWhenNothingNamesOne) {
  // Checked first so that a build which did not put the copy in place fails here and not with a
  // less clear load error.
  ASSERT_TRUE(fs::exists(runtime_beside_me()));
  TinyModelsDir models;
  // The fixture has set the variable for every test of this class, so it has to be taken away
  // again for this one.
  ScopedEnv unset(kivo::testing::EnvChanges{{"KIVO_ORT_LIBRARY", std::nullopt}});
  log::Capture capture;
  ASSERT_TRUE(load_kokoro());
  EXPECT_TRUE(capture.contains(log::Level::info, "[kokoro] Setting KIVO_ORT_LIBRARY \u2192 " + runtime_beside_me().string()));
  // The load changes the environment of the process itself, beyond logging that it does.
  const char* set = std::getenv("KIVO_ORT_LIBRARY");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(std::string(set), runtime_beside_me().string());
}

TEST_F(Kokoro, AVariableAlreadySetIsLeftAlone) {
  TinyModelsDir models;
  log::Capture capture;
  ASSERT_TRUE(load_kokoro());
  EXPECT_FALSE(capture.contains(log::Level::info, "[kokoro] Setting "));
  // The value is the one from the fixture, although a copy beside the program exists as well.
  EXPECT_EQ(std::string(std::getenv("KIVO_ORT_LIBRARY")), KIVO_ORT_RUNTIME_LIBRARY);
}

TEST(OrtLibraryChoice, VariableThenBesideTheProgramThenTheSystemSearch) {
  using platform::EnvVar;
  const Result<fs::path, platform::OsError> exe = fs::path("/opt/kivo/kivo-triage");
  const Result<fs::path, platform::OsError> no_exe = tl::unexpected(platform::OsError{ENOENT});
  // The check for existence is passed in, so the choice is tested without touching the disk. These
  // lambdas capture nothing, which is what lets them convert to the plain function pointer in
  // Case.
  auto everything = [](const fs::path&) { return true; };
  auto nothing = [](const fs::path&) { return false; };
  struct Case {
    EnvVar variable;
    const Result<fs::path, platform::OsError>* exe;
    bool (*exists)(const fs::path&);
    std::string library;
    bool set;
  };
  // A readable variable wins. When it is unset or unreadable, the copy beside the program is taken
  // if it exists. Otherwise an unreadable value is passed on byte for byte, and an unset one gives
  // the bare library name. Without a path to the program the bare name is used even though every
  // file "exists". The variable is to be set only when the copy beside the program was chosen.
  const Case cases[] = {
      {{true, true, "/x/libonnxruntime.so.1"}, &exe, everything, "/x/libonnxruntime.so.1", false},
      {{true, true, ""}, &exe, everything, "", false},  // even an empty value is left alone
      {{false, false, ""}, &exe, everything, "/opt/kivo/runtime/libonnxruntime.so.1", true},
      {{true, false, "\xFF"}, &exe, everything, "/opt/kivo/runtime/libonnxruntime.so.1", true},
      {{true, false, "\xFF"}, &exe, nothing, "\xFF", false},
      {{false, false, ""}, &exe, nothing, "libonnxruntime.so.1", false},
      {{false, false, ""}, &no_exe, everything, "libonnxruntime.so.1", false},
  };
  for (const Case& c : cases) {
    const OrtLibraryChoice choice = choose_ort_library(c.variable, *c.exe, c.exists);
    EXPECT_EQ(choice.library, c.library);
    EXPECT_EQ(choice.set_variable, c.set);
  }
}

TEST(DefaultVoices, EveryLanguageOfTheTable) {
  // These are the same 42 language codes that the test of the espeak-ng voices lists.
  const std::map<std::string, std::string> expected{
      {"en", "af_heart"},   {"es", "em_alex"},    {"tl", "em_alex"},    {"mg", "em_alex"},    {"id", "em_alex"},
      {"jw", "em_alex"},    {"fr", "ff_siwis"},   {"ja", "jm_kumo"},    {"zh", "zm_yunjian"}, {"ko", "zm_yunjian"},
      {"th", "zm_yunjian"}, {"vi", "zm_yunjian"}, {"km", "zm_yunjian"}, {"my", "zm_yunjian"}, {"hi", "hm_omega"},
      {"ar", "hm_omega"},   {"ur", "hm_omega"},   {"fa", "hm_omega"},   {"ps", "hm_omega"},   {"ku", "hm_omega"},
      {"he", "hm_omega"},   {"bn", "hm_omega"},   {"mr", "hm_omega"},   {"ta", "hm_omega"},   {"te", "hm_omega"},
      {"am", "hm_omega"},   {"so", "hm_omega"},   {"it", "im_nicola"},  {"la", "im_nicola"},  {"tr", "im_nicola"},
      {"pt", "pm_alex"},    {"de", "bm_george"},  {"nl", "bm_george"},  {"ru", "bm_george"},  {"uk", "bm_george"},
      {"pl", "bm_george"},  {"sw", "am_adam"},    {"ha", "am_adam"},    {"ig", "am_adam"},    {"yo", "am_adam"},
      {"zu", "am_adam"},    {"xh", "am_adam"},
  };
  const auto table = default_voice_for_lang();
  // Copying into a std::map makes the order of the table irrelevant, while a missing or an added
  // language still fails. The extra parentheses keep the commas of the template arguments from
  // splitting the macro's arguments.
  EXPECT_EQ((std::map<std::string, std::string>(table.begin(), table.end())), expected);
}

// One run of a session made outside the process-wide state.
class Session : public ::testing::Test {
 protected:
  // ASSERT needs a function that returns void, so this helper uses EXPECT and returns a null
  // pointer on failure. Callers must check the pointer before they use it.
  std::shared_ptr<KokoroSession> open(const std::string& file) {
    auto runtime = open_onnx_runtime(KIVO_ORT_RUNTIME_LIBRARY);
    EXPECT_TRUE(runtime);
    auto session = KokoroSession::open(**runtime, kivo::testing::tiny_kokoro_dir() / file);
    EXPECT_TRUE(session) << session.error();
    return session ? *session : nullptr;
  }
};

TEST_F(Session, TheModelsOutputInOrder) {
  auto session = open("kokoro-v1.0.onnx");
  ASSERT_TRUE(session);
  const std::vector<std::int64_t> ids{0, 50, 0};
  auto samples = session->run(ids, std::vector<float>(256, 0.25f), 2.0f);
  ASSERT_TRUE(samples) << samples.error();
  ASSERT_EQ(samples->size(), 7200u);
  // The probes sit on the edges of the 2400-sample blocks. The middle id, 50, gives 0.6 where the
  // 0 on either side gives 0.5, so samples out of order would show.
  EXPECT_FLOAT_EQ((*samples)[0], 0.5f);
  EXPECT_FLOAT_EQ((*samples)[2399], 0.5f);
  EXPECT_FLOAT_EQ((*samples)[2400], 0.6f);
  EXPECT_FLOAT_EQ((*samples)[7199], 0.5f);
}

TEST_F(Session, Failures) {
  const std::vector<std::int64_t> ids{0, 43, 0};
  auto good = open("kokoro-v1.0.onnx");
  ASSERT_TRUE(good);
  // One value short of the 256 the shape needs. The length has to be checked before the tensor is
  // made, as the runtime would otherwise be given fewer values than the shape promises.
  auto short_style = good->run(ids, std::vector<float>(255, 0.0f), 1.0f);
  ASSERT_FALSE(short_style);
  EXPECT_EQ(short_style.error(), "Style shape err: a style vector of 255 values cannot take the shape [1, 256]");

  // Opening succeeds although an input has another name. The mismatch comes up only in the run, so
  // a session that opened is no proof that the model fits.
  auto renamed = open("variants/kokoro_renamed_input.onnx");
  ASSERT_TRUE(renamed);
  auto run = renamed->run(ids, std::vector<float>(256, 0.0f), 1.0f);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().starts_with("ORT Run error: ")) << run.error();
  EXPECT_NE(run.error().find("tokens"), std::string::npos) << run.error();

  // Here the run itself succeeds and only its output has the wrong type. Without a look at the
  // type, integers would be read as floats.
  auto integers = open("variants/kokoro_int_audio.onnx");
  ASSERT_TRUE(integers);
  auto wrong_type = integers->run(ids, std::vector<float>(256, 0.0f), 1.0f);
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error(), "Tensor error: the output \"audio\" does not hold 32-bit floats");

  auto runtime = open_onnx_runtime(KIVO_ORT_RUNTIME_LIBRARY);
  ASSERT_TRUE(runtime);
  // Called directly because the helper above counts a session that does not open as a test
  // failure.
  auto not_a_model = KokoroSession::open(**runtime, kivo::testing::tiny_kokoro_dir() / "variants" / "not_a_zip.bin");
  ASSERT_FALSE(not_a_model);
  EXPECT_TRUE(not_a_model.error().starts_with("ORT load error: ")) << not_a_model.error();
}

}  // namespace
}  // namespace kivo::models::tts
