// The desktop application's fixed configuration: the window "main", the content security
// policy of every page it loads, the shell operations the page may call, and the embedded
// front end. Built once at start (generated_app_context), immutable afterwards; nothing in it
// is read from a file or can be changed by the user.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"

namespace kivo::app {

struct WindowConfig {
  std::string label = "main";
  std::string title = "KIVO Fieldkit";
  double width = 1280;
  double height = 800;
  std::string start_path = "/index.html";
};

struct CspDirective {
  std::string_view name;
  std::string_view sources;
};

// The thirteen directives, in the order they are written.
std::span<const CspDirective> content_security_policy();

// The shell operations the window "main" may call; every other one is refused.
std::span<const std::string_view> granted_shell_operations();

struct AppContext {
  WindowConfig window;
  const AssetTable* assets = nullptr;
  // "'sha256-<base64>'" of each script the shell runs in every page.
  std::vector<std::string> global_script_hashes;
  std::vector<std::uint8_t> default_icon;  // the front end's /Icon.ico, when it has one

  // The policy text for a page: every directive that takes effect inside a page (all but
  // frame-ancestors), script-src extended with the global hashes.
  std::string policy_for_page(std::string_view page_key) const;
};

// `shell_scripts`: the scripts the webview shell injects into every page, as it injects them.
AppContext generated_app_context(const AssetTable& assets, std::span<const std::string> shell_scripts);

// "'sha256-" + Base64 of the SHA-256 of the text + "'"
std::string script_hash_source(std::string_view script);

}  // namespace kivo::app
