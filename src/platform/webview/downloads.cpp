/*
 * Decides whether a page may save a download, which folder it goes to and what the file is called.
 * The three functions share no state, and name clashes are judged by the caller's callback alone.
 */
#include "platform/webview/downloads.hpp"

#include "platform/env.hpp"

namespace kivo::platform::webview {

bool allows_download(const std::string& url, const std::string& page_url, const ShellConfig& config) {
  if (!is_app_origin(page_url, config)) return false;
  // Schemes are compared without case, as the engine hands them over as typed.
  auto starts = [&url](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      const char c = url[i];
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != prefix[i]) return false;
    }
    return true;
  };
  if (starts("data:")) return true;
  return starts("blob:") && is_app_origin(url.substr(5), config);
}

std::filesystem::path download_folder() {
  if (auto xdg = env_text("XDG_DOWNLOAD_DIR"); xdg && !xdg->empty()) return std::filesystem::path(*xdg);
  if (auto home = env_text("HOME"); home && !home->empty()) return std::filesystem::path(*home) / "Downloads";
  return {};
}

std::string unique_download_name(std::string_view suggested, const std::function<bool(const std::string&)>& taken) {
  const auto slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested) {
    // Without the cast, bytes of UTF-8 characters would be negative where char is signed and be
    // dropped as control characters.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name.push_back(c);
  }
  // Tested after the filtering, because "a/.." becomes ".." only then.
  if (name.empty() || name == "." || name == "..") name = "download";
  if (!taken(name)) return name;
  const auto dot = name.rfind('.');
  // ".bashrc" has no extension and becomes ".bashrc (1)", while "a.tar.gz" becomes "a.tar (1).gz".
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  for (int n = 1;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace kivo::platform::webview
