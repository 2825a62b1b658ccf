// Port reclamation, the "ports" phase of the start-up: before any listener opens, a stale
// copy of one of this system's own five programs (kivo-triage or a model service left from an
// earlier launch) that still listens on one of its six ports is killed; any other program on
// a port is left alone and logged. Only processes of this process's effective user are ever
// killed, and never this process. Runs on the start-up thread; takes no lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace kivo::startup {

// HTTP listener, mesh hub, HTTPS listener, translation, speech-to-text, language model.
inline constexpr std::array<std::uint16_t, 6> SERVICE_PORTS = {7778, 7779, 7780, 7781, 7783, 8000};

// Program file names, compared whole and ignoring ASCII case.
inline constexpr std::array<std::string_view, 5> OWN_IMAGE_NAMES = {
    "kivo-triage", "kivo_inference", "kivo_inference_gpu", "kivo_whisper", "kivo_nllb"};

// The whole reclamation may use this much of the time since the sequence started.
inline constexpr std::chrono::seconds kStartupBudget{120};

enum class ReclaimOutcome { completed, budget_exhausted };

// Reclaims SERVICE_PORTS in order. After each port, more than kStartupBudget since
// `sequence_start` stops it with budget_exhausted (also after the last port).
// Log lines (target "app_lib::startup"):
//   warn "[startup] Killing stale KIVO process PID <pid> on port <port>"
//   info "[startup] Port <port> held by non-KIVO PID <pid> — leaving it alone"
//   warn "[startup] Stale KIVO process PID <pid> on port <port> belongs to another account — leaving it alone"
//   warn "[startup] Could not kill PID <pid> on port <port>: <error>"
//   warn "[startup] netstat unavailable, skipping port <port> cleanup" (the socket tables
//        cannot be read)
ReclaimOutcome reclaim_service_ports(std::chrono::steady_clock::time_point sequence_start);

// The same over any list of ports (tests use free ports of their own).
ReclaimOutcome reclaim_ports(std::span<const std::uint16_t> ports, std::chrono::steady_clock::time_point sequence_start);

// Whether a program file name is one of OWN_IMAGE_NAMES.
bool is_own_image_name(std::string_view name);

}  // namespace kivo::startup
