// The real download, resume, verification, extraction and promotion against the loopback
// HTTPS pack server, through the test seam's small catalogue (real archives, real digests).
#include <gtest/gtest.h>

#include <thread>

#include "commands/distribution/download_gate.hpp"
#include "commands/distribution/distribution_commands.hpp"
#include "commands/distribution/pack_download.hpp"
#include "json/json_write.hpp"
#include "pack_test_env.hpp"
#include "platform/fault.hpp"

namespace kivo::distribution {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PackServer;
using testing::RecordingApp;
using testing::SeamedModels;
using kivo::testing::put;
using kivo::testing::slurp;

constexpr std::uint64_t kSttFileSize = 1 << 20;

// The archives of three small packs in the server's folder, and a catalogue that knows them.
struct Packs {
  explicit Packs(const PackServer& server) {
    add(server, "stt", R"([{"name":"ggml-base.bin","random":1048576}])", {{"ggml-base.bin", kSttFileSize}},
        {"ggml-base.bin"});
    add(server, "voice", R"([{"name":"kokoro-v1.0.onnx","data":"onnx"},{"name":"voices-v1.0.bin","data":"voices"}])",
        {{"kokoro-v1.0.onnx", 4}, {"voices-v1.0.bin", 6}}, {"kokoro-v1.0.onnx", "voices-v1.0.bin"});
    add(server, "ai",
        R"([{"name":"medgemma-1.5-4b-it.Q4_K_M.gguf","data":"model"},
            {"name":"medgemma-1.5-4b-it.mmproj-f16.gguf","data":"projector"}])",
        {{"medgemma-1.5-4b-it.Q4_K_M.gguf", 5}, {"medgemma-1.5-4b-it.mmproj-f16.gguf", 9}},
        {"medgemma-1.5-4b-it.Q4_K_M.gguf", "medgemma-1.5-4b-it.mmproj-f16.gguf"});
  }
  void add(const PackServer& server, const std::string& id, const std::string& spec, std::vector<PackFile> files,
           std::vector<std::string> entries) {
    const fs::path archive = server.root() / (id + ".tar.gz");
    testing::make_archive(archive, spec);
    const std::string bytes = slurp(archive);
    archives[id] = bytes;
    catalogue[id] = PackSpec{testing::sha256_hex(bytes), std::move(files), std::move(entries), bytes.size()};
  }
  std::map<std::string, PackSpec, std::less<>> catalogue;
  std::map<std::string, std::string> archives;
};

struct DownloadTest : ::testing::Test {
  PackServer server;
  Packs packs{server};
  std::string stt() const { return packs.archives.at("stt"); }
  std::uint64_t stt_size() const { return stt().size(); }
};

TEST_F(DownloadTest, FreshDownloadInstallsThePack) {
  SeamedModels m(server, packs.catalogue);
  RecordingApp app;
  ASSERT_TRUE(download_pack(&app, "stt", server.url("honour", "stt.tar.gz")));
  EXPECT_EQ(m.listing(), (std::vector<std::string>{"ggml-base.bin"}));
  EXPECT_EQ(fs::file_size(m.models() / "ggml-base.bin"), kSttFileSize);
  EXPECT_TRUE(pack_installed("stt"));
  EXPECT_EQ(app.phases(), (std::vector<std::string>{R"({"pack":"stt","percent":0,"phase":"downloading"})",
                                                     R"({"pack":"stt","percent":0,"phase":"extracting"})"}));
  // One event per whole percent, none skipped for these small pieces, the last at 100.
  const auto progress = app.progress();
  ASSERT_EQ(progress.size(), 100u);
  for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i], std::make_pair<std::uint64_t>(i + 1, false));
  EXPECT_EQ(server.requests(), (std::vector<std::pair<std::string, std::string>>{{"/honour/stt.tar.gz", ""}}));
  // The whole progress payload, in its key order.
  const std::string last = app.payloads()[app.payloads().size() - 2];
  EXPECT_EQ(last, "{\"bytes_done\":" + std::to_string(stt_size()) + ",\"bytes_total\":" + std::to_string(stt_size()) +
                      ",\"pack\":\"stt\",\"percent\":100,\"phase\":\"downloading\",\"resumed\":false}");
}

