/*
 * Finds the program file to run as a model service. Candidate paths are built from the running
 * program's folder, missing and refused ones are passed over, and choose_inference_program picks
 * the list by the stored profile and records the tier of what it found. The folder can be
 * overridden through g_exe_dir, which g_seam_mutex guards.
 */
#include "models/inference_sidecar/sidecar_program.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "models/inference_sidecar/performance_profile.hpp"
#include "models/inference_sidecar/sidecar_state.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process_info.hpp"
#include "platform/self_process.hpp"

namespace kivo::models {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "app_lib::models::inference_sidecar";

std::mutex g_seam_mutex;
std::optional<fs::path> g_exe_dir;

// A one-part relative path such as "." has an empty parent_path, so the folder itself stands in
// and "release" is looked for inside it.
fs::path parent_of(const fs::path& exe_dir) {
  fs::path parent = exe_dir.parent_path();
  return parent.empty() ? exe_dir : parent;
}

std::optional<fs::path> first_startable(const std::vector<fs::path>& paths) {
  return first_startable_program(paths, kLog, "[inference-sidecar]");
}

std::string searched_names() {
  std::string names = "[";
  for (std::size_t i = 0; i < kCpuProgramNames.size(); ++i) {
    if (i > 0) names += ", ";
    names += fmt::format("\"{}\"", kCpuProgramNames[i]);
  }
  return names + "]";
}

}  // namespace

std::vector<fs::path> gpu_sidecar_candidates(const fs::path& exe_dir) {
  const fs::path parent = parent_of(exe_dir);
  return {exe_dir / kGpuProgramName, parent / "release" / kGpuProgramName, parent / "debug" / kGpuProgramName};
}

std::vector<fs::path> cpu_sidecar_candidates(const fs::path& exe_dir, std::string_view name) {
  const fs::path parent = parent_of(exe_dir);
  // Unlike the GPU order, parent/release comes before exe_dir. With exe_dir /opt/app/debug the
  // second and third paths are the same file.
  return {parent / "release" / name, exe_dir / name, parent / "debug" / name};
}

// All three folders are listed for one name before the next name, so an earlier name wins wherever
// it lies.
std::vector<fs::path> service_program_candidates(const fs::path& exe_dir, std::span<const std::string_view> names) {
  const fs::path parent = parent_of(exe_dir);
  std::vector<fs::path> paths;
  for (std::string_view name : names) {
    paths.push_back(exe_dir / name);
    paths.push_back(parent / "release" / name);
    paths.push_back(parent / "debug" / name);
  }
  return paths;
}

std::optional<fs::path> first_startable_program(const std::vector<fs::path>& paths, std::string_view log_target,
                                                std::string_view tag) {
  for (const fs::path& path : paths) {
    if (!platform::path_exists(path)) continue;
    if (auto checked = check_sidecar_program(path); !checked) {
      log::warn(log_target, "{}   candidate {} refused: {}", tag, path.string(), checked.error());
      continue;
    }
    return path;
  }
  return std::nullopt;
}

Result<fs::path> sidecar_exe_dir() {
  {
    std::lock_guard lock(g_seam_mutex);
    if (g_exe_dir) return *g_exe_dir;
  }
  auto exe = platform::current_exe_path();
  if (!exe) return fail(exe.error().text());
  fs::path dir = exe->parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

fs::path sidecar_exe_dir_or_dot() { return sidecar_exe_dir().value_or(fs::path(".")); }

Status check_sidecar_program(const fs::path& path) {
  auto status = platform::file_status(path);
  if (!status) return fail(status.error().text());
  if (!status->is_regular) return fail("not a regular file");
  // One execute bit is enough, whether for owner, group or others: 0700 passes, 0644 does not.
  if ((status->mode & 0111) == 0) return fail("not executable");
  if (status->owner != 0 && status->owner != platform::effective_user_id()) {
    return fail(fmt::format("owned by another account (uid {})", status->owner));
  }
  // 0755 & 022 is 0 and passes; 0775 & 022 is 020, the group's write bit, and is refused.
  if ((status->mode & 022) != 0) return fail("writable by group or others");
  return {};
}

Result<SidecarProgram> choose_inference_program() {
  auto exe_dir = sidecar_exe_dir();
  if (!exe_dir) return fail(std::move(exe_dir.error()));
  log::info(kLog, "[inference-sidecar] exe_dir = {}", exe_dir->string());

  const std::string profile = read_performance_profile();
  std::optional<fs::path> chosen;
  // The high profile does not fall back to the CPU build: without a startable GPU program the
  // choice fails, and a refused program gives the same message as a missing one.
  if (profile != "low") {
    chosen = first_startable(gpu_sidecar_candidates(*exe_dir));
    if (!chosen && profile == "high") return fail("High performance is selected, but the accelerator sidecar is not installed");
  }
  for (std::size_t i = 0; !chosen && i < kCpuProgramNames.size(); ++i) {
    const auto paths = cpu_sidecar_candidates(*exe_dir, kCpuProgramNames[i]);
    for (const fs::path& path : paths) {
      log::info(kLog, "[inference-sidecar]   candidate {} exists={}", path.string(), platform::path_exists(path));
    }
    chosen = first_startable(paths);
  }
  if (!chosen) {
    // ensure_inference_sidecar looks for "not found" in this text to give up without a second
    // attempt, so the wording has to keep those words.
    return fail(fmt::format("kivo_inference binary not found in {} \u2014 searched {}", exe_dir->string(), searched_names()));
  }

  // The tier follows the file that was found, not the profile. The name ending in "-gnu" does not
  // contain "_gpu", so it stays "low".
  SidecarProgram program{*chosen, chosen->filename().string().find("_gpu") != std::string::npos ? "high" : "low"};
  // Set before the spawn because wait_phase reads it to choose its timeout.
  INFERENCE_ACCELERATED.store(program.tier == "high");
  log::info(kLog, "[inference-sidecar] Using binary: {}", program.path.string());
  log::info(kLog, "[inference-sidecar] Spawning subprocess: {}", program.path.string());
  return program;
}

ScopedSidecarExeDir::ScopedSidecarExeDir(fs::path exe_dir) {
  std::lock_guard lock(g_seam_mutex);
  // The earlier override is kept, so nested scopes restore each other as long as they end in
  // reverse order.
  previous_ = std::exchange(g_exe_dir, std::move(exe_dir));
}

ScopedSidecarExeDir::~ScopedSidecarExeDir() {
  std::lock_guard lock(g_seam_mutex);
  g_exe_dir = std::move(previous_);
}

}  // namespace kivo::models
