#include "storage/service_token.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "platform/files.hpp"
#include "platform/random.hpp"
#include "storage/data_dirs.hpp"
#include "storage/record_store.hpp"
#include "text/hex.hpp"
#include "text/unicode_text.hpp"

namespace kivo::storage {
namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kTokenChars = 2 * kTokenBytes;

std::mutex g_mutex;
std::optional<std::string> g_token;

// Keeps the first value put in, as a once-filled cell does; returns what the cell holds.
std::string fill_cell(std::string token) {
  std::lock_guard lock(g_mutex);
  if (!g_token) g_token = std::move(token);
  return *g_token;
}

std::optional<std::string> cached() {
  std::lock_guard lock(g_mutex);
  return g_token;
}

}  // namespace

std::filesystem::path sidecar_token_path() { return data_dir() / ".sidecar_token"; }

Status create_sidecar_token() {
  if (cached()) return {};
  std::array<std::uint8_t, kTokenBytes> raw{};
  if (auto drawn = platform::random_bytes(raw); !drawn) {
    return fail(fmt::format("sidecar token: write failed: cannot draw random bytes: {}", drawn.error().text()));
  }
  std::string token = text::to_hex_lower(raw);
  OPENSSL_cleanse(raw.data(), raw.size());

  const auto path = sidecar_token_path();
  if (auto made = platform::make_directories(path.parent_path()); !made) {
    return fail(fmt::format("sidecar token: mkdir failed: {}", made.error().text()));
  }
  // Replaced whole rather than truncated in place: a service starting meanwhile never reads a
  // half-written token, a failed write keeps the old file, a link planted at the path is
  // replaced rather than written through, and the new file is 0600 whatever the old one was.
  if (auto written = atomic_write(path, token); !written) {
    return fail(fmt::format("sidecar token: write failed: {}", written.error()));
  }
  fill_cell(std::move(token));
  return {};
}

Result<std::string> sidecar_token() {
  if (auto token = cached()) return *token;
  const auto path = sidecar_token_path();
  auto content = platform::read_file(path);
  if (!content) return fail(fmt::format("sidecar token: read failed at {}: {}", path.string(), content.error().text()));
  if (!text::is_valid_utf8(*content)) {
    return fail(fmt::format("sidecar token: read failed at {}: stream did not contain valid UTF-8", path.string()));
  }
  const std::string_view trimmed = text::trim_white_space(*content);
  if (trimmed.size() != kTokenChars) {
    return fail(fmt::format("sidecar token: malformed (expected {} hex chars, got {})", kTokenChars, trimmed.size()));
  }
  return fill_cell(std::string(trimmed));
}

ScopedTokenCell::ScopedTokenCell() {
  std::lock_guard lock(g_mutex);
  previous_ = std::exchange(g_token, std::nullopt);
}

ScopedTokenCell::~ScopedTokenCell() {
  std::lock_guard lock(g_mutex);
  g_token = std::move(previous_);
}

}  // namespace kivo::storage
