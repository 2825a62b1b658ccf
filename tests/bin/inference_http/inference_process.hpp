// kivo_inference (or another program: use_program) as a child process, set up as kivo-triage
// sets it up: a models folder with the tiny scripted model (and any file added before the
// start), a data folder with the service token, the port in KIVO_INFERENCE_PORT, the tier
// "low" unless set_env says otherwise, standard output and error into files; kept to two
// processors (model_cpus.hpp). Killed (by its pid) when the test ends.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>

#include "bin/support/tiny_gguf.hpp"
#include "http/http_test_env.hpp"
#include "model_cpus.hpp"
#include "service_clients.hpp"
#include "support/test_support.hpp"

namespace kivo::inference::test {

inline constexpr const char* kProcessModelName = "tiny-medgemma-test.gguf";

class InferenceProcess {
 public:
  InferenceProcess() = default;
  InferenceProcess(const InferenceProcess&) = delete;
  InferenceProcess& operator=(const InferenceProcess&) = delete;
  ~InferenceProcess() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  void use_program(std::string path) { program_ = std::move(path); }
  // Changes the program's environment (nullopt: unset); before start().
  void set_env(const std::string& name, std::optional<std::string> value) { env_[name] = std::move(value); }
  void add_model_file(const std::string& name, std::string_view bytes) { kivo::testing::put(models_ / name, bytes); }
  const kivo::testing::TempFolder& models() const { return models_; }

  // On a free port.
  void start() { start(std::to_string(http::testing::free_loopback_port())); }
  // On `port` (none: the variable unset).
  void start(std::optional<std::string> port) {
    port_text_ = port.value_or("8000");
    Status written = testing::write_tiny_model(models_ / kProcessModelName);
    ASSERT_TRUE(written) << written.error();
    write_token(kToken);
    kivo::testing::put(folder_ / "stdin", "");
    kivo::testing::EnvChanges env{{"KIVO_MODELS_DIR", models_.path().string()},
                                  {"KIVO_DATA_DIR", data_.path().string()},
                                  {"KIVO_INFERENCE_PORT", port},
                                  {"KIVO_PERFORMANCE_TIER", "low"}};
    for (const auto& [name, value] : env_) env[name] = value;
    pid_ = kivo::testing::spawn_program("/usr/bin/taskset", {"-c", two_model_cpus_list(), program_}, env,
                                        folder_ / "stdin", folder_ / "stdout", folder_ / "stderr");
    ASSERT_GT(pid_, 0);
  }

  void write_token(std::string_view text) { kivo::testing::put(data_ / ".sidecar_token", text); }

  // True once the "Ready on" line is out and the port takes connections; false when the
  // program ended first or two minutes passed.
  bool ready() {
    return kivo::testing::wait_until(
        [this] {
          if (exited()) return true;
          if (err().find("Ready on") == std::string::npos) return false;
          asio::io_context io;
          tcp::socket socket(io);
          boost::system::error_code ec;
          socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
          return !ec;
        },
        std::chrono::minutes(2)) &&
           !exited();
  }

  // The exit code once the program has ended (at most two minutes), -1 otherwise.
  int wait_for_exit() {
    (void)kivo::testing::wait_until([this] { return exited(); }, std::chrono::minutes(2));
    return exit_code_.value_or(-1);
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(port_text_)); }
  std::string err() const { return kivo::testing::slurp(folder_ / "stderr"); }
  std::string out() const { return kivo::testing::slurp(folder_ / "stdout"); }

 private:
  bool exited() {
    if (exit_code_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  std::string program_ = KIVO_INFERENCE_PATH;
  kivo::testing::EnvChanges env_;
  kivo::testing::TempFolder folder_;
  kivo::testing::TempFolder models_;
  kivo::testing::TempFolder data_;
  std::string port_text_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace kivo::inference::test
