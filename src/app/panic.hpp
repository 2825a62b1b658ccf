// The crash record: every unrecoverable fault of the program, in any thread, appends
// "=== PANIC DETECTED ===\n" and its description + "\n" to kivo_panic_dump.txt in the
// temporary folder, and writes the same two pieces to standard error. The file is opened
// without following links, created with mode 0600 and used only when this account owns it;
// when it cannot be used only standard error gets the record. Nothing else is printed about
// the fault. The file is never truncated: it gathers the faults of every run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace kivo::app {

inline constexpr std::string_view kPanicDumpName = "kivo_panic_dump.txt";
inline constexpr int kFaultExitCode = 101;

struct FaultSite {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static FaultSite from(const std::source_location& where);
};

// "panicked at <file>:<line>:<column>", then ":\n<message>" when there is a message.
std::string fault_description(const FaultSite& site, const std::optional<std::string>& message);

std::filesystem::path panic_dump_path();

// Never fails and never throws; any thread, several at once.
void write_panic_dump(const FaultSite& site, const std::optional<std::string>& message) noexcept;

// Makes every exception that escapes to the runtime write the crash record and end the
// process with exit code 101. Install before any other thread of the program exists.
void install_panic_handler();

// A fatal fault: writes the crash record and ends the process with exit code 101.
[[noreturn]] void fatal_fault(const std::string& message,
                              const std::source_location& where = std::source_location::current());

// Runs `body`; an exception that escapes it is written as a fault at `where` and swallowed,
// so the thread ends as a faulting thread does. For the bodies of the program's threads.
template <class F>
void run_guarded(F&& body, const std::source_location& where = std::source_location::current()) noexcept;

void record_exception(const std::source_location& where) noexcept;  // inside a catch block

template <class F>
void run_guarded(F&& body, const std::source_location& where) noexcept {
  try {
    body();
  } catch (...) {
    record_exception(where);
  }
}

}  // namespace kivo::app
