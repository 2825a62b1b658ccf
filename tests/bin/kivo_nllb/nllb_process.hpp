// kivo_nllb started as kivo-triage starts it: a child with its models and data folders in the
// environment and standard error captured in a file, ended by a kill. Requests go over
// loopback with curl. The tiny models and the reference's answers are those of
// make_tiny_model.py (tiny_models.hpp).
#pragma once


#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/service_process.hpp"
#include "support/test_support.hpp"
#include "tiny_models.hpp"

namespace kivo::nllb::testing {

using kivo::testing::TempFolder;

inline const std::string kToken(64, 'c');

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// A data folder holding the service token; the models folder is one of the tiny variants.
struct ServiceFolders {
  fs::path models = models_dir_of("ending");
  TempFolder data;
  ServiceFolders() { kivo::testing::put(data / ".sidecar_token", kToken + "\n"); }
  kivo::testing::EnvChanges env(const std::string& port) const {
    return {{"KIVO_MODELS_DIR", models.string()}, {"KIVO_DATA_DIR", data.path().string()}, {"KIVO_NLLB_PORT", port}};
  }
};

class NllbProcess : public kivo::testing::ServiceProcess {
 public:
  using ServiceProcess::ServiceProcess;
  explicit NllbProcess(const kivo::testing::EnvChanges& env) : ServiceProcess(KIVO_NLLB_PATH, env) {}
};

struct Answer {
  std::string status;        // "000" when nothing answered
  std::string content_type;  // "" when the answer has none
  std::string body;
};

// One request with curl: `extra` are curl's arguments before the URL.
inline Answer request(std::uint16_t port, const std::string& path, const std::vector<std::string>& extra = {}) {
  TempFolder scratch;
  const fs::path body = scratch / "body";
  std::vector<std::string> args = {"-s", "--max-time", "120", "-o", body.string(), "-w", "%{http_code}\n%{content_type}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const auto run = kivo::testing::run_program("/usr/bin/curl", args);
  const auto line = run.out.find('\n');
  Answer answer;
  answer.status = run.out.substr(0, line);
  if (line != std::string::npos) answer.content_type = run.out.substr(line + 1);
  answer.body = kivo::testing::slurp(body);
  return answer;
}

inline std::vector<std::string> bearer(const std::string& authorization) { return {"-H", "Authorization: " + authorization}; }

// POST /translate with the token and a JSON body.
inline Answer translate(std::uint16_t port, const std::string& json) {
  return request(port, "/translate",
                 {"-H", "Authorization: Bearer " + kToken, "-H", "Content-Type: application/json", "--data-binary", json});
}

// Waits until the service answers /health.
inline bool wait_healthy(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return kivo::testing::wait_until([&] { return request(port, "/health").status == "200"; }, limit);
}

// The answer the reference gives for Hello, en to es, beam 2, on the "ending" model.
inline std::string hello_reply() {
  return R"({"source_lang":"en","target_lang":"es","translated":")" + reference_case("beam_hello_ending").translated + "\"}";
}

}  // namespace kivo::nllb::testing