TEST_F(DownloadTest, ResumesFromFortyPercentOnDisk) {
  SeamedModels m(server, packs.catalogue);
  fs::create_directories(m.models());
  const std::uint64_t on_disk = stt_size() * 40 / 100;
  put(m.models() / ".stt.tar.gz.part", stt().substr(0, on_disk));
  RecordingApp app;
  ASSERT_TRUE(download_pack(&app, "stt", server.url("honour", "stt.tar.gz")));
  EXPECT_EQ(server.requests(), (std::vector<std::pair<std::string, std::string>>{
                                   {"/honour/stt.tar.gz", "bytes=" + std::to_string(on_disk) + "-"}}));
  const auto progress = app.progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), std::make_pair<std::uint64_t>(41, true));
  EXPECT_EQ(progress.back(), std::make_pair<std::uint64_t>(100, true));
  EXPECT_EQ(app.phases().back(), R"({"pack":"stt","percent":0,"phase":"extracting"})");
  EXPECT_EQ(m.listing(), (std::vector<std::string>{"ggml-base.bin"}));
}

TEST_F(DownloadTest, PartialArchiveThatIsAlreadyCompleteNeedsNoRequest) {
  SeamedModels m(server, packs.catalogue);
  fs::create_directories(m.models());
  put(m.models() / ".stt.tar.gz.part", stt());
  RecordingApp app;
  ASSERT_TRUE(download_pack(&app, "stt", server.url("honour", "stt.tar.gz")));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(app.payloads(), (std::vector<std::string>{R"({"pack":"stt","percent":0,"phase":"downloading"})",
                                                       R"({"pack":"stt","percent":0,"phase":"extracting"})"}));
  EXPECT_EQ(m.listing(), (std::vector<std::string>{"ggml-base.bin"}));
}

TEST_F(DownloadTest, AnswersThatRestartOrEndTheAttempt) {
  struct Case {
    std::string name;
    std::string mode;
    int percent_on_disk;  // -1: no partial archive; 150: one longer than the archive
    std::string text;     // "" for success; "<U>" stands for the request's URL
    std::int64_t partial_after;  // bytes of the partial archive afterwards, -1 for none
    std::string range_sent;      // "" for no Range header, "<N>" for bytes=<on disk>-
  };
  const std::int64_t total = static_cast<std::int64_t>(stt_size());
  const std::int64_t forty = total * 40 / 100;
  const std::string t = std::to_string(total);
  const std::vector<Case> cases = {
      {"server ignores the range: a whole new body", "ignore", 40, "", -1, "<N>"},
      {"oversize partial deleted, fresh request", "honour", 150, "", -1, ""},
      {"redirect to https followed", "redirect-https", -1, "", -1, ""},
      {"206 with another total", "badrange", 40,
       "Model server returned an invalid resume range for stt: bytes " + std::to_string(forty) + "-" +
           std::to_string(total - 1) + "/" + std::to_string(total + 1),
       forty, "<N>"},
      {"206 without Content-Range", "norange", 40, "Model server returned an invalid resume range for stt: ", forty,
       "<N>"},
      {"416", "416", 40, "Model server rejected stt: HTTP status 416 Requested Range Not Satisfiable for URL <U>", forty,
       "<N>"},
      {"404", "404", -1, "Model server rejected stt: HTTP status 404 Not Found for URL <U>", -1, ""},
      {"declared length differs", "wronglen", -1,
       "Model pack size changed for stt: expected " + t + " response bytes, server reported " + std::to_string(total + 1),
       -1, ""},
      {"declared length differs after resuming", "wronglen", 40,
       "Model pack size changed for stt: expected " + std::to_string(total - forty) + " response bytes, server reported " +
           std::to_string(total - forty + 1),
       forty, "<N>"},
      {"connection closed early without a length", "short", -1,
       "Download truncated: expected " + t + " bytes, got " + std::to_string(total / 2), total / 2, ""},
      {"redirect to plain http refused", "redirect-http", -1, "Download request failed for stt: Unsupported protocol: "
                                                              "Protocol \"http\" not supported or disabled in libcurl",
       -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackServer fresh;  // a request log of its own
    for (const auto& [id, bytes] : packs.archives) put(fresh.root() / (id + ".tar.gz"), bytes);
    SeamedModels m(fresh, packs.catalogue);
    fs::create_directories(m.models());
    const fs::path partial = m.models() / ".stt.tar.gz.part";
    if (c.percent_on_disk >= 0 && c.percent_on_disk <= 100) put(partial, stt().substr(0, total * c.percent_on_disk / 100));
    if (c.percent_on_disk > 100) put(partial, stt() + stt().substr(0, total / 2));
    RecordingApp app;
    const std::string url = fresh.url(c.mode, "stt.tar.gz");
    auto done = download_pack(&app, "stt", url);
    std::string expected = c.text;
    if (auto at = expected.find("<U>"); at != std::string::npos) expected.replace(at, 3, url);
    EXPECT_EQ(done ? std::string() : done.error(), expected);
    if (c.partial_after < 0) {
      EXPECT_FALSE(fs::exists(partial));
    } else {
      ASSERT_TRUE(fs::exists(partial));
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(partial)), c.partial_after);
    }
    // The staging folder never outlives the attempt.
    for (const auto& name : m.listing()) EXPECT_FALSE(name.starts_with(".model-staging-")) << name;
    EXPECT_EQ(m.listing().size(), (c.text.empty() ? 1u : 0u) + (fs::exists(partial) ? 1u : 0u));
    ASSERT_FALSE(fresh.requests().empty());
    const std::string range = c.range_sent == "<N>" ? "bytes=" + std::to_string(forty) + "-" : c.range_sent;
    EXPECT_EQ(fresh.requests().front().second, range);
  }
}

