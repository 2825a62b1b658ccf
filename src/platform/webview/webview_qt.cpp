// Qt WebEngine build of the desktop webview shell (webview.hpp).
#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaObject>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>
#include <QWheelEvent>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/webview/downloads.hpp"
#include "platform/webview/print_html.hpp"
#include "platform/webview/webview.hpp"
#include "platform/webview/window_fit.hpp"
#include "webview_qt_objects.hpp"

namespace kivo::platform::webview {
namespace detail {
namespace {

constexpr std::string_view kLog = "app_lib::webview";

// The bridge of the running window; set and cleared on the window's thread, read under the
// lock by any thread that posts to it.
std::mutex g_mutex;
Bridge* g_bridge = nullptr;
// A quit asked for before the window exists (a signal early in start-up) is kept, so the
// window closes as soon as it is up instead of the request being lost.
bool g_quit_requested = false;

// The call is queued on the window's thread and never run here, so fn runs without g_mutex held
// and may itself post again. Without a window, fn is dropped silently.
void post_to_window(std::function<void(Bridge&)> fn) {
  // Held through invokeMethod, so run() cannot clear the pointer and go on to delete the bridge
  // while another thread is still using it.
  std::lock_guard lock(g_mutex);
  if (!g_bridge) return;
  QMetaObject::invokeMethod(
      g_bridge,
      [fn = std::move(fn)] {
        // Checked again on delivery, because run() may have cleared the pointer after the call was
        // queued.
        if (g_bridge) fn(*g_bridge);
      },
      Qt::QueuedConnection);
}

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }

// JSON text of one string value.
std::string json_string(const QString& text) {
  // A JSON document needs an array or object at the top, so the string is wrapped in an array and
  // the two brackets are cut off again: a"b gives ["a\"b"], then "a\"b".
  QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2).toStdString();
}

std::string json_text(const QJsonValue& value) {
  if (value.isString()) return json_string(value.toString());
  QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2).toStdString();
}

Permission permission_of(QWebEnginePage::Feature feature) {
  switch (feature) {
    case QWebEnginePage::MediaAudioCapture: return Permission::microphone;
    case QWebEnginePage::MediaVideoCapture: return Permission::camera;
    case QWebEnginePage::MediaAudioVideoCapture: return Permission::microphone_and_camera;
    case QWebEnginePage::DesktopVideoCapture:
    case QWebEnginePage::DesktopAudioVideoCapture: return Permission::screen;
    case QWebEnginePage::Notifications: return Permission::notifications;
    case QWebEnginePage::Geolocation: return Permission::location;
    case QWebEnginePage::MouseLock: return Permission::mouse_lock;
  }
  // A feature without a case above counts as screen capture, which grants_permission refuses for
  // every origin, so a kind the switch does not know is denied.
  return Permission::screen;
}

// Keeps the page at its own zoom: Ctrl+wheel and pinch gestures never reach the engine.
class ZoomBlocker : public QObject {
 public:
  using QObject::QObject;
  // Installed on the application, so it sees the events of every object on the window's thread;
  // returning true ends delivery before the engine's own widget gets the event.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Wheel &&
        (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier)) {
      return true;
    }
    if (event->type() == QEvent::NativeGesture) return true;
    return QObject::eventFilter(watched, event);
  }
};

QString read_resource(const QString& name) {
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

}  // namespace

bool is_app_origin(const QUrl& url, const ShellConfig& config) {
  return url.isValid() && url.scheme() == q(config.scheme) && url.host() == q(config.host) && url.port() == -1 &&
         url.userInfo().isEmpty();
}

Bridge::Bridge(const ShellConfig& config, QWebEnginePage* page, QWidget* window)
    : QObject(page), config_(config), page_(page), window_(window) {}

