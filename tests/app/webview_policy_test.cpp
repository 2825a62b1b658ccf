// The window's safety decisions: which URLs count as the application's own origin, which
// top-level navigations are refused, which permission requests are granted, and which of the
// shell's own operations the page may call.
#include <gtest/gtest.h>

#include "app/app_config.hpp"
#include "platform/webview/webview.hpp"

namespace kivo::platform::webview {
namespace {

ShellConfig shell_config() {
  ShellConfig config;
  config.scheme = "kivo";
  config.host = "localhost";
  for (auto op : app::granted_shell_operations()) config.granted_shell_ops.emplace_back(op);
  return config;
}

TEST(WebviewPolicyTest, OnlyTheOwnOriginIsTheApplication) {
  const ShellConfig config = shell_config();
  struct Case {
    std::string url;
    bool own;
  };
  const Case cases[] = {
      {"kivo://localhost/index.html", true},
      {"kivo://localhost/patient?x=1#y", true},
      {"KIVO://LOCALHOST/", true},
      {"kivo://localhost:8080/", false},
      {"kivo://user@localhost/", false},
      {"kivo://localhost.evil/", false},
      {"kivo://evil/", false},
      {"http://localhost/", false},
      {"https://localhost/", false},
      {"http://127.0.0.1:7778/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<p>x</p>", false},
      {"blob:kivo://localhost/1234", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_origin(c.url, config), c.own) << c.url;
    EXPECT_EQ(allows_navigation(c.url, true, config), c.own) << "top level: " << c.url;
    EXPECT_TRUE(allows_navigation(c.url, false, config)) << "a frame is the page policy's business: " << c.url;
  }
}

TEST(WebviewPolicyTest, MicrophoneAndCameraForTheOwnOriginOnly) {
  const ShellConfig config = shell_config();
  for (Permission p : {Permission::microphone, Permission::camera, Permission::microphone_and_camera}) {
    EXPECT_TRUE(grants_permission(p, "kivo://localhost", config));
    EXPECT_FALSE(grants_permission(p, "https://example.org", config));
    EXPECT_FALSE(grants_permission(p, "http://localhost", config));
  }
  for (Permission p : {Permission::screen, Permission::notifications, Permission::location, Permission::mouse_lock}) {
    EXPECT_FALSE(grants_permission(p, "kivo://localhost", config));
  }
}

TEST(WebviewPolicyTest, ShellOperationsOutsideTheGrantsAreRefused) {
  const ShellConfig config = shell_config();
  for (const char* name : {"plugin:window|set_title", "plugin:window|set_icon", "plugin:app|version"}) {
    EXPECT_TRUE(allows_shell_op(name, config)) << name;
  }
  for (const char* name : {"plugin:window|close", "plugin:window|set_size", "plugin:webview|create_webview_window",
                           "plugin:log|log", "plugin:window|set_title ", "window|set_title", "plugin:"}) {
    EXPECT_FALSE(allows_shell_op(name, config)) << name;
  }
}

}  // namespace
}  // namespace kivo::platform::webview
