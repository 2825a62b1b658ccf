// Fixtures of the desktop shell tests: a temporary folder, environment variables set for one
// test and put back after it, and a child process with its own environment and output files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"


namespace kivo::app::testing {

namespace fs = std::filesystem;

using kivo::testing::EnvChanges;
using kivo::testing::put;
using kivo::testing::ScopedEnv;
using kivo::testing::slurp;
using kivo::testing::TempFolder;
using kivo::testing::wait_until;

// A program run with the test's environment plus `env`, standard output and error in files.
class Child {
 public:
  Child(const fs::path& program, const std::vector<std::string>& args, const EnvChanges& env, const fs::path& out_dir)
      : out_(out_dir / "stdout"), err_(out_dir / "stderr") {
    pid_ = kivo::testing::spawn_program(program, args, env, "/dev/null", out_, err_);
  }
  ~Child() {
    if (running()) {
      ::kill(-pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  // The exit code (128 + signal for a signal), or nullopt when still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (!wait_until([&] { return !running(); }, limit)) return std::nullopt;
    return code_;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  bool out_contains(std::string_view text) const { return out().find(text) != std::string::npos; }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

}  // namespace kivo::app::testing