// The page is checked when the reply is delivered on the window's thread, not when it is
// sent: a reload can come between the two.
Reply Bridge::reply_for(qint64 generation, int id) {
  // Shared by all copies of the returned function, so only the first call through any of them is
  // sent, even when two threads answer at once.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [generation, id, done](bool ok, std::string json) {
    if (done->exchange(true)) return;
    post_to_window([generation, id, ok, json = std::move(json)](Bridge& bridge) {
      if (!bridge.pages_.admits(generation, id)) return;
      emit bridge.reply(generation, id, ok, q(json));
    });
  };
}

// Starts a new page generation for the document now loaded. When the origin is refused it returns
// 0 and leaves pages_ untouched, so replies for the current page still get through.
qint64 Bridge::attach() {
  if (!is_app_origin(page_->url(), config_)) {
    log::warn(kLog, "[webview] bridge attach from {} ignored: not the application's origin", s(page_->url().toString()));
    return 0;
  }
  const qint64 generation = pages_.next_page();
  log::debug(kLog, "[webview] page {} attached to the bridge", generation);
  return generation;
}

// The origin is tested on each call and not just in attach(), because the page may show another
// address by then. A refused call is only logged; no reply goes back.
void Bridge::invoke(qint64 generation, int id, const QString& name, const QString& payload, bool bytes) {
  if (!is_app_origin(page_->url(), config_)) {
    log::warn(kLog, "[webview] bridge call {} from {} ignored: not the application's origin", s(name),
              s(page_->url().toString()));
    return;
  }
  std::string command = s(name);
  // Names with this prefix are handled here on the window's thread; all others go to the
  // application's on_command.
  if (command.starts_with("plugin:")) {
    run_shell_op(generation, id, command, s(payload));
    return;
  }
  Call call{.name = std::move(command), .bytes_payload = bytes, .payload = {}};
  // Binary payloads cross the channel as base64 text and are decoded to raw bytes held in a
  // std::string; text payloads are passed on as UTF-8.
  call.payload = bytes ? QByteArray::fromBase64(payload.toLatin1()).toStdString() : s(payload);
  if (config_.on_command) {
    // The handler may keep the reply and call it later from another thread, since reply_for posts
    // the answer back to the window.
    config_.on_command(std::move(call), reply_for(generation, id));
  } else {
    reply_for(generation, id)(false, json_string(QStringLiteral("Command %1 not found").arg(name)));
  }
}

// Answers one shell operation. The grant list is tested before the operation is looked up, so an
// operation that is not granted gets "not allowed", and one that is granted but has no branch here
// falls through to "is not available".
void Bridge::run_shell_op(qint64 generation, int id, const std::string& name, const std::string& payload) {
  Reply reply = reply_for(generation, id);
  // 7 is the length of "plugin:", which invoke() has already found at the start, so
  // "plugin:window|title" gives "window|title".
  const std::string op = name.substr(7);
  if (!allows_shell_op(name, config_)) {
    reply(false, json_string(q(name + " not allowed for window " + config_.window.label)));
    return;
  }
  // A payload that is not a JSON object gives an empty one here, so the operations that need an
  // argument fail on their own type checks below.
  const QJsonObject args = QJsonDocument::fromJson(QByteArray::fromStdString(payload)).object();
  if (op == "app|name") return reply(true, json_string(q(config_.product_name)));
  if (op == "app|version") return reply(true, json_string(q(config_.version)));
  if (op == "app|identifier") return reply(true, json_string(q(config_.app_identifier)));
  if (op == "window|title") return reply(true, json_string(window_->windowTitle()));
  if (op == "window|inner_size") {
    return reply(true, json_text(QJsonObject{{"width", window_->width()}, {"height", window_->height()}}));
  }
  if (op == "window|set_title") {
    if (!args.value("title").isString()) return reply(false, json_string("set_title needs a text `title`"));
    window_->setWindowTitle(args.value("title").toString());
    return reply(true, "null");
  }
  if (op == "window|set_icon") {
    QByteArray image;
    const QJsonValue icon = args.value("icon");
    // The icon comes either as an array of byte values, where the cast keeps the low eight bits
    // (137 becomes 0x89), or as a path that is looked up through config_.serve like a page
    // resource.
    if (icon.isArray()) {
      for (const QJsonValue& byte : icon.toArray()) image.append(static_cast<char>(byte.toInt()));
    } else if (icon.isString() && config_.serve) {
      auto found = config_.serve(s(icon.toString()));
      if (found) image = QByteArray::fromStdString(found->body);
    }
    QPixmap pixmap;
    // An icon of another type, a path that is not found and data that Qt cannot decode all end in
    // this one error, and the old icon stays.
    if (image.isEmpty() || !pixmap.loadFromData(image)) return reply(false, json_string("set_icon: unreadable image"));
    window_->setWindowIcon(QIcon(pixmap));
    return reply(true, "null");
  }
  if (op == "window|print_html") {
    if (!args.value("html").isString()) return reply(false, json_string("print_html needs a text `html`"));
    // The reply is handed over with the window, so this function must not answer as well.
    return print_html(args.value("html").toString(), window_, reply);
  }
  reply(false, json_string(q(name + " is not available")));
}

