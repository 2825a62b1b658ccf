// The model-pack commands through the built `kivo-probe cmd`, each run a process of its own
// with the models directory in a temporary folder: the program's real catalogue and hosts,
// and no network (every host of the build's list ends in ".invalid").
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace kivo::distribution {
namespace {

namespace fs = std::filesystem;
using kivo::testing::put;
using kivo::testing::slurp;
using kivo::testing::TempFolder;

// Runs the built probe once for each command as a child process, so nothing carries over between
// runs except the files under `dir`. The fixture creates neither `models` nor `data` nor the
// events file: a test that needs the models folder makes it first, and others rely on its absence.
// Replies are compared as exact text, so key order and spacing count.
struct ProbeDistribution : ::testing::Test {
  TempFolder dir;
  fs::path models = dir / "models";
  fs::path data = dir / "data";
  fs::path events = dir / "events.jsonl";

  // `args` is JSON text handed over as one argument. The two variables are given to the child
  // process only.
  kivo::testing::ProgramRun cmd(const std::string& command, const std::string& args) {
    return kivo::testing::run_program(KIVO_PROBE_PATH, {"cmd", "--events", events.string(), command, args}, {},
                                      {{"KIVO_MODELS_DIR", models.string()}, {"KIVO_DATA_DIR", data.string()}});
  }
  // A template, not yet valid JSON: the bare STT is filled in by status_with_stt(). The other
  // packs are fixed as not installed, since no test here creates their files.
  std::string status_json() {
    return "{\"models_dir\":\"" + models.string() +
           "\",\"packs\":{\"ai\":{\"installed\":false,\"size_mb\":3101},\"stt\":{\"installed\":STT,\"size_mb\":133},"
           "\"translation\":{\"installed\":false,\"size_mb\":1433},\"voice\":{\"installed\":false,\"size_mb\":327}}}";
  }
  // The search is case-sensitive, so it passes over the lower-case "stt" key and hits the marker.
  // Only the flag changes; size_mb stays 133 whatever is on disk.
  std::string status_with_stt(bool installed) {
    std::string s = status_json();
    s.replace(s.find("STT"), 3, installed ? "true" : "false");
    return s;
  }
};

TEST_F(ProbeDistribution, StatusFollowsTheFilesOnDisk) {
  fs::create_directories(models);
  struct Case {
    std::string name;
    std::function<void()> prepare;
    bool stt;
  };
  // The cases build on each other in this order: the third shrinks the file made by the second,
  // and the fourth replaces it with a folder.
  const std::vector<Case> cases = {
      {"empty models folder", [] {}, false},
      {"the catalogued size", [&] {
         put(models / "ggml-base.bin", "");
         // resize_file needs an existing file, hence the empty one written first. It sets the
         // length without the test writing that many bytes.
         fs::resize_file(models / "ggml-base.bin", 147951465);
       },
       true},
      {"one byte short", [&] { fs::resize_file(models / "ggml-base.bin", 147951464); }, false},
      {"a folder in its place", [&] {
         // The file has to go first, as a folder cannot be created over it.
         fs::remove(models / "ggml-base.bin");
         fs::create_directories(models / "ggml-base.bin");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto run = cmd("distribution_status", "{}");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, status_with_stt(c.stt));
  }
}

TEST_F(ProbeDistribution, ChecksumsStoredAndReadBack) {
  fs::create_directories(models);
  auto set = cmd("set_checksums", R"({"checksums":{"voice":"x","ai":"y"}})");
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "{\"status\":\"ok\"}");
  // Sent as voice then ai, stored sorted and indented by two spaces; the read below returns the
  // same object in compact form.
  EXPECT_EQ(slurp(models / "checksums.json"), "{\n  \"ai\": \"y\",\n  \"voice\": \"x\"\n}");
  auto read = cmd("distribution_checksums", "{}");
  EXPECT_EQ(read.out, "{\"ai\":\"y\",\"voice\":\"x\"}");

  // A null is stored and read back as null, which differs from the fallback object returned for
  // unparseable text below.
  EXPECT_EQ(cmd("set_checksums", R"({"checksums":null})").out, "{\"status\":\"ok\"}");
  EXPECT_EQ(slurp(models / "checksums.json"), "null");
  EXPECT_EQ(cmd("distribution_checksums", "{}").out, "null");

  put(models / "checksums.json", "not json");
  EXPECT_EQ(cmd("distribution_checksums", "{}").out, "{\"checksums\":{}}");

  // With the folder gone the write fails rather than recreating it, and the error arrives on
  // stdout as a JSON string with exit code 1.
  fs::remove_all(models);
  auto failed = cmd("set_checksums", R"({"checksums":{}})");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "\"No such file or directory (os error 2)\"");
}

TEST_F(ProbeDistribution, RefusedDownloadsEmitNothingAndTouchNoFile) {
  struct Case {
    std::string command;
    std::string args;
    std::string reply;
  };
  // Each request has one deciding fault: the first names a known pack but uses http, the second
  // uses https but an unknown pack, the third is an empty list.
  const std::vector<Case> cases = {
      {"distribution_download", R"({"request":{"pack":"voice","url":"http://h/voice.tar.gz"}})",
       "\"Refusing non-HTTPS download URL: scheme=http\""},
      {"distribution_download", R"({"request":{"pack":"models","url":"https://packs.kivo-field.invalid/m.tar.gz"}})",
       "\"Unknown pack: models\""},
      {"distribution_download_all", R"({"requests":[]})", "\"No packs requested\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto run = cmd(c.command, c.args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, c.reply);
    // The cases share one folder, so anything left by an earlier case would also fail the later
    // ones.
    EXPECT_FALSE(fs::exists(events));
    EXPECT_FALSE(fs::exists(models));
  }
}

TEST_F(ProbeDistribution, CompletePartialArchiveFailsTheBuildsPlaceholderDigestWithoutARequest) {
  fs::create_directories(models);
  put(models / ".stt.tar.gz.part", "");
  // The file reads as 133282587 zero bytes, and the "got" digest below is computed over them, so
  // changing this length changes that digest too.
  fs::resize_file(models / ".stt.tar.gz.part", 133282587);
  auto run = cmd("distribution_download", R"({"request":{"pack":"stt","url":"https://packs.kivo-field.invalid/stt.tar.gz"}})");
  const std::string text =
      "SHA-256 verification failed for stt: expected 0000000000000000000000000000000000000000000000000000000000000000, "
      "got 92190efdf28af8a89c8ee3b4ee3d2939e6c74fe3dcc656841df6b258e34b2037";
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.out, "\"" + text + "\"");
  // The whole log is compared: one downloading event, then one error event carrying the same text
  // as the reply, with no byte-progress event between them.
  EXPECT_EQ(slurp(events),
            "{\"kind\":\"event\",\"name\":\"distribution-progress\",\"payload\":{\"pack\":\"stt\",\"percent\":0,"
            "\"phase\":\"downloading\"}}\n"
            "{\"kind\":\"event\",\"name\":\"distribution-progress\",\"payload\":{\"error\":\"" +
                text + "\",\"pack\":\"stt\",\"percent\":0,\"phase\":\"error\"}}\n");
  // Neither the partial archive nor a staging folder is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(models), fs::directory_iterator()), 0);
}

// Calls run_program directly because cmd() cannot pass the extra KIVO_SETUP_ROOT. The failed start
// shows only on stderr; the reply stays null with exit code 0.
TEST_F(ProbeDistribution, TriggerUninstallRepliesNull) {
  // Under an empty test root: no registered uninstaller, nothing started.
  auto run = kivo::testing::run_program(KIVO_PROBE_PATH, {"cmd", "--events", events.string(), "trigger_uninstall", "{}"},
                                        {}, {{"KIVO_MODELS_DIR", models.string()}, {"KIVO_DATA_DIR", data.string()},
                                             {"KIVO_SETUP_ROOT", dir.path().string()}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "null");
  EXPECT_NE(run.err.find("The uninstaller could not be started: No such file or directory (os error 2)"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace kivo::distribution
