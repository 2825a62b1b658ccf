// What the desktop window does with a download a page starts. The window had none: a page
// of the application's own origin may save what it made itself (a blob: or data: address,
// such as an attachment's object URL); every other download is refused.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/webview/webview.hpp"

namespace kivo::platform::webview {

// True when `page_url` is of the application's own origin and `url` is a data: address or a
// blob: address of that origin.
bool allows_download(const std::string& url, const std::string& page_url, const ShellConfig& config);

// $XDG_DOWNLOAD_DIR when set and not empty, else $HOME/Downloads; empty when neither is known.
std::filesystem::path download_folder();

// The suggested name reduced to its last path part without control characters ("download"
// when nothing is left), then the first of "<name>", "<stem> (1)<ext>", "<stem> (2)<ext>", ...
// that `taken` does not report. The extension is what follows the last dot of a name that
// does not begin with it.
std::string unique_download_name(std::string_view suggested, const std::function<bool(const std::string&)>& taken);

}  // namespace kivo::platform::webview
