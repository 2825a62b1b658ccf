/*
 * Writes the record of a fatal fault or of a swallowed exception. The terminate handler,
 * fatal_fault and record_exception each work out a site and an optional message and pass them to
 * write_panic_dump; the first two then end the process, while record_exception returns to its
 * thread.
 */
#include "app/panic.hpp"

#include <cstdlib>
#include <exception>

#include "platform/private_append.hpp"
#include "platform/process_info.hpp"

namespace kivo::app {
namespace {

constexpr std::string_view kBanner = "=== PANIC DETECTED ===\n";

std::optional<std::string> message_of(std::exception_ptr error) {
  // The runtime can terminate with no exception in flight, and rethrowing a null pointer is
  // undefined.
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

[[noreturn]] void on_terminate() {
  write_panic_dump(FaultSite{"<unknown>", 0, 0}, message_of(std::current_exception()));
  // _Exit skips static destructors and exit handlers, whose state other threads may still be
  // using.
  std::_Exit(kFaultExitCode);
}

}  // namespace

FaultSite FaultSite::from(const std::source_location& where) {
  return {where.file_name(), static_cast<std::uint32_t>(where.line()), static_cast<std::uint32_t>(where.column())};
}

std::string fault_description(const FaultSite& site, const std::optional<std::string>& message) {
  std::string text = "panicked at " + site.file + ":" + std::to_string(site.line) + ":" + std::to_string(site.column);
  if (message) text += ":\n" + *message;
  return text;
}

std::filesystem::path panic_dump_path() { return platform::temp_dir() / kPanicDumpName; }

void write_panic_dump(const FaultSite& site, const std::optional<std::string>& message) noexcept {
  try {
    // Built before the file is opened, so a failed allocation here leaves no half record in the
    // file, just the banner that the catch block writes to standard error.
    const std::string description = fault_description(site, message) + "\n";
    if (auto file = platform::open_private_append(panic_dump_path())) {
      (void)file->write(kBanner);
      (void)file->write(description);
    }
    platform::write_stderr(kBanner);
    platform::write_stderr(description);
  } catch (...) {
    platform::write_stderr(kBanner);
  }
}

void install_panic_handler() { std::set_terminate(on_terminate); }

void fatal_fault(const std::string& message, const std::source_location& where) {
  write_panic_dump(FaultSite::from(where), message);
  std::_Exit(kFaultExitCode);
}

void record_exception(const std::source_location& where) noexcept {
  write_panic_dump(FaultSite::from(where), message_of(std::current_exception()));
}

}  // namespace kivo::app
