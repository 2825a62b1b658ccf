/*
 * Fills a buffer from getrandom in a loop, and formats sixteen such bytes as UUID text; a failed
 * read passes through to the caller unchanged.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fault.hpp"

namespace kivo::platform {

Result<void, OsError> random_bytes(std::span<std::uint8_t> out) {
  if (int e = injected_fault(Op::random)) return tl::unexpected(OsError{e});
  size_t done = 0;
  while (done < out.size()) {
    // One call may return fewer bytes than asked for, so each round asks only for the rest,
    // starting at `done`.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_os_error());
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string, OsError> random_uuid_v4() {
  std::uint8_t b[16];
  if (auto r = random_bytes(b); !r) return tl::unexpected(r.error());
  // 0xAB becomes 0x4B here, and 0xFF in b[8] becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace kivo::platform
