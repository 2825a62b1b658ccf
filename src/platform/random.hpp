// Cryptographically secure random bytes from the operating system (getrandom).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

// Fills `out` completely or fails; never returns partly filled output as success.
Result<void, OsError> random_bytes(std::span<std::uint8_t> out);

// A random version-4 UUID in lower-case hyphenated form (36 characters).
Result<std::string, OsError> random_uuid_v4();

}  // namespace kivo::platform
