/*
 * Loads the QML window and turns it into plain C++ accessors and handlers. create() makes sure
 * there is a GUI application on this thread, instantiates the markup in its own engine, and
 * connects the root object's signals to a CallbackBridge, which calls the handlers stored in
 * AppWindow. Values travel the other way through write() and read(), which address the root's
 * properties by name. The names used here and those in the markup therefore form one contract that
 * is resolved only at run time. Teardown order matters, because the markup holds raw pointers to
 * the participant list.
 */
#include "gui/app_window.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>

// Registration entry of the markup's module, generated at build time.
void qml_register_types_Velmora_Ui();

namespace velmora::gui {
namespace {

// QML loading takes a URL with the "qrc:" scheme, while QIcon takes a file path, so the same
// resource system is addressed with ":/" for the logo.
constexpr const char* kLoaderUrl = "qrc:/velmora/window.qml";
constexpr const char* kLogoPath = ":/qt/qml/Velmora/Ui/logo.png";

// std::string is read as UTF-8 here, and toStdString() gives UTF-8 back, so Russian texts survive
// the round trip.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Copies a handler before calling it, so that a handler that replaces itself
// while it runs does not destroy the function being executed.
template <class F, class... A>
void raise(const F& f, A&&... args) {
  // An empty std::function would throw when called; returning here is what makes a callback
  // without a handler harmless.
  if (!f) return;
  F copy = f;
  copy(std::forward<A>(args)...);
}

}  // namespace

// Receives the markup's callback signals and hands them to the handlers.
class CallbackBridge : public QObject {
  Q_OBJECT
 public:
  // The pointer is not owned. AppWindow owns the bridge and destroys it in its own destructor, so
  // the window outlives it.
  explicit CallbackBridge(AppWindow* w) : w_(w) {}
 public slots:
  // The string-based connections in create() find these slots by name and parameter types, so a
  // slot and its SLOT() text must change together.
  void add_participant(const QString& text, const QString& name) {
    raise(w_->add_participant_, text.toStdString(), name.toStdString());
  }
  void copy_text(const QString& text) { raise(w_->copy_text_, text.toStdString()); }
  void new_invite() { raise(w_->new_invite_); }
  void paste() { raise(w_->paste_); }
  void remove_participant(const QString& key) { raise(w_->remove_participant_, key.toStdString()); }
  void restart_service() { raise(w_->restart_service_); }
  void check_update() { raise(w_->check_update_); }

