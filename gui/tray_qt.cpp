#include "gui/tray_qt.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>

#include "platform/std_input.h"

namespace velmora::gui {

namespace {

constexpr const char* kLogoPath = ":/qt/qml/Velmora/Ui/logo.png";
constexpr int kIconSizes[] = {16, 20, 24, 32, 40};

QString q(const std::string& s) { return QString::fromStdString(s); }

QImage logo_image() {
  QImage img(QString::fromUtf8(kLogoPath));
  if (!img.isNull()) return img.convertToFormat(QImage::Format_ARGB32);
  // Without the logo: a plain disc in the product's accent colour.
  QImage disc(64, 64, QImage::Format_ARGB32);
  disc.fill(Qt::transparent);
  QPainter p(&disc);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x2F, 0x6B, 0xFF));
  p.drawEllipse(4, 4, 56, 56);
  return disc;
}

QImage greyed(const QImage& src) {
  // The row cast below needs one QRgb per pixel. If src already has this format the copy shares
  // its pixels until the non-const scanLine detaches it, so src keeps its colours.
  QImage out = src.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < out.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      // qGray weighs the channels as (11r + 16g + 5b) / 32: the fallback disc's 47, 107, 255
      // becomes 109. Alpha is kept, so smooth edges stay smooth.
      const int g = qGray(row[x]);
      row[x] = qRgba(g, g, g, qAlpha(row[x]));
    }
  }
  return out;
}

}  // namespace

