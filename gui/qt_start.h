#pragma once
// Starting the program's Qt application. Qt ends the process with a fatal
// message when its UI platform cannot start (a display that cannot be
// reached, for one); the window and the tray each end in their own way
// instead.
#include <QApplication>
#include <QString>
#include <memory>

namespace velmora::gui {

// While it lives, a fatal message of Qt calls `on_fatal` with the message's
// first line instead of aborting; `on_fatal` ends the process. With `quiet`,
// Qt's other messages meanwhile are held back: they are passed on when the
// guard ends, and dropped when the start fails. One guard at a time, on the
// UI thread.
class QtStartGuard {
 public:
  using FatalAction = void (*)(const QString& first_line);
  QtStartGuard(FatalAction on_fatal, bool quiet);
  ~QtStartGuard();
  QtStartGuard(const QtStartGuard&) = delete;
  QtStartGuard& operator=(const QtStartGuard&) = delete;
};

// The program's QApplication, made here when none exists yet (else null).
std::unique_ptr<QApplication> make_application();

}  // namespace velmora::gui