TEST_F(DownloadTest, TruncatedDownloadResumesOnTheNextAttempt) {
  SeamedModels m(server, packs.catalogue);
  auto first = download_pack(nullptr, "stt", server.url("short", "stt.tar.gz"));
  ASSERT_FALSE(first);
  const std::uint64_t half = stt_size() / 2;
  EXPECT_EQ(fs::file_size(m.models() / ".stt.tar.gz.part"), half);
  ASSERT_TRUE(download_pack(nullptr, "stt", server.url("honour", "stt.tar.gz")));
  EXPECT_EQ(server.requests().back(),
            std::make_pair(std::string("/honour/stt.tar.gz"), "bytes=" + std::to_string(half) + "-"));
  EXPECT_EQ(m.listing(), (std::vector<std::string>{"ggml-base.bin"}));
}

TEST_F(DownloadTest, WrongDigestDeletesThePartialArchiveAndTheStagingFolder) {
  auto catalogue = packs.catalogue;
  catalogue["stt"].archive_sha256 = std::string(64, 'A');
  SeamedModels m(server, catalogue);
  RecordingApp app;
  auto done = download_pack(&app, "stt", server.url("honour", "stt.tar.gz"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "SHA-256 verification failed for stt: expected " + std::string(64, 'A') + ", got " +
                              testing::sha256_hex(stt()));
  EXPECT_TRUE(m.listing().empty());
  EXPECT_EQ(app.phases(), (std::vector<std::string>{R"({"pack":"stt","percent":0,"phase":"downloading"})"}));
}

TEST_F(DownloadTest, DigestComparisonIgnoresLetterCase) {
  auto catalogue = packs.catalogue;
  for (char& c : catalogue["stt"].archive_sha256) c = static_cast<char>(std::toupper(c));
  SeamedModels m(server, catalogue);
  EXPECT_TRUE(download_pack(nullptr, "stt", server.url("honour", "stt.tar.gz")));
}

TEST_F(DownloadTest, AfterTheDigestFailuresKeepThePartialArchive) {
  struct Case {
    std::string name;
    std::string archive_spec;  // what the server serves under stt.tar.gz
    std::string text;
  };
  const std::vector<Case> cases = {
      {"archive lacks the file", R"([{"name":"other.bin","data":"x"}])",
       "Model pack is missing required file: ggml-base.bin"},
      {"file of another size", R"([{"name":"ggml-base.bin","data":"short"}])",
       "Required model file has the wrong size: ggml-base.bin (expected 1048576, got 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackServer other;
    testing::make_archive(other.root() / "stt.tar.gz", c.archive_spec);
    auto catalogue = packs.catalogue;
    const std::string bytes = slurp(other.root() / "stt.tar.gz");
    catalogue["stt"].archive_sha256 = testing::sha256_hex(bytes);
    catalogue["stt"].archive_size = bytes.size();
    SeamedModels m(other, catalogue);
    auto done = download_pack(nullptr, "stt", other.url("honour", "stt.tar.gz"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.text);
    EXPECT_EQ(m.listing(), (std::vector<std::string>{".stt.tar.gz.part"}));
  }
  {
    SCOPED_TRACE("not gzip data");
    PackServer other;
    put(other.root() / "stt.tar.gz", "plain text, not a pack");
    auto catalogue = packs.catalogue;
    catalogue["stt"].archive_sha256 = testing::sha256_hex("plain text, not a pack");
    catalogue["stt"].archive_size = 22;
    SeamedModels m(other, catalogue);
    auto done = download_pack(nullptr, "stt", other.url("honour", "stt.tar.gz"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Model archive extraction failed: Unrecognized archive format");
    EXPECT_EQ(m.listing(), (std::vector<std::string>{".stt.tar.gz.part"}));
  }
}

TEST_F(DownloadTest, FileFailuresEndTheAttemptWithTheirOsText) {
  struct Case {
    std::string name;
    platform::FaultHook hook;
    bool partial_first;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"models folder cannot be made", platform::fail_nth(platform::Op::mkdir, 1, EACCES), false,
       "Failed to create models dir: Permission denied (os error 13)"},
      {"staging folder cannot be made",
       [](platform::Op op, const fs::path& path) {
         return op == platform::Op::mkdir && path.filename().string().starts_with(".model-staging-") ? EDQUOT : 0;
       },
       false,
       "Could not create model staging area: Disk quota exceeded (os error 122)"},
      {"partial archive unreadable", platform::fail_nth(platform::Op::read, 1, EIO), true,
       "Input/output error (os error 5)"},
      {"write of a chunk", platform::fail_nth(platform::Op::write, 1, ENOSPC), false,
       "No space left on device (os error 28)"},
      {"flush at the end", platform::fail_nth(platform::Op::fsync, 1, EIO), false, "Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeamedModels m(server, packs.catalogue);
    if (c.partial_first) put(m.models() / ".stt.tar.gz.part", stt().substr(0, 1000));
    platform::ScopedFault fault(c.hook);
    auto done = download_pack(nullptr, "stt", server.url("honour", "stt.tar.gz"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.text);
    for (const auto& name : m.listing()) EXPECT_FALSE(name.starts_with(".model-staging-")) << name;
  }
}

TEST_F(DownloadTest, SilentServerEndsTheAttemptAndASlowOneIsNeverCut) {
  {
    SeamedModels m(server, packs.catalogue, 1500ms);
    const auto started = std::chrono::steady_clock::now();
    auto done = download_pack(nullptr, "stt", server.url("stall", "stt.tar.gz"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Timeout was reached: no data received for 1500 milliseconds");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(fs::file_size(m.models() / ".stt.tar.gz.part"), stt_size() / 3);
    EXPECT_EQ(m.listing(), (std::vector<std::string>{".stt.tar.gz.part"}));
  }
  {
    // Eight pieces 0.4 s apart take longer than the silence limit as a whole, never between bytes.
    SeamedModels m(server, packs.catalogue, 1000ms);
    ASSERT_TRUE(download_pack(nullptr, "stt", server.url("slow", "stt.tar.gz")));
    EXPECT_EQ(m.listing(), (std::vector<std::string>{"ggml-base.bin"}));
  }
}

TEST_F(DownloadTest, UnreachableServerIsARequestFailure) {
  // A port nothing listens on: the server is started and stopped to find one.
  int port = 0;
  {
    PackServer gone;
    port = gone.port();
  }
  SeamedModels m(server, packs.catalogue);
  auto done = download_pack(nullptr, "stt", "https://localhost:" + std::to_string(port) + "/honour/stt.tar.gz");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Download request failed for stt: Couldn't connect to server: ")) << done.error();
  EXPECT_TRUE(m.listing().empty());
}

TEST_F(DownloadTest, ConnectToRuleTakesTheUrlsHostToTheServer) {
  // Nothing listens on port 1: only the rule leads there, and the certificate is still checked
  // for the URL's own name. The path without a mode is how a release names its archives.
  SeamedModels m(server, packs.catalogue, 60'000ms, {"localhost:1:127.0.0.1:" + std::to_string(server.port())});
  ASSERT_TRUE(download_pack(nullptr, "stt", "https://localhost:1/stt.tar.gz"));
  EXPECT_EQ(m.listing(), (std::vector<std::string>{"ggml-base.bin"}));
  EXPECT_EQ(server.requests(), (std::vector<std::pair<std::string, std::string>>{{"/stt.tar.gz", ""}}));
}

// ---- the commands and the one-download gate

std::string compact(const Result<json::Value>& result) {
  return result ? json::write_compact(*result) : "error: " + result.error();
}

TEST_F(DownloadTest, SingleDownloadCommandReportsCompleteOrError) {
  SeamedModels m(server, packs.catalogue);
  RecordingApp app;
  EXPECT_EQ(compact(distribution_download(app, {"voice", server.url("honour", "voice.tar.gz")})),
            R"({"pack":"voice","status":"complete"})");
  EXPECT_EQ(app.phases(), (std::vector<std::string>{R"({"pack":"voice","percent":0,"phase":"downloading"})",
                                                     R"({"pack":"voice","percent":0,"phase":"extracting"})",
                                                     R"({"pack":"voice","percent":100,"phase":"complete"})"}));
  EXPECT_FALSE(DOWNLOAD_IN_PROGRESS.load());

  RecordingApp failing;
  const std::string url = server.url("404", "voice.tar.gz");
  const std::string text = "Model server rejected voice: HTTP status 404 Not Found for URL " + url;
  EXPECT_EQ(compact(distribution_download(failing, {"voice", url})), "error: " + text);
  EXPECT_EQ(failing.payloads().back(), R"({"error":")" + text + R"(","pack":"voice","percent":0,"phase":"error"})");
  EXPECT_FALSE(DOWNLOAD_IN_PROGRESS.load());
}

TEST_F(DownloadTest, ChecksBeforeTheGateEmitNothingAndTouchNoFile) {
  SeamedModels m(server, packs.catalogue);
  struct Case {
    records::DownloadRequest request;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"models", "not a url"}, "Unknown pack: models"},
      {{"Voice", server.url("honour", "voice.tar.gz")}, "Unknown pack: Voice"},
      {{"voice", "http://h/voice.tar.gz"}, "Refusing non-HTTPS download URL: scheme=http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RecordingApp app;
    EXPECT_EQ(compact(distribution_download(app, c.request)), "error: " + c.text);
    EXPECT_TRUE(app.events().empty());
    EXPECT_FALSE(fs::exists(m.models()));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, OneDownloadAtATime) {
  SeamedModels m(server, packs.catalogue, 1500ms);
  RecordingApp app;
  std::thread holder([&] { (void)distribution_download(app, {"stt", server.url("stall", "stt.tar.gz")}); });
  ASSERT_TRUE(kivo::testing::wait_until([] { return DOWNLOAD_IN_PROGRESS.load(); }, 10s));
  RecordingApp second;
  EXPECT_EQ(compact(distribution_download(second, {"voice", server.url("honour", "voice.tar.gz")})),
            "error: Download already in progress");
  EXPECT_EQ(compact(distribution_download_all(second, {{"voice", server.url("honour", "voice.tar.gz")}})),
            "error: Download already in progress");
  EXPECT_TRUE(second.events().empty());
  holder.join();
  // The stalled attempt timed out and gave the gate back.
  EXPECT_FALSE(DOWNLOAD_IN_PROGRESS.load());
  EXPECT_EQ(compact(distribution_download(second, {"voice", server.url("honour", "voice.tar.gz")})),
            R"({"pack":"voice","status":"complete"})");
}

TEST_F(DownloadTest, BatchCommandChecksThenRunsInTheBackground) {
  SeamedModels m(server, packs.catalogue);
  RecordingApp app;
  EXPECT_EQ(compact(distribution_download_all(app, {})), "error: No packs requested");
  EXPECT_EQ(compact(distribution_download_all(app, {{"stt", server.url("honour", "stt.tar.gz")},
                                                    {"voice", "ftp://localhost/voice.tar.gz"}})),
            "error: Refusing non-HTTPS download URL: scheme=ftp");
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(DOWNLOAD_IN_PROGRESS.load());

  EXPECT_EQ(compact(distribution_download_all(app, {{"x", server.url("honour", "stt.tar.gz")},
                                                    {"voice", server.url("honour", "voice.tar.gz")}})),
            R"({"batch":true,"status":"started"})");
  ASSERT_TRUE(kivo::testing::wait_until([] { return !DOWNLOAD_IN_PROGRESS.load(); }, 10s));
  EXPECT_EQ(app.payloads(),
            (std::vector<std::string>{R"({"error":"Unknown pack: x","pack":"x","percent":0,"phase":"error"})"}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, BatchThePoolNeverRunsStillGivesTheGateBack) {
  SeamedModels m(server, packs.catalogue);
  RecordingApp app;
  app.tasks().stop();  // the application is stopping: posted tasks are dropped
  EXPECT_EQ(compact(distribution_download_all(app, {{"stt", server.url("honour", "stt.tar.gz")}})),
            R"({"batch":true,"status":"started"})");
  EXPECT_FALSE(DOWNLOAD_IN_PROGRESS.load());
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, BatchStopsAtTheFirstFailure) {
  SeamedModels m(server, packs.catalogue);
  RecordingApp app;
  const std::string bad = server.url("404", "voice.tar.gz");
  ASSERT_TRUE(distribution_download_all(app, {{"stt", server.url("honour", "stt.tar.gz")},
                                              {"voice", bad},
                                              {"ai", server.url("honour", "ai.tar.gz")}}));
  ASSERT_TRUE(kivo::testing::wait_until([] { return !DOWNLOAD_IN_PROGRESS.load(); }, 20s));
  EXPECT_EQ(app.phases(),
            (std::vector<std::string>{R"({"pack":"stt","percent":0,"phase":"downloading"})",
                                      R"({"pack":"stt","percent":0,"phase":"extracting"})",
                                      R"({"pack":"stt","percent":100,"phase":"complete"})",
                                      R"({"pack":"voice","percent":0,"phase":"downloading"})",
                                      R"({"error":"Model server rejected voice: HTTP status 404 Not Found for URL )" +
                                          bad + R"(","pack":"voice","percent":0,"phase":"error"})"}));
  EXPECT_EQ(server.requests().size(), 2u);  // ai never asked for
}

TEST_F(DownloadTest, BatchOfEveryPackEndsWithAll) {
  SeamedModels m(server, packs.catalogue);
  RecordingApp app;
  ASSERT_TRUE(distribution_download_all(app, {{"voice", server.url("honour", "voice.tar.gz")},
                                              {"ai", server.url("honour", "ai.tar.gz")}}));
  ASSERT_TRUE(kivo::testing::wait_until([] { return !DOWNLOAD_IN_PROGRESS.load(); }, 20s));
  const auto phases = app.phases();
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), R"({"pack":"all","percent":100,"phase":"complete"})");
  EXPECT_EQ(m.listing(), (std::vector<std::string>{"kokoro-v1.0.onnx", "medgemma-1.5-4b-it.Q4_K_M.gguf",
                                                    "medgemma-1.5-4b-it.mmproj-f16.gguf", "voices-v1.0.bin"}));
}

TEST_F(DownloadTest, PromotionFailureOfAiRestoresTheOldFiles) {
  SeamedModels m(server, packs.catalogue);
  fs::create_directories(m.models());
  put(m.models() / "medgemma-1.5-4b-it.Q4_K_M.gguf", "old model");
  put(m.models() / "medgemma-1.5-4b-it.mmproj-f16.gguf", "old projector");
  const fs::path projector = m.models() / "medgemma-1.5-4b-it.mmproj-f16.gguf";
  auto seen = std::make_shared<int>(0);
  platform::ScopedFault fault([=](platform::Op op, const fs::path& path) {
    // The first rename to the projector's path is the staged one moving in; the second, the
    // old one coming back from the rollback folder.
    return op == platform::Op::rename && path == projector && ++*seen == 1 ? ETXTBSY : 0;
  });
  auto done = download_pack(nullptr, "ai", server.url("honour", "ai.tar.gz"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Could not promote validated model medgemma-1.5-4b-it.mmproj-f16.gguf: Text file busy (os error 26)");
  EXPECT_EQ(slurp(m.models() / "medgemma-1.5-4b-it.Q4_K_M.gguf"), "old model");
  EXPECT_EQ(slurp(projector), "old projector");
  EXPECT_EQ(m.listing(), (std::vector<std::string>{".ai.tar.gz.part", "medgemma-1.5-4b-it.Q4_K_M.gguf",
                                                    "medgemma-1.5-4b-it.mmproj-f16.gguf"}));
}

}  // namespace
}  // namespace kivo::distribution
