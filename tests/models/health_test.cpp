// The readiness report over models folders laid out by the tests: which files count as which
// model, the language model's readiness flag, and the command reply's key order.
#include "models/health.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/model_replies.hpp"
#include "support/test_support.hpp"

namespace kivo::models {
namespace {

namespace fs = std::filesystem;
using kivo::testing::put;
using kivo::testing::TempFolder;

// The flag is process-wide; every test leaves it as it found it.
class ScopedInferenceReady {
 public:
  // exchange sets the new value and hands back the old one in a single step, so the value saved is
  // exactly the one replaced.
  explicit ScopedInferenceReady(bool ready) : saved_(INFERENCE_READY.exchange(ready)) {}
  ~ScopedInferenceReady() { INFERENCE_READY.store(saved_); }

 private:
  bool saved_;
};

// In the case tables the first inner brace holds files and the second folders, so {{},
// {"weights.gguf"}} makes a folder of that name.
struct Layout {
  std::vector<std::string> files;    // empty files
  std::vector<std::string> folders;  // empty folders
};

// Creates the models folder even for an empty layout, which keeps "empty folder" distinct from the
// missing folder tested further down. The files have no content, so whatever the report finds, it
// finds by name and kind of entry.
void lay_out(const fs::path& models, const Layout& layout) {
  fs::create_directories(models);
  for (const auto& name : layout.files) put(models / name, "");
  for (const auto& name : layout.folders) fs::create_directories(models / name);
}

// "<status> llm=<model or null>/<ready> tts stt translation" of one report.
std::string summary(const HealthReport& report) {
  // A missing model prints as "null" and the flags as 1 or 0, so one string comparison covers the
  // status, the model and the four flags.
  return report.status + " llm=" + report.llm_model.value_or("null") + "/" + (report.llm_ready ? "1" : "0") +
         " tts=" + (report.tts_ready ? "1" : "0") + " stt=" + (report.stt_ready ? "1" : "0") +
         " translation=" + (report.translation_ready ? "1" : "0");
}

// The rows fix three rules. The status is "ready" only when a language model is found and the
// service flag is set; speech and translation files never change it. The projector and CLIP names
// are passed over, the latter even in capitals, while the .gguf extension must be in lower case.
// Speech files count whether they are files or folders, but translation must be a folder.
TEST(GetHealth, WhichFilesCountAsWhichModel) {
  struct Case {
    const char* what;
    Layout layout;
    bool inference_ready;
    const char* expected;
  };
  const Case cases[] = {
      {"empty folder", {}, true, "waiting llm=null/0 tts=0 stt=0 translation=0"},
      {"language model, service not ready yet",
       {{"medgemma-1.5-4b-it.Q4_K_M.gguf"}, {}},
       false,
       "waiting llm=medgemma-1.5-4b-it.Q4_K_M.gguf/0 tts=0 stt=0 translation=0"},
      {"language model, service ready",
       {{"medgemma-1.5-4b-it.Q4_K_M.gguf"}, {}},
       true,
       "ready llm=medgemma-1.5-4b-it.Q4_K_M.gguf/1 tts=0 stt=0 translation=0"},
      {"only a projector", {{"medgemma-1.5-4b-it.mmproj-f16.gguf"}, {}}, true,
       "waiting llm=null/0 tts=0 stt=0 translation=0"},
      {"a CLIP file in capitals", {{"vision-CLIP-encoder.gguf"}, {}}, true,
       "waiting llm=null/0 tts=0 stt=0 translation=0"},
      {"extension in capitals", {{"model.GGUF"}, {}}, true, "waiting llm=null/0 tts=0 stt=0 translation=0"},
      {"a folder named like a model is still an entry", {{}, {"weights.gguf"}}, true,
       "ready llm=weights.gguf/1 tts=0 stt=0 translation=0"},
      {"speech output needs both files", {{"kokoro-v1.0.onnx"}, {}}, true,
       "waiting llm=null/0 tts=0 stt=0 translation=0"},
      {"speech output with both", {{"kokoro-v1.0.onnx", "voices-v1.0.bin"}, {}}, true,
       "waiting llm=null/0 tts=1 stt=0 translation=0"},
      {"any one speech-to-text file", {{"ggml-tiny.bin"}, {}}, true, "waiting llm=null/0 tts=0 stt=1 translation=0"},
      {"an English base file", {{"ggml-base.en.bin"}, {}}, true, "waiting llm=null/0 tts=0 stt=1 translation=0"},
      {"a speech-to-text size that is not offered", {{"ggml-medium.bin"}, {}}, true,
       "waiting llm=null/0 tts=0 stt=0 translation=0"},
      {"speech files are not checked for type", {{}, {"ggml-small.bin", "voices-v1.0.bin", "kokoro-v1.0.onnx"}}, true,
       "waiting llm=null/0 tts=1 stt=1 translation=0"},
      {"translation folder", {{}, {"nllb-200-distilled-600M-ct2"}}, true,
       "waiting llm=null/0 tts=0 stt=0 translation=1"},
      {"translation as a file", {{"nllb-200-distilled-600M-ct2"}, {}}, true,
       "waiting llm=null/0 tts=0 stt=0 translation=0"},
  };
  for (const Case& c : cases) {
    // A new folder for each row, since files left by an earlier row would count in the next one.
    TempFolder temp;
    const fs::path models = temp / "models";
    lay_out(models, c.layout);
    // Lives for one row only, so the flag is put back before the next row sets its own value.
    ScopedInferenceReady ready(c.inference_ready);
    const HealthReport report = get_health(models);
    EXPECT_EQ(summary(report), c.expected) << c.what;
    EXPECT_EQ(report.models_dir, models.string()) << c.what;
  }
}

// A path that is absent or is not a folder reports the same as an empty folder instead of failing.
// The service flag is set here, which shows that it does not make llm_ready true without a model.
TEST(GetHealth, MissingFolderOrAFileInItsPlace) {
  ScopedInferenceReady ready(true);
  TempFolder temp;
  EXPECT_EQ(summary(get_health(temp / "absent")), "waiting llm=null/0 tts=0 stt=0 translation=0");
  put(temp / "plain-file", "");
  EXPECT_EQ(summary(get_health(temp / "plain-file")), "waiting llm=null/0 tts=0 stt=0 translation=0");
}

TEST(GetHealth, LinksAreFollowed) {
  ScopedInferenceReady ready(true);
  TempFolder temp;
  const fs::path models = temp / "models";
  lay_out(models, {{}, {}});
  // One real file serves as the target of two links with different names: what counts is the name
  // inside the models folder, not the name of the target.
  put(temp / "elsewhere" / "voices.bin", "");
  fs::create_directories(temp / "elsewhere" / "nllb");
  fs::create_symlink(temp / "elsewhere" / "voices.bin", models / "voices-v1.0.bin");
  // With its target missing this entry does not count, so tts stays 0 although the voices link
  // beside it resolves.
  fs::create_symlink(temp / "elsewhere" / "gone.onnx", models / "kokoro-v1.0.onnx");  // dangling
  fs::create_symlink(temp / "elsewhere" / "voices.bin", models / "ggml-base.bin");
  fs::create_directory_symlink(temp / "elsewhere" / "nllb", models / "nllb-200-distilled-600M-ct2");
  EXPECT_EQ(summary(get_health(models)), "waiting llm=null/0 tts=0 stt=1 translation=1");
}

TEST(GetHealth, AFolderNameThatIsNotUtf8IsReplacedAndAModelNameLikeItIsNone) {
  ScopedInferenceReady ready(true);
  TempFolder temp;
  // A lone 0xff byte is never valid UTF-8, yet Linux accepts it in a file name, so a path like
  // this can really occur.
  const fs::path models = temp / "m\xff";
  lay_out(models, {{"bad\xfe.gguf"}, {}});
  const HealthReport report = get_health(models);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, standing here for the one bad
  // byte.
  EXPECT_EQ(report.models_dir, (temp / "m\xef\xbf\xbd").string());
  // The file does end in .gguf and the flag is set, but a name that is not UTF-8 is not taken as a
  // model.
  EXPECT_EQ(summary(report), "waiting llm=null/0 tts=0 stt=0 translation=0");
}

TEST(GetHealth, DefaultFolderIsTheModelsDirectory) {
  TempFolder temp;
  // Declared after temp, so the variable is restored before the folder it points to is removed.
  kivo::testing::ScopedEnv env({{"KIVO_MODELS_DIR", (temp / "models").string()}});
  lay_out(temp / "models", {{"ggml-base.bin"}, {}});
  EXPECT_EQ(get_health().models_dir, (temp / "models").string());
  EXPECT_TRUE(get_health().stt_ready);
}

TEST(GetHealth, CommandReplyKeepsTheDeclaredOrder) {
  ScopedInferenceReady ready(false);
  TempFolder temp;
  lay_out(temp / "m", {{"a.gguf", "ggml-tiny.bin"}, {}});
  const HealthReport report = get_health(temp / "m");
  const std::string dir = (temp / "m").string();
  // The keys come in declared order, llm_ready before llm_model, not sorted. With the flag off the
  // model is still named while llm_ready is false. The folder is pasted in unescaped, so the test
  // relies on a temporary path that needs no JSON escaping.
  EXPECT_EQ(records::write_health_response(report).value(),
            R"({"status":"waiting","models_dir":")" + dir +
                R"(","llm_ready":false,"llm_model":"a.gguf","tts_ready":false,"stt_ready":true,"translation_ready":false})");
}

}  // namespace
}  // namespace kivo::models