Page::Page(const ShellConfig& config, QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent), config_(config) {
  connect(this, &QWebEnginePage::featurePermissionRequested, this, &Page::on_permission);
}

// The address is passed on fully encoded because is_app_origin parses it again in strict mode,
// where characters left unescaped could make it invalid.
bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (allows_navigation(s(url.toString(QUrl::FullyEncoded)), is_main_frame, config_)) return true;
  log::warn(kLog, "[webview] navigation to {} refused: not the application's origin", s(url.toString()));
  return false;
}

// Returning null gives the engine no page to load into, so window.open and links with a new target
// open nothing.
QWebEnginePage* Page::createWindow(WebWindowType) {
  log::warn(kLog, "[webview] request for another window refused");
  return nullptr;
}

void Page::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int,
                                    const QString&) {
  if (level == ErrorMessageLevel) {
    log::warn(kLog, "[webview] console: {}", s(message));
  } else {
    log::debug(kLog, "[webview] console: {}", s(message));
  }
}

// Settles each request at once from the configuration, without asking the user; both outcomes are
// reported to the engine, so no request is left pending.
void Page::on_permission(const QUrl& origin, Feature feature) {
  const bool grant = grants_permission(permission_of(feature), s(origin.toString(QUrl::FullyEncoded)), config_);
  setFeaturePermission(origin, feature, grant ? PermissionGrantedByUser : PermissionDeniedByUser);
  log::debug(kLog, "[webview] permission {} for {}: {}", static_cast<int>(feature), s(origin.toString()),
             grant ? "granted" : "refused");
}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!is_app_origin(url, config_)) return job->fail(QWebEngineUrlRequestJob::UrlInvalid);
  if (job->requestMethod() != "GET") return job->fail(QWebEngineUrlRequestJob::RequestDenied);
  std::optional<Response> response;
  // Only the path is passed, with its percent escapes kept and without the query, so serve sees
  // "/a%20b" for "/a%20b?x=1".
  if (config_.serve) response = config_.serve(s(url.path(QUrl::FullyEncoded)));
  if (!response) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
  // The engine reads the body after this function has returned, so the buffer belongs to the job
  // and is freed with it.
  auto* body = new QBuffer(job);
  body->setData(QByteArray::fromStdString(response->body));
  job->reply(QByteArray::fromStdString(response->content_type), body);
}