TrayIcons make_tray_icons() {
  const QImage logo = logo_image();
  const QImage grey = greyed(logo);
  TrayIcons icons;
  for (int s : kIconSizes) {
    // Scaled from the full image for every size, so losses do not add up; a logo that is not
    // square fills s in one direction only.
    icons.colour.addPixmap(QPixmap::fromImage(logo.scaled(s, s, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    icons.grey.addPixmap(QPixmap::fromImage(grey.scaled(s, s, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  }
  return icons;
}

std::unique_ptr<QMenu> make_tray_qmenu(const TrayMenu& m) {
  auto menu = std::make_unique<QMenu>();
  for (const MenuEntry& e : m.entries) {
    if (e.separator) {
      menu->addSeparator()->setData(kMenuNone);
      continue;
    }
    QAction* a = menu->addAction(q(escape_menu_text(e.text)));
    a->setData(e.id);
    a->setEnabled(!e.grayed);
    // A QMenu holds one default action, so the last entry marked as default wins.
    if (e.is_default) menu->setDefaultAction(a);
  }
  return menu;
}

// A variable that is set but empty counts as off.
bool tray_test_hook_enabled() { return !qEnvironmentVariableIsEmpty("DRAVIK_GUI_TEST_HOOK"); }

QtTrayShell::QtTrayShell(TrayIcons icons) : icons_(std::move(icons)), hook_(tray_test_hook_enabled()) {}

// Defined here because the header only forward-declares QSocketNotifier, and unique_ptr needs the
// complete type to delete it.
QtTrayShell::~QtTrayShell() = default;

TrayClickSorter::TrayClickSorter(std::function<void()> open_menu, std::function<void()> open_window,
                                 int interval_ms)
    : open_menu_(std::move(open_menu)), open_window_(std::move(open_window)) {
  wait_.setSingleShot(true);
  wait_.setInterval(interval_ms);
  // The timer is a member, so the connection ends with the sorter and the captured pointer cannot
  // outlive it.
  QObject::connect(&wait_, &QTimer::timeout, [this] { open_menu_(); });
}

// With an interval of 400 ms, a Trigger at 0 alone opens the menu at 400; a Trigger at 0 and a
// DoubleClick at 150 open just the window.
void TrayClickSorter::activated(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      // The second press of a double click comes while the first one waits.
      if (!wait_.isActive()) wait_.start();
      break;
    case QSystemTrayIcon::DoubleClick:
      // Without this the menu pending from the first press would still pop up after the window
      // opened.
      wait_.stop();
      open_window_();
      break;
    case QSystemTrayIcon::Context:
      wait_.stop();
      open_menu_();
      break;
    default:
      break;
  }
}

void QtTrayShell::attach(TrayController* controller) {
  controller_ = controller;
  clicks_ = std::make_unique<TrayClickSorter>([this] { popup_menu(-1); },
                                              [this] { controller_->open_main_window(); },
                                              QApplication::doubleClickInterval());
  QObject::connect(&icon_, &QSystemTrayIcon::activated, &icon_,
                   [this](QSystemTrayIcon::ActivationReason r) { on_activated(r); });
  if (hook_) {
    hook_input_ = std::make_unique<QSocketNotifier>(platform::std_input::handle(), QSocketNotifier::Read);
    QObject::connect(hook_input_.get(), &QSocketNotifier::activated, &icon_, [this] { on_hook_input(); });
  }
}

void QtTrayShell::on_activated(QSystemTrayIcon::ActivationReason reason) {
  if (!controller_ || !clicks_) return;
  clicks_->activated(reason);
}

// Blocks in the menu's own event loop until it closes, then passes the result to the controller,
// also when nothing was chosen.
void QtTrayShell::popup_menu(int pick) {
  const TrayMenu model = controller_->open_menu();
  auto menu = make_tray_qmenu(model);
  if (hook_) {
    for (const MenuEntry& e : model.entries)
      report(e.separator ? "menu: -" : "menu: " + std::to_string(e.id) + (e.grayed ? " grayed " : " ") + e.text);
    report("menu: end");
  }
  if (pick >= 0) {
    // Picks the entry the way the keyboard does, once the menu is up.
    QMenu* m = menu.get();
    // Queued before exec because exec does not return until the menu closes; the call runs inside
    // the menu's loop. With m as context it is dropped if the menu is already gone.
    QTimer::singleShot(0, m, [m, pick] {
      // Stays null when the identifier is unknown or its entry is disabled; Escape then closes the
      // menu, so exec cannot wait forever.
      QAction* target = nullptr;
      for (QAction* a : m->actions())
        if (!a->isSeparator() && a->isEnabled() && a->data().toInt() == pick) target = a;
      if (target) m->setActiveAction(target);
      QCoreApplication::postEvent(
          m, new QKeyEvent(QEvent::KeyPress, target ? Qt::Key_Return : Qt::Key_Escape, Qt::NoModifier));
    });
  }
  QAction* chosen = menu->exec(QCursor::pos());
  // The identifier must be read before the reset below, since the menu owns the action.
  const int id = chosen ? chosen->data().toInt() : kMenuNone;
  menu.reset();
  controller_->menu_chosen(id);
}

void QtTrayShell::on_hook_input() {
  char buf[256];
  const std::ptrdiff_t n = platform::std_input::read_some(buf);
  if (n <= 0) {
    hook_input_->setEnabled(false);
    return;
  }
  hook_buffer_.append(buf, static_cast<std::size_t>(n));
  std::size_t nl;
  while ((nl = hook_buffer_.find('\n')) != std::string::npos) {
    const std::string line = hook_buffer_.substr(0, nl);
    hook_buffer_.erase(0, nl + 1);
    if (line.rfind("choose ", 0) == 0) {
      const int id = std::atoi(line.c_str() + 7);
      // Outside the notifier's own call: the menu runs an event loop.
      QTimer::singleShot(0, &icon_, [this, id] { popup_menu(id); });
    }
  }
}

void QtTrayShell::report(const std::string& line) const {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Output to a pipe is block-buffered, so without the flush a waiting reader would not see the
  // line yet.
  std::fflush(stdout);
}

void QtTrayShell::add_icon(bool colour, const std::string& tip) {
  icon_.setIcon(colour ? icons_.colour : icons_.grey);
  icon_.setToolTip(q(tip));
  icon_.show();
}

void QtTrayShell::modify_icon(bool colour, const std::string& tip) {
  icon_.setIcon(colour ? icons_.colour : icons_.grey);
  icon_.setToolTip(q(tip));
  if (hook_) report(std::string("icon: ") + (colour ? "colour " : "grey ") + icon_.toolTip().toStdString());
}

void QtTrayShell::show_balloon(const std::string& title, const std::string& text) {
  icon_.showMessage(q(title), q(text), QSystemTrayIcon::Information);
  if (hook_) report("balloon: " + title + " | " + text);
}

void QtTrayShell::delete_icon() { icon_.hide(); }

bool QtTrayShell::write_clipboard_text(const std::string& text) {
  QClipboard* cb = QGuiApplication::clipboard();
  if (!cb) return false;
  const QString t = q(text);
  cb->setText(t, QClipboard::Clipboard);
  // Reading the text back makes the result say whether the clipboard really holds it, not just
  // that it was offered.
  return cb->text(QClipboard::Clipboard) == t;
}

bool QtTrayShell::start_program(const std::string& program, const std::vector<std::string>& args) {
  QStringList list;
  for (const auto& a : args) list << q(a);
  return !program.empty() && QProcess::startDetached(q(program), list);
}

// Only tells the event loop to leave; the caller's remaining code still runs.
void QtTrayShell::quit() { QCoreApplication::exit(0); }

}  // namespace velmora::gui
