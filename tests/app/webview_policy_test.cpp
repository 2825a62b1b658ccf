// The window's safety decisions: which URLs count as the application's own origin, which
// top-level navigations are refused, which permission requests are granted, and which of the
// shell's own operations the page may call; and which page a late reply may still answer.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "app/app_config.hpp"
#include "platform/log.hpp"
#include "support/test_support.hpp"
#include "platform/webview/downloads.hpp"
#include "platform/webview/page_generation.hpp"
#include "platform/webview/webview.hpp"
#include "platform/webview/window_fit.hpp"

namespace kivo::platform::webview {
namespace {

// The URL tables below rest on this scheme and host. The grants are copied from
// app::granted_shell_operations() and not listed here, so a name that the shell operation test
// expects and that list lacks makes the test fail.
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
  // Scheme and host match whatever their case, and path, query and fragment play no part. A port,
  // a user name or a host that merely begins with localhost makes the URL foreign, and so does the
  // blob: prefix, although the address inside it is the application's own.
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
  for (const char* name : {"plugin:window|set_title", "plugin:window|set_icon", "plugin:window|print_html", "plugin:app|version"}) {
    EXPECT_TRUE(allows_shell_op(name, config)) << name;
  }
  // Names are compared whole. A trailing space or a missing plugin: prefix turns the granted
  // set_title into a refused name, so nothing may be trimmed or completed before the lookup.
  for (const char* name : {"plugin:window|close", "plugin:window|set_size", "plugin:webview|create_webview_window",
                           "plugin:log|log", "plugin:window|set_title ", "window|set_title", "plugin:"}) {
    EXPECT_FALSE(allows_shell_op(name, config)) << name;
  }
}

// Page 1 makes calls 1 and 2; call 1 is slow. The window reloads and page 2 makes its own
// call 1. The late answer to page 1's call 1 must not answer page 2's call 1.
TEST(PageGenerationTest, ReplyIsDeliveredOnlyWhileItsPageIsTheOneShown) {
  PageGeneration pages;
  log::Capture capture;
  EXPECT_EQ(pages.current(), 0);
  EXPECT_FALSE(pages.admits(0, 1)) << "no page has attached yet";
  const std::int64_t first = pages.next_page();
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(pages.admits(first, 2));  // call 2 of page 1, answered at once
  const std::int64_t second = pages.next_page();
  EXPECT_EQ(second, 2);
  EXPECT_EQ(pages.current(), 2);
  EXPECT_FALSE(pages.admits(first, 1)) << "the late answer of page 1";
  EXPECT_TRUE(pages.admits(second, 1));
  // A number ahead of the shown page is refused like one behind it, so admission is a test for
  // equality and not for order.
  EXPECT_FALSE(pages.admits(3, 1)) << "a generation no page has had";
  EXPECT_FALSE(pages.admits(0, 4)) << "a page that never attached";
  std::vector<std::string> debug;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.level, log::Level::debug);
    EXPECT_EQ(line.target, "app_lib::webview");
    debug.push_back(line.message);
  }
  // Six replies were tried: the four refused ones left a line each, the two admitted ones none.
  // The wording depends on the page shown at that moment, which is why page 0 gets two different
  // messages, one before any page attached and one after page 2 came up.
  EXPECT_EQ(debug, (std::vector<std::string>{
                       "[webview] reply to call 1 of page 0 dropped: no page is attached",
                       "[webview] reply to call 1 of page 1 dropped: the window shows page 2 now",
                       "[webview] reply to call 1 of page 3 dropped: the window shows page 2 now",
                       "[webview] reply to call 4 of page 0 dropped: the window shows page 2 now",
                   }));
}