// Runs on the window's thread for every download the engine is asked for; a request neither
// accepted nor cancelled here is cancelled by the engine.
void decide_download(QWebEngineDownloadRequest* download, const ShellConfig& config) {
  // Both addresses are fully encoded for the rule check, and a download started without a page is
  // judged with an empty page address.
  const std::string url = s(download->url().toString(QUrl::FullyEncoded));
  const std::string page = download->page() ? s(download->page()->url().toString(QUrl::FullyEncoded)) : std::string();
  // a data: address can be long; the log shows its start
  const std::string shown = url.size() > 80 ? url.substr(0, 80) + "..." : url;
  if (!allows_download(url, page, config)) {
    log::warn(kLog, "[webview] download refused: {} from {}", shown, page.empty() ? "no page" : page);
    download->cancel();
    return;
  }
  const std::filesystem::path folder = download_folder();
  if (folder.empty()) {
    log::warn(kLog, "[webview] download refused: no download folder (neither XDG_DOWNLOAD_DIR nor HOME is set)");
    download->cancel();
    return;
  }
  if (auto made = make_directories(folder); !made) {
    log::warn(kLog, "[webview] download refused: the folder {} cannot be made: {}", folder.string(), made.error().text());
    download->cancel();
    return;
  }
  // Each candidate name is tested against the folder, which therefore has to be settled before the
  // name is chosen.
  const std::string name = unique_download_name(s(download->suggestedFileName()), [&folder](const std::string& candidate) {
    return path_exists(folder / candidate);
  });
  // Folder and name must be set before accept(); the engine does not take changes to them
  // afterwards.
  download->setDownloadDirectory(q(folder.string()));
  download->setDownloadFileName(q(name));
  log::info(kLog, "[webview] download saved as {}", (folder / name).string());
  download->accept();
}

}  // namespace detail

bool is_app_origin(const std::string& url, const ShellConfig& config) {
  // Strict parsing turns a malformed address into an invalid QUrl instead of repairing it, and the
  // other overload refuses invalid ones.
  return detail::is_app_origin(QUrl(detail::q(url), QUrl::StrictMode), config);
}

bool allows_navigation(const std::string& url, bool main_frame, const ShellConfig& config) {
  // Only the main frame is held to the application's origin; frames inside the page may load other
  // addresses.
  return !main_frame || is_app_origin(url, config);
}

// Microphone and camera are the only permissions that can be granted, and only to the
// application's own origin; screen, notifications, location and mouse lock are refused for
// everyone.
bool grants_permission(Permission permission, const std::string& origin, const ShellConfig& config) {
  const bool media = permission == Permission::microphone || permission == Permission::camera ||
                     permission == Permission::microphone_and_camera;
  return media && is_app_origin(origin, config);
}

bool allows_shell_op(const std::string& name, const ShellConfig& config) {
  if (!name.starts_with("plugin:")) return false;
  const std::string op = name.substr(7);
  // The list holds names without the prefix and is compared exactly: "window|title" grants
  // "plugin:window|title" and nothing else.
  return std::find(config.granted_shell_ops.begin(), config.granted_shell_ops.end(), op) != config.granted_shell_ops.end();
}

