// Qt objects behind webview.hpp; only webview_qt.cpp includes this.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>

#include "platform/webview/page_generation.hpp"
#include "platform/webview/webview.hpp"

namespace kivo::platform::webview::detail {

// The overload that takes a string parses its text and ends here, so the origin rule has a single
// definition.
bool is_app_origin(const QUrl& url, const ShellConfig& config);

// The object the page reaches as channel.objects.kivoBridge. Each document attaches once
// and gets its page generation; its calls carry it, and their replies carry it back.
class Bridge : public QObject {
  Q_OBJECT
 public:
  // The bridge becomes a child of the page and is deleted with it.
  Bridge(const ShellConfig& config, QWebEnginePage* page, QWidget* window);

  // Q_INVOKABLE lets the page call this through the channel; it returns 0 when the document is not
  // of the application's origin.
  Q_INVOKABLE qint64 attach();
  Q_INVOKABLE void invoke(qint64 generation, int id, const QString& name, const QString& payload, bool bytes);

 signals:
  // Sent to the page through the channel; json holds the result or, when ok is false, the error,
  // and id is the one given to invoke().
  void reply(qint64 generation, int id, bool ok, const QString& json);
  void event(const QString& name, const QString& payload);

 private:
  void run_shell_op(qint64 generation, int id, const std::string& op, const std::string& payload);
  Reply reply_for(qint64 generation, int id);

  // Held by reference, so the configuration must outlive the bridge.
  const ShellConfig& config_;
  QWebEnginePage* page_;
  QWidget* window_;
  PageGeneration pages_;
};

// Applies the shell's rules to what the document asks of the engine: navigation, new windows and
// device permissions. It also moves console messages to the log.
class Page : public QWebEnginePage {
  Q_OBJECT
 public:
  Page(const ShellConfig& config, QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;

 private:
  void on_permission(const QUrl& origin, Feature feature);
  const ShellConfig& config_;
};

// Answers GET requests for the application's own scheme from config_.serve and fails all others.
class SchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  SchemeHandler(const ShellConfig& config, QObject* parent) : QWebEngineUrlSchemeHandler(parent), config_(config) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const ShellConfig& config_;
};

}  // namespace kivo::platform::webview::detail