 private:
  AppWindow* w_;
};

std::shared_ptr<AppWindow> WeakAppWindow::upgrade() const {
  // Locking first gives the caller a strong reference, which keeps the window alive for as long as
  // the result is held. The caller has to test for null each time.
  auto w = window_.lock();
  if (!w || !w->window_ || QThread::currentThread() != w->window_->thread()) return nullptr;
  return w;
}

Result<std::shared_ptr<AppWindow>> AppWindow::create() {
  // The UI platform: created for this thread on first use.
  if (!QCoreApplication::instance()) {
    // Without a display Qt's default platform would end the process instead
    // of failing; report it as the platform error it is.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
      return Error("интерфейс: нет графической среды (не заданы DISPLAY и WAYLAND_DISPLAY)");
    // QGuiApplication keeps references to argc and argv for its whole life, so they must be static
    // rather than locals of this call.
    static int argc = 1;
    static char arg0[] = "dravik-gui";
    static char* argv[] = {arg0, nullptr};
    // The static initialiser runs once and the object is never deleted, so a later create() finds
    // the existing instance and skips this block.
    static QGuiApplication* app = new QGuiApplication(argc, argv);
    (void)app;
  }
  // An instance made elsewhere may be a bare QCoreApplication, which cannot show windows; the cast
  // tells the two apart.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    return Error("интерфейс: нет графической платформы");
  if (QThread::currentThread() != QCoreApplication::instance()->thread())
    return Error("интерфейс: окно можно создать только в потоке интерфейса");

  // Keeps the module's type registration linked into the program.
  static void (*volatile keep_types)() = &qml_register_types_Velmora_Ui;
  (void)keep_types;

  // The constructor is private, so std::make_shared cannot reach it. Ownership by a shared_ptr is
  // still required, since weak() relies on weak_from_this().
  std::shared_ptr<AppWindow> self(new AppWindow());
  self->engine_ = std::make_unique<QQmlEngine>();
  self->engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
  self->peers_ = std::make_shared<PeerModel>();
  // The list belongs to a shared_ptr; without this mark the QML engine might take ownership of it
  // and delete it a second time.
  QQmlEngine::setObjectOwnership(self->peers_.get(), QQmlEngine::CppOwnership);

  // Importing the module by its name registers its C++ types as well.
  QQmlComponent component(self->engine_.get());
  // The markup is given inline; the URL serves as the base for relative references and as the name
  // shown in error texts.
  component.setData("import Velmora.Ui\nAppWindow {}\n", QUrl(QString::fromUtf8(kLoaderUrl)));
  if (component.isError())
    return Error("интерфейс: " + component.errorString().trimmed().toStdString());
  // Initial properties are set before the bindings are first evaluated, so the markup does not see
  // an unset "peers" or "invite_qr" even for a moment.
  QObject* root = component.createWithInitialProperties(
      {{QStringLiteral("peers"), QVariant::fromValue(self->peers_.get())},
       {QStringLiteral("invite_qr"), QVariant::fromValue(QImage())}});
  if (!root)
    return Error("интерфейс: " + component.errorString().trimmed().toStdString());
  self->window_ = qobject_cast<QQuickWindow*>(root);
  if (!self->window_) {
    // The created root belongs to the caller, and window_ is null after the failed cast, so the
    // destructor would not free it.
    delete root;
    return Error("интерфейс: разметка не описывает окно");
  }
  self->window_->setIcon(QIcon(QString::fromUtf8(kLogoPath)));

  self->bridge_ = std::make_unique<CallbackBridge>(self.get());
  auto* b = self->bridge_.get();
  // The signals are declared in markup and have no C++ member to point at, hence the string form.
  // A mismatched signature still compiles and shows up only as a runtime warning.
  QObject::connect(root, SIGNAL(add_participant(QString, QString)), b,
                   SLOT(add_participant(QString, QString)));
  QObject::connect(root, SIGNAL(copy_text(QString)), b, SLOT(copy_text(QString)));
  QObject::connect(root, SIGNAL(new_invite()), b, SLOT(new_invite()));
  QObject::connect(root, SIGNAL(paste()), b, SLOT(paste()));
  QObject::connect(root, SIGNAL(remove_participant(QString)), b, SLOT(remove_participant(QString)));
  QObject::connect(root, SIGNAL(restart_service()), b, SLOT(restart_service()));
  QObject::connect(root, SIGNAL(check_update()), b, SLOT(check_update()));
  return self;
}

AppWindow::~AppWindow() {
  // The element tree goes first, then the engine that evaluated it; the
  // participant list outlives both.
  delete window_;
  window_ = nullptr;
  // With the root object gone no signal can reach the bridge any more. peers_ is released last, as
  // a member, after this body has ended.
  bridge_.reset();
  engine_.reset();
}

Status AppWindow::run() {
  window_->show();
  if (!window_->isVisible()) return Error("интерфейс: окно не показывается");
  // Blocks until the event loop ends. Ending with code 0 is success; exit(3), for instance,
  // returns an error whose text ends in 3.
  const int rc = QGuiApplication::exec();
  window_->hide();
  if (rc != 0) return Error("интерфейс: цикл событий завершился с кодом " + std::to_string(rc));
  return {};
}

// setProperty() with a name the markup does not declare creates a dynamic property that no binding
// watches, and reading an unknown name gives an empty value that converts to "", false or 0. A
// misspelt name therefore fails silently.
void AppWindow::write(const char* name, const QVariant& v) { window_->setProperty(name, v); }
QVariant AppWindow::read(const char* name) const { return window_->property(name); }
void AppWindow::set_string(const char* name, const std::string& v) { write(name, q(v)); }
std::string AppWindow::get_string(const char* name) const { return read(name).toString().toStdString(); }

// #name makes the accessor's name the property's name as well: VELMORA_STRING_PROPERTY(relay_text)
// yields set_relay_text() and relay_text(), both on "relay_text". Renaming one means renaming the
// markup property.
#define VELMORA_STRING_PROPERTY(name)                                          \
  void AppWindow::set_##name(const std::string& v) { set_string(#name, v); } \
  std::string AppWindow::name() const { return get_string(#name); }
#define VELMORA_BOOL_PROPERTY(name)                                  \
  void AppWindow::set_##name(bool v) { write(#name, QVariant(v)); } \
  bool AppWindow::name() const { return read(#name).toBool(); }

VELMORA_STRING_PROPERTY(status_text)
VELMORA_STRING_PROPERTY(status_badge_text)
VELMORA_STRING_PROPERTY(relay_text)
VELMORA_STRING_PROPERTY(my_address)
VELMORA_STRING_PROPERTY(my_key)
VELMORA_STRING_PROPERTY(version_text)
VELMORA_STRING_PROPERTY(update_button_text)
VELMORA_STRING_PROPERTY(service_button_text)
VELMORA_STRING_PROPERTY(invite_link)
VELMORA_STRING_PROPERTY(peer_name_text)
VELMORA_BOOL_PROPERTY(update_available)
VELMORA_BOOL_PROPERTY(service_installed)
VELMORA_BOOL_PROPERTY(busy)
VELMORA_BOOL_PROPERTY(connect_dialog_open)
#undef VELMORA_STRING_PROPERTY
#undef VELMORA_BOOL_PROPERTY

void AppWindow::set_status_kind(int v) { write("status_kind", QVariant(v)); }
int AppWindow::status_kind() const { return read("status_kind").toInt(); }

void AppWindow::set_invite_qr(const QImage& v) { write("invite_qr", QVariant::fromValue(v)); }
QImage AppWindow::invite_qr() const { return read("invite_qr").value<QImage>(); }

void AppWindow::set_peer_input_text(const std::string& v) {
  // This calls a function of the markup instead of writing a property. Untyped QML function
  // parameters are QVariant, so the argument has to be wrapped as one to match.
  QMetaObject::invokeMethod(window_, "set_peer_input_text", Q_ARG(QVariant, QVariant(q(v))));
}
std::string AppWindow::peer_input_text() const { return get_string("peer_input_text"); }

void AppWindow::set_peers(std::shared_ptr<PeerModel> model) {
  // Null is replaced by a fresh empty list, so neither the markup nor peers() ever gets a null
  // model.
  if (!model) model = std::make_shared<PeerModel>();
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  write("peers", QVariant::fromValue(model.get()));
  peers_ = std::move(model);  // the previous list is released only after the window let go of it
}
std::shared_ptr<PeerModel> AppWindow::peers() const { return peers_; }

// Handlers may be replaced even while one is running, because raise() calls a copy. Passing an
// empty function removes the handler.
void AppWindow::on_add_participant(std::function<void(std::string, std::string)> f) { add_participant_ = std::move(f); }
void AppWindow::on_copy_text(std::function<void(std::string)> f) { copy_text_ = std::move(f); }
void AppWindow::on_new_invite(std::function<void()> f) { new_invite_ = std::move(f); }
void AppWindow::on_paste(std::function<void()> f) { paste_ = std::move(f); }
void AppWindow::on_remove_participant(std::function<void(std::string)> f) { remove_participant_ = std::move(f); }
void AppWindow::on_restart_service(std::function<void()> f) { restart_service_ = std::move(f); }
void AppWindow::on_check_update(std::function<void()> f) { check_update_ = std::move(f); }

QQuickItem* AppWindow::element(const char* name) const {
  if (!window_) return nullptr;
  // Searches the whole object tree by objectName; the result is owned by the window and must not
  // be kept beyond it.
  return window_->findChild<QQuickItem*>(QString::fromUtf8(name));
}

}  // namespace velmora::gui

#include "app_window.moc"
