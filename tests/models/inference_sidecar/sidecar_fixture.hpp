// The fixture every supervision and language-model command test starts from: its own network
// (port 8000 is free), its own data and models folders, the program's folder pointed at
// <temp>/install/bin (its parent <temp>/install holds "release" and "debug"), an empty
// process table for the kills by program name (which are recorded, never sent), a log
// capture, and the process-wide state put back when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "models/health.hpp"
#include "models/inference_sidecar/service_health.hpp"
#include "models/inference_sidecar/sidecar_program.hpp"
#include "models/inference_sidecar/sidecar_state.hpp"
#include "models/inference_sidecar/supervisor.hpp"
#include "models/inference_sidecar/sidecar_test_env.hpp"
#include "platform/port_holders.hpp"
#include "platform/process_kill.hpp"
#include "platform/self_process.hpp"

namespace kivo::testing {

class SidecarFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enter_private_network()) GTEST_SKIP() << "this system gives the test no network namespace of its own";
    fs::create_directories(data_);
    fs::create_directories(models_);
    fs::create_directories(exe_dir_);
    fs::create_directories(temp_ / "proc");
    hold_port_here(8000);  // the stand-in services of the cases listen in this process
  }
  void TearDown() override {
    models::stop_inference_sidecar();
    models::INFERENCE_ACCELERATED.store(false);
  }

  std::vector<std::uint32_t> killed() const {
    std::lock_guard lock(kill_mutex_);
    return killed_;
  }
  // A process of this account in the recorded process table, running `program`.
  void add_process(std::uint32_t pid, const std::string& program) {
    const fs::path dir = temp_ / "proc" / std::to_string(pid);
    fs::create_directories(dir);
    fs::create_symlink(program, dir / "exe");
    const std::string uid = std::to_string(::geteuid());
    put(dir / "status", "Name:\tx\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n");
  }

  // The recorded process table shows this process listening on `port` (besides the ports
  // held so far), as it does when a stand-in service of the test's own holds it: the clients
  // then take it for the service.
  void hold_port_here(std::uint16_t port) {
    const std::string pid = std::to_string(platform::current_process_id());
    const fs::path dir = temp_ / "proc" / pid;
    fs::create_directories(dir / "fd");
    const std::string inode = std::to_string(900000 + port);
    fs::create_symlink("socket:[" + inode + "]", dir / "fd" / std::to_string(port));
    char hex_port[8];
    std::snprintf(hex_port, sizeof hex_port, "%04X", static_cast<unsigned>(port));
    held_sockets_ += "   " + std::to_string(held_count_++) + ": 0100007F:" + hex_port +
                     " 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 " + inode +
                     " 1 0 100 0 0 10 0\n";
    put(temp_ / "proc" / "net" / "tcp",
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n" +
            held_sockets_);
  }

  std::string held_sockets_;  // the lines of net/tcp written by hold_port_here
  int held_count_ = 0;
  TempFolder temp_;
  const fs::path data_ = temp_ / "data";
  const fs::path models_ = temp_ / "models";
  const fs::path install_ = temp_ / "install";
  const fs::path exe_dir_ = install_ / "bin";
  ScopedEnv env_{{{"KIVO_DATA_DIR", data_.string()}, {"KIVO_MODELS_DIR", models_.string()}}};
  models::ScopedSidecarExeDir exe_seam_{exe_dir_};
  platform::ScopedProcRoot proc_{temp_ / "proc"};
  mutable std::mutex kill_mutex_;
  std::vector<std::uint32_t> killed_;
  platform::ScopedKillHook kills_{[this](std::uint32_t pid) {
    std::lock_guard lock(kill_mutex_);
    killed_.push_back(pid);
    return 0;
  }};
  log::Capture capture_;
  struct ReadyFlag {
    ~ReadyFlag() { models::INFERENCE_READY.store(false); }
  } ready_flag_;
};

inline constexpr std::string_view kSidecarLog = "app_lib::models::inference_sidecar";

}  // namespace kivo::testing