std::vector<std::string> page_scripts(const ShellConfig& config) {
  QString bootstrap = detail::read_resource(QStringLiteral(":/kivo/webview_bootstrap.js"));
  bootstrap.replace(QStringLiteral("@PRODUCT_NAME@"), detail::q(config.product_name));
  bootstrap.replace(QStringLiteral("@VERSION@"), detail::q(config.version));
  return {detail::s(detail::read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"))), detail::s(bootstrap)};
}

int run(const ShellConfig& config, int argc, char** argv) {
  using namespace detail;
  // The scheme has to be registered, and context sharing switched on, before the QApplication is
  // constructed; Qt WebEngine does not pick them up later.
  QWebEngineUrlScheme scheme(QByteArray::fromStdString(config.scheme));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  // SecureScheme makes the page a secure context, which browsers require before they offer
  // microphone and camera capture.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

  QApplication app(argc, argv);
  QApplication::setApplicationName(q(config.app_identifier));
  QApplication::setApplicationDisplayName(q(config.product_name));
  QApplication::setApplicationVersion(q(config.version));

  // A profile with a name keeps its storage on disk, so changing app_identifier makes the page
  // start with empty storage.
  auto* profile = new QWebEngineProfile(q(config.app_identifier));
  profile->installUrlSchemeHandler(QByteArray::fromStdString(config.scheme), new SchemeHandler(config, profile));
  int index = 0;
  for (const std::string& source : page_scripts(config)) {
    QWebEngineScript script;
    script.setName(QStringLiteral("kivo-shell-%1").arg(index++));
    script.setSourceCode(q(source));
    // The scripts run before any of the document's own, in the same JavaScript world, so the page
    // can use what they define.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    profile->scripts()->insert(script);
  }

  QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                   [&config](QWebEngineDownloadRequest* download) { decide_download(download, config); });

  // The view owns the page, and the page owns the channel and the bridge, so deleting the view at
  // the end frees all four. The profile stays apart and is deleted after it.
  auto* view = new QWebEngineView;
  auto* page = new Page(config, profile, view);
  view->setPage(page);
  auto* channel = new QWebChannel(page);
  auto* bridge = new Bridge(config, page, view);
  channel->registerObject(QStringLiteral("kivoBridge"), bridge);
  page->setWebChannel(channel);

  view->setWindowTitle(q(config.window.title));
  {
    const WindowSize wanted{static_cast<int>(config.window.width), static_cast<int>(config.window.height)};
    // Stays 0 x 0 when there is no primary screen, and fit_window then keeps the configured size.
    WindowSize available;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      available = {area.width(), area.height()};
    }
    const WindowSize size = fit_window(wanted, available);
    view->resize(size.width, size.height);
  }
  if (!config.window.icon.empty()) {
    QPixmap icon;
    if (icon.loadFromData(config.window.icon.data(), static_cast<uint>(config.window.icon.size()))) {
      view->setWindowIcon(QIcon(icon));
    }
  }
  ZoomBlocker zoom_blocker;
  app.installEventFilter(&zoom_blocker);

  bool quit_early = false;
  {
    // The bridge is published and the quit flag read under one lock, so a quit() from another
    // thread either has set the flag before this or finds the bridge afterwards; it cannot fall
    // between the two.
    std::lock_guard lock(g_mutex);
    g_bridge = bridge;
    quit_early = g_quit_requested;
  }
  // A quit before exec() would have no effect, so it is put off until the event loop runs.
  if (quit_early) QTimer::singleShot(0, &app, [] { QCoreApplication::quit(); });
  view->load(QUrl(q(config.scheme + "://" + config.host + config.start_path)));
  view->show();
  // The hook runs from the event loop, after the window is shown and the bridge is published, so
  // events it emits are not dropped for want of a bridge.
  QTimer::singleShot(0, &app, [&config] {
    if (config.setup_hook) config.setup_hook();
  });

  const int code = app.exec();
  {
    // Cleared before the view is deleted, since the bridge goes with it; from here on events and
    // replies, also those sent from on_exit, are dropped.
    std::lock_guard lock(g_mutex);
    g_bridge = nullptr;
  }
  if (config.on_exit) config.on_exit();
  delete view;  // the page first: the engine wants every page gone before its profile
  delete profile;
  return code;
}

// Callable from any thread. The payload must already be JSON text, as it is passed on unparsed;
// with no window running the event is lost, not kept.
void emit_event(const std::string& name, const std::string& payload_json) {
  detail::post_to_window([name, payload_json](detail::Bridge& bridge) {
    emit bridge.event(detail::q(name), detail::q(payload_json));
  });
}

void quit() {
  {
    // The inner scope releases the mutex before post_to_window takes it again; std::mutex is not
    // recursive, so holding it across that call would deadlock.
    std::lock_guard lock(detail::g_mutex);
    detail::g_quit_requested = true;
  }
  detail::post_to_window([](detail::Bridge&) { QCoreApplication::quit(); });
}

}  // namespace kivo::platform::webview
