/*
 * Answers the window's requests from a table of embedded files. A request path is decoded and
 * looked up by binary search, with a second and a third key tried when the first misses; the key
 * that answered and the first bytes of the body then decide the content type, and an HTML body
 * gets the policy inserted. The table holds views of the embedded bytes, while a served body is a
 * string of its own.
 */
#include "app/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/log.hpp"
#include "records/query_string.hpp"

namespace kivo::app {
namespace {

std::string_view extension_of(std::string_view key) {
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has its dot at 3 and its slash
  // at 5, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return key.substr(dot + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string html_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      // One pass over the input, so the "&" of an entity just written is not escaped again. Single
      // quotes stay as they are, because the attribute is put in double quotes.
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

AssetTable::AssetTable(std::span<const AssetEntry> entries) : entries_(entries.begin(), entries.end()) {
  // lookup's binary search depends on this order; both compare the keys with the same "<".
  std::sort(entries_.begin(), entries_.end(), [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; });
}

std::optional<std::string_view> AssetTable::lookup(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
  if (it == entries_.end() || it->key != key) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(it->data), it->size);
}

std::string content_type_for(std::string_view key, std::string_view body) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kByExtension{{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"},
  }};
  const std::string ext = lower(extension_of(key));
  for (const auto& [name, type] : kByExtension) {
    if (ext == name) return std::string(type);
  }
  auto starts = [&](std::string_view magic, std::size_t at = 0) { return body.substr(at, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  if (starts("RIFF") && starts("WAVE", 8)) return "audio/wav";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  if (starts("OggS")) return "audio/ogg";
  if (starts("ID3")) return "audio/mpeg";
  if (starts("%PDF-")) return "application/pdf";
  return "application/octet-stream";
}

std::string with_policy_meta(std::string_view html, std::string_view csp) {
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + html_attribute(csp) + "\">";
  const std::string folded = lower(html);
  std::size_t at = 0;
  for (std::size_t pos = folded.find("<head"); pos != std::string::npos; pos = folded.find("<head", pos + 1)) {
    // The character after "<head" tells the tag from a longer name: in "<header>" it is "e", and
    // the search goes on.
    const char next = pos + 5 < folded.size() ? folded[pos + 5] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') {
      const auto close = folded.find('>', pos);
      if (close != std::string::npos) at = close + 1;
      break;
    }
  }
  std::string out;
  out.reserve(html.size() + meta.size());
  out.append(html.substr(0, at));
  out += meta;
  out.append(html.substr(at));
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path, std::string_view csp) {
  ServedAsset served;
  served.key = records::percent_decode(request_path);
  auto body = table.lookup(served.key);
  if (!body) {
    body = table.lookup(served.key + ".html");
    if (body) served.key += ".html";
  }
  if (!body) {
    body = table.lookup("/index.html");
    if (!body) return std::nullopt;
    log::debug("app_lib::assets", "[KIVO] {} is not in the embedded front end; serving /index.html", served.key);
    // Changed after the log line, which names the missed key, and before the type is chosen: a
    // missing "/x.css" is thus served as text/html with the policy.
    served.key = "/index.html";
    served.fell_back = true;
  }
  served.content_type = content_type_for(served.key, *body);
  served.body = served.content_type == "text/html" ? with_policy_meta(*body, csp) : std::string(*body);
  return served;
}

}  // namespace kivo::app
