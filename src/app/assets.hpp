// The embedded front end: every file of the front end's build folder compiled into the
// program (generated at build time from the folder), looked up by its path from the folder's
// root with forward slashes and a leading "/" (keys may hold spaces and non-ASCII text), and
// the way the window's requests for the application's own origin are answered from it.
// Read-only data in the program image; lookups decompress nothing and cache nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::app {

struct AssetEntry {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> entries);

  // Exact byte-for-byte match of the key.
  std::optional<std::string_view> lookup(std::string_view key) const;
  std::span<const AssetEntry> entries() const { return entries_; }  // sorted by key bytes

 private:
  std::vector<AssetEntry> entries_;
};

// The table built into this program.
const AssetTable& embedded_assets();

struct ServedAsset {
  std::string key;  // the entry that answered
  std::string content_type;
  std::string body;
  bool fell_back = false;  // answered with /index.html because nothing matched
};

// Answers a request path of the application's origin (as sent, percent-encoded): the
// decoded path is the key; else the key + ".html"; else /index.html (logged). An HTML answer
// carries the content security policy `csp` in a meta element at the start of its head.
// nullopt only when the table has no /index.html either.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path, std::string_view csp);

// By extension for html, js, css, json, svg and ico; else by the content's signature (PNG,
// JPEG, GIF, WebP, WOFF, WOFF2, WAV, Ogg, MP3, PDF); else application/octet-stream.
std::string content_type_for(std::string_view key, std::string_view body);

// The page with <meta http-equiv="Content-Security-Policy" content="..."> placed right after
// its <head> tag (or in front of everything when it has none).
std::string with_policy_meta(std::string_view html, std::string_view csp);

}  // namespace kivo::app
