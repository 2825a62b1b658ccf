// kivo_whisper started as kivo-triage starts it: a child with its models and data folders in
// the environment and standard error captured in a file, ended by a kill.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "whisper_test_support.hpp"

namespace kivo::whisper::testing {

class WhisperProcess {
 public:
  explicit WhisperProcess(kivo::testing::EnvChanges env) {
    kivo::testing::put(scratch_ / "stdin", "");
    pid_ = kivo::testing::spawn_program(KIVO_WHISPER_PATH, {}, env, scratch_ / "stdin", scratch_ / "stdout",
                                        scratch_ / "stderr");
  }
  ~WhisperProcess() { stop(); }
  WhisperProcess(const WhisperProcess&) = delete;
  WhisperProcess& operator=(const WhisperProcess&) = delete;

  std::string err() const { return kivo::testing::slurp(scratch_ / "stderr"); }

  // True once `text` is on standard error.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return kivo::testing::wait_until([&] { return err().find(text) != std::string::npos; }, limit);
  }

  // The exit code once the process has ended by itself, -1 when it is still running after
  // `limit` (it is killed then).
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    int status = 0;
    const bool ended = kivo::testing::wait_until(
        [&] {
          if (pid_ <= 0) return true;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
          }
          return false;
        },
        limit);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  TempFolder scratch_;
  pid_t pid_ = -1;
};

}  // namespace kivo::whisper::testing
