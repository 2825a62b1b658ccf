// A model service started as kivo-triage starts it: a child with its folders and port in the
// environment, standard input empty, standard error captured in a file, ended by a kill.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace kivo::testing {

class ServiceProcess {
 public:
  ServiceProcess(const fs::path& program, const EnvChanges& env) {
    put(scratch_ / "stdin", "");
    pid_ = spawn_program(program, {}, env, scratch_ / "stdin", scratch_ / "stdout", scratch_ / "stderr");
  }
  ~ServiceProcess() { stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::string err() const { return slurp(scratch_ / "stderr"); }

  // True once `text` is on standard error.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return wait_until([&] { return err().find(text) != std::string::npos; }, limit);
  }

  // The exit code once the process has ended by itself, -1 when it still runs after `limit`.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    int status = 0;
    const bool ended = wait_until(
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

}  // namespace kivo::testing
