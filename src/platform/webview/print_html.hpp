// Printing a standalone HTML document from the window. The window's engine prints whole pages
// only, never one frame, so the document is laid out on an offscreen page of its own: scripts
// off, no request leaves it (only data: addresses load), no access to the application's scheme.
// Only webview_qt.cpp includes this; window's thread only.
#pragma once

#include <QString>
#include <functional>
#include <string>

class QWidget;

namespace kivo::platform::webview::detail {

// Tests read what would be printed: with KIVO_PRINT_TO_PDF naming a file, the document is
// written there as PDF and no dialog opens.
inline constexpr const char* kPrintToPdfVariable = "KIVO_PRINT_TO_PDF";

// Opens the system print dialog over `window` for `html`. `done` runs once on the window's
// thread: ok with the JSON text "true" (printed) or "false" (dialog cancelled), or not ok with
// the JSON text of an error string.
void print_html(const QString& html, QWidget* window, std::function<void(bool ok, std::string json)> done);

}  // namespace kivo::platform::webview::detail
