// Fixtures of the model-pack tests: a test CA and server certificate made with openssl, the
// loopback HTTPS pack server (pack_server.py), archives built with python's tarfile, a
// models directory of its own (KIVO_MODELS_DIR) and an application handle that records
// every desktop event.
#pragma once

#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/distribution/test_seam.hpp"
#include "json/json_parse.hpp"
#include "runtime/app_handle.hpp"
#include "support/test_support.hpp"

namespace kivo::distribution::testing {

namespace fs = std::filesystem;
using kivo::testing::put;
using kivo::testing::run_program;
using kivo::testing::slurp;
using kivo::testing::TempFolder;

inline const fs::path kServerScript = fs::path(KIVO_PACK_SERVER_SCRIPT);

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Writes a gzip-compressed tar at `out` from a JSON list of entries (see pack_server.py).
inline void make_archive(const fs::path& out, const std::string& spec_json) {
  TempFolder scratch;
  put(scratch / "spec.json", spec_json);
  auto run = run_program("/usr/bin/python3", {kServerScript.string(), "archive", out.string(), (scratch / "spec.json").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

struct Event {
  std::string name;
  std::string json;
};

class RecordingApp final : public runtime::AppHandle {
 public:
  RecordingApp() : pool_(2) {}
  void emit_json_text(std::string_view event, std::string_view json_text) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::string(json_text)});
  }
  runtime::TaskPool& tasks() override { return pool_; }

  std::vector<std::string> payloads() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.json);
    return out;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events' payloads without the progress ones, which depend on chunk sizes.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& p : payloads()) {
      if (p.find("\"bytes_done\"") == std::string::npos) out.push_back(p);
    }
    return out;
  }
  // The percents of the progress events in order, with their `resumed`.
  std::vector<std::pair<std::uint64_t, bool>> progress() const {
    std::vector<std::pair<std::uint64_t, bool>> out;
    for (const auto& p : payloads()) {
      if (p.find("\"bytes_done\"") == std::string::npos) continue;
      auto v = json::parse(p).value();
      out.emplace_back(*v.as_object()->find("percent")->as_u64(), *v.as_object()->find("resumed")->as_bool());
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  runtime::TaskPool pool_;  // last: its tasks end before the events go
};

// A CA and a certificate for localhost and 127.0.0.1 signed by it, made fresh for each test.
class TestCa {
 public:
  TestCa() {
    const std::string d = dir_.path().string();
    run("req", {"-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/ca.key",
                "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=KIVO pack test CA", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run("req", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/server.key",
                "-out", d + "/server.csr", "-subj", "/CN=localhost"});
    put(dir_ / "ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    run("x509", {"-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key", "-CAcreateserial",
                 "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/ext.cnf"});
  }
  fs::path ca() const { return dir_ / "ca.pem"; }
  fs::path cert() const { return dir_ / "server.pem"; }
  fs::path key() const { return dir_ / "server.key"; }

 private:
  void run(const std::string& verb, std::vector<std::string> args) {
    args.insert(args.begin(), verb);
    auto result = run_program("/usr/bin/openssl", args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }
  TempFolder dir_;
};

// pack_server.py on an ephemeral loopback port, serving the files of root().
class PackServer {
 public:
  PackServer() {
    fs::create_directories(root());
    const fs::path out = dir_ / "port";
    pid_ = kivo::testing::spawn_program("/usr/bin/python3",
                                        {kServerScript.string(), "serve", root().string(), ca_.cert().string(),
                                         ca_.key().string(), (dir_ / "requests.log").string()},
                                        {}, "/dev/null", out, dir_ / "server.err");
    const bool up = kivo::testing::wait_until([&] { return slurp(out).find('\n') != std::string::npos; },
                                              std::chrono::seconds(20));
    EXPECT_TRUE(up) << slurp(dir_ / "server.err");
    port_ = std::stoi(slurp(out));
  }
  ~PackServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  PackServer(const PackServer&) = delete;
  PackServer& operator=(const PackServer&) = delete;

  fs::path root() const { return dir_ / "root"; }
  const TestCa& ca() const { return ca_; }
  int port() const { return port_; }
  std::string url(const std::string& mode, const std::string& file) const {
    return "https://localhost:" + std::to_string(port_) + "/" + mode + "/" + file;
  }
  // The Range header of each request so far, in order ("" for none), with its path.
  std::vector<std::pair<std::string, std::string>> requests() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::string log = slurp(dir_ / "requests.log");
    std::size_t start = 0;
    while (start < log.size()) {
      const std::size_t end = log.find('\n', start);
      auto line = json::parse(std::string_view(log).substr(start, end - start)).value();
      const json::Value* range = line.as_object()->find("range");
      out.emplace_back(*line.as_object()->find("path")->as_string(),
                       range && range->as_string() ? *range->as_string() : std::string());
      start = end + 1;
    }
    return out;
  }

 private:
  TempFolder dir_;
  TestCa ca_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A models directory for one test, and the seam pointing downloads at the pack server.
struct SeamedModels {
  explicit SeamedModels(const PackServer& server, std::map<std::string, PackSpec, std::less<>> catalogue,
                        std::chrono::milliseconds idle = std::chrono::milliseconds(60'000),
                        std::vector<std::string> connect_to = {})
      : env({{"KIVO_MODELS_DIR", (dir.path() / "models").string()}}),
        seam(PackSeam{std::move(catalogue), {"localhost"}, server.ca().ca().string(), std::chrono::milliseconds(5'000),
                      idle, std::move(connect_to)}) {}
  fs::path models() const { return dir.path() / "models"; }
  // Names in the models directory, sorted.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(models(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder dir;
  kivo::testing::ScopedEnv env;
  ScopedPackSeam seam;
};

}  // namespace kivo::distribution::testing
