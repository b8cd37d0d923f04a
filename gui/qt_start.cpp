/*
 * Diverts Qt's messages for as long as a guard lives: a fatal one goes to the guard's action,
 * others are held or forwarded. Qt takes a plain function as its handler, so the guard's state
 * sits in file-level variables, which a second guard alive at the same time would overwrite.
 */
#include "gui/qt_start.h"

#include <QCoreApplication>
#include <QLatin1Char>
#include <QMessageLogContext>
#include <string>
#include <vector>

namespace velmora::gui {
namespace {

// QMessageLogContext holds bare pointers, so its strings are copied here to last until the replay.
struct HeldMessage {
  QtMsgType type;
  std::string category, file, function;
  int line;
  QString text;
};

QtMessageHandler g_previous = nullptr;
QtStartGuard::FatalAction g_on_fatal = nullptr;
bool g_quiet = false;
std::vector<HeldMessage> g_held;

void guarded_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    g_held.clear();
    g_on_fatal(message.trimmed().section(QLatin1Char('\n'), 0, 0));
  }
  if (g_quiet) {
    g_held.push_back({type, context.category ? context.category : "", context.file ? context.file : "",
                      context.function ? context.function : "", context.line, message});
    return;
  }
  if (g_previous != nullptr) g_previous(type, context, message);
}

}  // namespace

QtStartGuard::QtStartGuard(FatalAction on_fatal, bool quiet) {
  g_on_fatal = on_fatal;
  g_quiet = quiet;
  g_held.clear();
  // Installed after the action and flag are set, since the handler may run from here on.
  g_previous = qInstallMessageHandler(guarded_handler);
}

QtStartGuard::~QtStartGuard() {
  // The earlier handler must be back before the replay, or the messages would be held again
  // instead of shown.
  qInstallMessageHandler(g_previous);
  std::vector<HeldMessage> held;
  held.swap(g_held);
  for (const HeldMessage& m : held) {
    const QMessageLogContext context(m.file.c_str(), m.line, m.function.c_str(), m.category.c_str());
    qt_message_output(m.type, context, m.text);
  }
  g_on_fatal = nullptr;
  g_quiet = false;
}

std::unique_ptr<QApplication> make_application() {
  if (QCoreApplication::instance()) return nullptr;
  // QApplication keeps references to argc and argv, so they must outlive it; hence static storage.
  static int argc = 1;
  static char arg0[] = "dravik-gui";
  static char* argv[] = {arg0, nullptr};
  return std::make_unique<QApplication>(argc, argv);
}

}  // namespace velmora::gui