TEST(WebviewPolicyTest, DownloadsOnlyOfWhatTheOwnPagesMade) {
  const ShellConfig config = shell_config();
  struct Case {
    std::string url;
    std::string page;
    bool accepted;
  };
  const Case cases[] = {
      {"blob:kivo://localhost/6f1c-42", "kivo://localhost/index.html", true},
      {"BLOB:kivo://localhost/6f1c-42", "kivo://localhost/", true},
      {"data:text/csv;base64,YSxi", "kivo://localhost/index.html", true},
      {"DATA:text/plain,x", "kivo://localhost/index.html", true},
      {"blob:https://evil.example/6f1c", "kivo://localhost/index.html", false},
      {"blob:kivo://localhost/6f1c", "https://evil.example/", false},
      {"data:text/plain,x", "https://evil.example/", false},
      {"data:text/plain,x", "", false},
      {"kivo://localhost/api/patients/P1/attachments/a.pdf", "kivo://localhost/index.html", false},
      {"http://127.0.0.1:7778/api/patients/P1/attachments/a.pdf", "kivo://localhost/index.html", false},
      {"https://evil.example/payload.exe", "kivo://localhost/index.html", false},
      {"file:///etc/passwd", "kivo://localhost/index.html", false},
      {"blob:", "kivo://localhost/index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allows_download(c.url, c.page, config), c.accepted) << c.url << " from " << c.page;
}

TEST(WebviewPolicyTest, DownloadFolderFromTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string folder;
  };
  const Case cases[] = {
      {"/data/dl", "/home/ana", "/data/dl"},
      {"", "/home/ana", "/home/ana/Downloads"},
      {std::nullopt, "/home/ana", "/home/ana/Downloads"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    kivo::testing::ScopedEnv env({{"XDG_DOWNLOAD_DIR", c.xdg}, {"HOME", c.home}});
    EXPECT_EQ(download_folder().string(), c.folder) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST(WebviewPolicyTest, DownloadNamesAreUniqueAndStayInTheFolder) {
  const std::set<std::string> present = {"scan.PDF", "scan (1).PDF", "notes", ".env", "download", "a.b.txt"};
  const auto taken = [&present](const std::string& name) { return present.contains(name); };
  struct Case {
    std::string suggested;
    std::string saved;
  };
  // The number goes before the last extension and counts up to the first free name: scan.PDF and
  // scan (1).PDF are taken, so scan (2).PDF is saved. The leading dot of .env starts no extension,
  // hence .env (1). Folders are cut off at either kind of slash, and control characters are
  // removed. Where no name is left, as with dir/ or .., it becomes download, which is taken here
  // and so gets a number too.
  const Case cases[] = {
      {"new.png", "new.png"},
      {"scan.PDF", "scan (2).PDF"},
      {"notes", "notes (1)"},
      {".env", ".env (1)"},
      {"a.b.txt", "a.b (1).txt"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\evil.bat", "evil.bat"},
      {"dir/", "download (1)"},
      {"..", "download (1)"},
      {"bad\nname\x01.txt", "badname.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_download_name(c.suggested, taken), c.saved) << c.suggested;
}

TEST(WebviewPolicyTest, TheWindowFitsTheScreenItOpensOn) {
  struct Case {
    WindowSize available;
    WindowSize expected;
  };
  // The results fit a margin of 16 in width and 48 in height taken off the available size, then a
  // cap at 1280 x 800 and a floor of 640 x 480. For 1366 x 728 that is 1350 x 680, cut to 1280 x
  // 680; for 600 x 400 it is 584 x 352, raised to 640 x 480.
  const Case cases[] = {
      {{1920, 1040}, {1280, 800}},  // a large work area keeps the laid-out size
      {{1366, 728}, {1280, 680}},   // a 1366 x 768 laptop less its panel: the frame stays on screen
      {{1366, 768}, {1280, 720}},
      {{1280, 800}, {1264, 752}},   // exactly the window's size is too small once the frame counts
      {{1024, 600}, {1008, 552}},
      {{600, 400}, {640, 480}},     // below the least usable size
      {{0, 0}, {1280, 800}},        // no screen known: the configured size
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_window({1280, 800}, c.available), c.expected) << c.available.width << "x" << c.available.height;
  }
}

}  // namespace
}  // namespace kivo::platform::webview
