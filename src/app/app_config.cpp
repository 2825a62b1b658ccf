#include "app/app_config.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace kivo::app {
namespace {

constexpr std::array<CspDirective, 13> kPolicy{{
    {"default-src", "'self'"},
    {"base-uri", "'self'"},
    {"form-action", "'self'"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"font-src", "'self' data:"},
    {"img-src", "'self' asset: http://asset.localhost data: blob:"},
    {"media-src", "'self' asset: http://asset.localhost data: blob:"},
    // The loopback listener also carries the model sockets (opened with ?session=), beside the hub.
    {"connect-src",
     "'self' ipc: http://ipc.localhost http://127.0.0.1:7778 ws://127.0.0.1:7778 ws://127.0.0.1:7779 data: blob:"},
    {"worker-src", "'self' blob:"},
    {"frame-src", "'self' blob:"},
    {"frame-ancestors", "'none'"},
    {"object-src", "'none'"},
}};

constexpr std::array<std::string_view, 8> kGrantedShellOps{
    "app|identifier", "app|name", "app|version", "window|inner_size", "window|print_html", "window|set_icon",
    "window|set_title", "window|title",
};

}  // namespace

std::span<const CspDirective> content_security_policy() { return kPolicy; }

std::span<const std::string_view> granted_shell_operations() { return kGrantedShellOps; }

std::string script_hash_source(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  unsigned char encoded[48];
  const int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

std::string AppContext::policy_for_page(std::string_view) const {
  // No page of the front end carries an inline script, so only the shell's own hashes are
  // added to script-src. The policy travels in the page itself (the engine's scheme handler
  // cannot set response headers), where frame-ancestors has no effect and only draws a
  // warning; it is left out there, and no page of another origin is ever loaded to frame us.
  std::string policy;
  for (const auto& directive : kPolicy) {
    if (directive.name == "frame-ancestors") continue;
    if (!policy.empty()) policy += "; ";
    policy += std::string(directive.name) + " " + std::string(directive.sources);
    if (directive.name == "script-src") {
      for (const auto& hash : global_script_hashes) policy += " " + hash;
    }
  }
  return policy;
}

AppContext generated_app_context(const AssetTable& assets, std::span<const std::string> shell_scripts) {
  AppContext context;
  context.assets = &assets;
  for (const auto& script : shell_scripts) context.global_script_hashes.push_back(script_hash_source(script));
  if (auto icon = assets.lookup("/Icon.ico")) context.default_icon.assign(icon->begin(), icon->end());
  return context;
}

}  // namespace kivo::app
