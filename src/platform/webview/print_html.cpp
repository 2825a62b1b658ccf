/*
 * Lays out HTML text in a hidden web view and sends it to a PDF file or to a printer chosen in a
 * dialog. The work is a chain of signal handlers: once loading finishes, either the PDF is written
 * or the dialog's result starts the printing. The handlers that end the chain share one closure,
 * which reports the result and schedules the view's deletion. The view is the context of each
 * connection, so its deletion cuts them off.
 */
#include "platform/webview/print_html.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPrintDialog>
#include <QPrinter>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <memory>

#include "platform/env.hpp"
#include "platform/log.hpp"

namespace kivo::platform::webview::detail {
namespace {

constexpr std::string_view kLog = "app_lib::webview";

// The printed document is data: whatever it names is not fetched.
class DataOnly : public QWebEngineUrlRequestInterceptor {
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    // data: must pass, as setHtml delivers the document itself through such an address.
    if (info.requestUrl().scheme() != QLatin1String("data")) info.block(true);
  }
};

// The string is wrapped in an array because QJsonDocument takes only arrays and objects at the top
// level; cutting the first and last byte turns ["x"] into "x".
std::string error_json(const QString& text) {
  const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2).toStdString();
}

// setHtml refuses documents above 2 MB (they travel as a data: address).
constexpr qsizetype kMaxDocumentBytes = 2 * 1024 * 1024 - 64;

}  // namespace

void print_html(const QString& html, QWidget* window, std::function<void(bool ok, std::string json)> done) {
  if (html.toUtf8().size() > kMaxDocumentBytes) {
    done(false, error_json(QStringLiteral("print_html: the document is larger than 2 MB")));
    return;
  }
  // One profile per print, off the record, with its own parentless view: deleting the view
  // after the print ends releases the page and the profile with it.
  auto* view = new QWebEngineView();
  // A profile constructed without a storage name is the off-the-record kind.
  auto* profile = new QWebEngineProfile(view);
  profile->setUrlRequestInterceptor(new DataOnly(profile));
  profile->setHttpCacheType(QWebEngineProfile::NoCache);
  auto* page = new QWebEnginePage(profile, view);
  QWebEngineSettings* settings = page->settings();
  settings->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  settings->setAttribute(QWebEngineSettings::AutoLoadImages, true);
  view->setPage(page);
  view->setAttribute(Qt::WA_DontShowOnScreen);
  view->resize(800, 1100);

  // Shared, because each handler holds its own copy of the closure and all copies must see whether
  // the callback was used.
  auto finish = std::make_shared<std::function<void(bool, std::string)>>(std::move(done));
  auto end = [view, finish](bool ok, std::string json) {
    // The callback is moved out and the slot cleared before the call, so a second end reports
    // nothing.
    if (*finish) {
      auto call = std::move(*finish);
      *finish = nullptr;
      call(ok, std::move(json));
    }
    // Deferred, because this runs inside signals of the view, its page or the dialog, and the
    // sender must survive its own emission.
    view->deleteLater();
  };

  QObject::connect(page, &QWebEnginePage::loadFinished, view, [view, page, window, end](bool loaded) {
    if (!loaded) return end(false, error_json(QStringLiteral("print_html: the document could not be laid out")));
    const EnvVar target = read_env(kPrintToPdfVariable);
    if (target.present && !target.value.empty()) {
      QObject::connect(page, &QWebEnginePage::pdfPrintingFinished, view, [end](const QString& path, bool written) {
        if (!written) return end(false, error_json(QStringLiteral("print_html: could not write ") + path));
        end(true, "true");
      });
      page->printToPdf(QString::fromStdString(target.value));
      return;
    }
    // print works asynchronously, so the handlers' captures keep the printer alive until
    // printFinished.
    auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
    auto* dialog = new QPrintDialog(printer.get(), window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QDialog::finished, view, [view, printer, end](int result) {
      if (result != QDialog::Accepted) return end(true, "false");
      QObject::connect(view, &QWebEngineView::printFinished, view, [printer, end](bool printed) {
        if (!printed) return end(false, error_json(QStringLiteral("print_html: the printer refused the document")));
        end(true, "true");
      });
      view->print(printer.get());
    });
    // open returns at once, where exec would run a nested event loop.
    dialog->open();
  });
  log::debug(kLog, "[webview] laying out a document of {} bytes to print", html.size());
  // Comes last, when the interceptor, settings and handler are in place. The about:blank base
  // gives relative links no application origin to resolve against.
  page->setHtml(html, QUrl(QStringLiteral("about:blank")));
}

}  // namespace kivo::platform::webview::detail
