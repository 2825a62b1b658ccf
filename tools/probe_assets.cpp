// kivo-probe assets: the embedded front end as this program holds it, one line per file,
// "<sha256 hex> <size in bytes> <key>", in key order; so a test can hold the table against the
// folders it was built from.
#include <openssl/sha.h>

#include <string>

#include <fmt/format.h>

#include "app/assets.hpp"
#include "probe.hpp"

namespace kivo::probe {

int run_assets(Args args) {
  if (!args.empty()) return print_error("usage: kivo-probe assets");
  std::string out;
  for (const app::AssetEntry& entry : app::embedded_assets().entries()) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(entry.data, entry.size, digest);
    for (unsigned char byte : digest) fmt::format_to(std::back_inserter(out), "{:02x}", byte);
    fmt::format_to(std::back_inserter(out), " {} {}\n", entry.size, entry.key);
  }
  return print_ok(out);
}

}  // namespace kivo::probe
