// The desktop webview shell: one native window showing pages of the application's own origin,
// a command bridge from the page to the program, and named events from the program to the
// page. Linux build on Qt WebEngine; nothing Qt shows through this header.
//
// The application's origin is <scheme>://<host>, served by `serve`. Only pages of that origin
// get answers from the bridge; a top-level navigation to any other origin is refused, and so
// is every request to open another window. Microphone and camera requests of the application's
// own origin are granted, every other permission request is refused. Downloads: only of
// addresses the own pages made themselves (downloads.hpp).
//
// In the page (main frame only, before its own scripts run) the shell places
// `window.__KIVO__`:
//   invoke(name, args) -> Promise   args: a plain object, or an ArrayBuffer / typed array for a
//                                    raw-bytes payload; resolves with the reply value or
//                                    rejects with the rejection value.
//   listen(event, callback) -> Promise<unlisten function>   callback({event, payload})
//   identity: {app: "<product name>", version}
// Names beginning "plugin:" are the shell's own operations ("plugin:window|set_title" ...);
// only those listed in `granted_shell_ops` run, every other one is refused.
// "plugin:window|print_html" {html} prints a standalone document from an offscreen page of
// its own (print_html.hpp): resolves true when printed, false when the dialog was cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform::webview {

struct Response {
  std::string content_type;
  std::string body;
};

// One invocation from the page, delivered on the window's thread.
struct Call {
  std::string name;
  bool bytes_payload = false;  // true: `payload` holds raw bytes; false: the JSON text the page sent
  std::string payload;
};

// Sends the one reply of a call: ok with the JSON text of the value, or not ok with the JSON
// text of the rejection value. Any thread; later calls after the first are ignored. A reply
// whose page has been reloaded or left meanwhile is dropped (page_generation.hpp).
using Reply = std::function<void(bool ok, std::string json)>;

struct WindowSettings {
  std::string label = "main";
  std::string title;
  double width = 800;
  double height = 600;
  std::vector<std::uint8_t> icon;  // encoded image (PNG, ICO); empty: the platform's default
};

struct ShellConfig {
  std::string app_identifier;  // the per-user browser profile is kept under this name
  std::string product_name;
  std::string version;
  std::string scheme = "kivo";
  std::string host = "localhost";
  std::string start_path = "/index.html";
  WindowSettings window;
  std::vector<std::string> granted_shell_ops;  // e.g. "window|set_title"
  // Answers a request of the application's origin; the argument is the URL path as sent
  // (still percent-encoded). nullopt gives 404. Runs on the window's thread.
  std::function<std::optional<Response>(const std::string& path)> serve;
  // Takes every call whose name does not begin "plugin:"; must eventually call `reply` once.
  std::function<void(Call call, Reply reply)> on_command;
  // Runs once after the window "main" was opened.
  std::function<void()> setup_hook;
  // Runs once, on the window's thread, after the event loop ended (window closed or quit()).
  std::function<void()> on_exit;
};

// Builds the shell, opens the window and runs its event loop on the calling thread (the main
// thread, once per process). Returns 0 after on_exit has run, or an error text on standard
// error and a non-zero code when the shell could not be built.
int run(const ShellConfig& config, int argc, char** argv);

// Delivers the event to the page's listeners. Any thread; dropped when no window runs.
void emit_event(const std::string& name, const std::string& payload_json);

// Ends the event loop as closing the window does. Any thread; no effect when none runs.
void quit();

}  // namespace kivo::platform::webview

namespace kivo::platform::webview {

// The scripts the shell runs in every page before the page's own, in order, as injected.
// The page's content security policy may list their hashes.
std::vector<std::string> page_scripts(const ShellConfig& config);

}  // namespace kivo::platform::webview

namespace kivo::platform::webview {

// The shell's safety decisions, as the window applies them.
// A URL of the application's own origin: <scheme>://<host> with no port and no user part.
bool is_app_origin(const std::string& url, const ShellConfig& config);
// Subframes load as the page's policy allows; the top-level page only from the own origin.
bool allows_navigation(const std::string& url, bool main_frame, const ShellConfig& config);
enum class Permission { microphone, camera, microphone_and_camera, screen, notifications, location, mouse_lock };
// Microphone and camera for the own origin; nothing else, and nothing for another origin.
bool grants_permission(Permission permission, const std::string& origin, const ShellConfig& config);
// "plugin:<op>" is run only when <op> is in config.granted_shell_ops.
bool allows_shell_op(const std::string& name, const ShellConfig& config);

}  // namespace kivo::platform::webview
