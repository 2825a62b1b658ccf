// Which language-model program to start, and where it lives: the GPU build
// (kivo_inference_gpu) when the operator chose the "high" profile, else the CPU build under
// any of its three names, looked for beside kivo-triage (exe_dir) and in the folders
// "release" and "debug" of exe_dir's parent (exe_dir itself when it has none).
//
// A path found there is started only when it is safe to run: a regular file (links
// followed) with an execute bit, owned by root or by this account, and writable by nobody
// else. A path that fails is logged and passed over like a missing one, so a program planted
// by another account in one of the folders is never run.
// Blocking (metadata reads); any thread.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kivo::models {

inline constexpr std::string_view kGpuProgramName = "kivo_inference_gpu";
inline constexpr std::array<std::string_view, 3> kCpuProgramNames = {"kivo_inference", "kivo-inference",
                                                                     "kivo_inference-x86_64-linux-gnu"};

// exe_dir/kivo_inference_gpu, parent/release/kivo_inference_gpu, parent/debug/kivo_inference_gpu.
std::vector<std::filesystem::path> gpu_sidecar_candidates(const std::filesystem::path& exe_dir);
// For one CPU name: parent/release, exe_dir, parent/debug.
std::vector<std::filesystem::path> cpu_sidecar_candidates(const std::filesystem::path& exe_dir,
                                                          std::string_view name);

// The other model services' order: for each name in turn, exe_dir/name, then
// parent/release/name, then parent/debug/name.
std::vector<std::filesystem::path> service_program_candidates(const std::filesystem::path& exe_dir,
                                                              std::span<const std::string_view> names);

// The first of `paths` that exists and may be started; each refused one is logged at warn
// under `log_target` as "<tag>   candidate <path> refused: <why>".
std::optional<std::filesystem::path> first_startable_program(const std::vector<std::filesystem::path>& paths,
                                                             std::string_view log_target, std::string_view tag);

// The folder of the running program; the error is the system's text.
Result<std::filesystem::path> sidecar_exe_dir();
// The same, or "." when it cannot be determined.
std::filesystem::path sidecar_exe_dir_or_dot();

// Why a path that exists may not be started ("not a regular file", "not executable",
// "owned by another account (uid N)", "writable by group or others"); success when it may.
Status check_sidecar_program(const std::filesystem::path& path);

struct SidecarProgram {
  std::filesystem::path path;
  std::string tier;  // "high" when the file name contains "_gpu", else "low"
};

// The choice of the next start, with its program-log lines; sets INFERENCE_ACCELERATED.
// Errors: the system's text when the program's own path is unknown; "High performance is
// selected, but the accelerator sidecar is not installed"; "kivo_inference binary not found
// in <exe_dir> — searched [...]".
Result<SidecarProgram> choose_inference_program();

// Test seam: while alive, the running program's folder is `exe_dir`.
class ScopedSidecarExeDir {
 public:
  explicit ScopedSidecarExeDir(std::filesystem::path exe_dir);
  ~ScopedSidecarExeDir();
  ScopedSidecarExeDir(const ScopedSidecarExeDir&) = delete;
  ScopedSidecarExeDir& operator=(const ScopedSidecarExeDir&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

}  // namespace kivo::models
