#include "gui_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>

namespace velmora::gui::testing {

void WindowTest::SetUp() {
  auto made = AppWindow::create();
  ASSERT_TRUE(made.ok()) << made.message();
  win = std::move(made.value());
  qw = win->quick_window();
  ASSERT_NE(qw, nullptr);
}

void WindowTest::TearDown() {
  win.reset();
  QCoreApplication::processEvents();
}

void WindowTest::show(int w, int h) {
  qw->resize(w, h);
  qw->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(qw));
  settle();
}

void WindowTest::resize(int w, int h) {
  qw->resize(w, h);
  settle();
}

void WindowTest::settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
    if (qw->isVisible()) {
      // A grab runs the polish pass, so every layout is solved afterwards.
      (void)qw->grabWindow();
    }
    QCoreApplication::processEvents();
    // Elements that a condition dropped are deleted on the next turn.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

QImage WindowTest::grab() {
  settle();
  return qw->grabWindow();
}

QQuickItem* WindowTest::item(const char* name) const {
  QQuickItem* found = win->element(name);
  EXPECT_NE(found, nullptr) << "no element " << name;
  return found;
}

QRectF WindowTest::rect(QQuickItem* it) const {
  if (!it) return {};
  return QRectF(it->mapToScene(QPointF(0, 0)), QSizeF(it->width(), it->height()));
}

QRectF WindowTest::rect(const char* name) const { return rect(item(name)); }

QString WindowTest::text_of(const char* name) const {
  QQuickItem* it = item(name);
  return it ? it->property("text").toString() : QString();
}

QColor WindowTest::color_of(const char* name, const char* property) const {
  QQuickItem* it = item(name);
  return it ? it->property(property).value<QColor>() : QColor();
}

void WindowTest::click(QQuickItem* it, QPointF at) {
  ASSERT_NE(it, nullptr);
  if (at.x() < 0) at = QPointF(it->width() / 2, it->height() / 2);
  QTest::mouseClick(qw, Qt::LeftButton, Qt::NoModifier, it->mapToScene(at).toPoint());
  settle();
}

void WindowTest::key(QQuickItem* target, int k, Qt::KeyboardModifiers mods, const QString& text) {
  if (target) target->forceActiveFocus();
  QKeyEvent press(QEvent::KeyPress, k, mods, text);
  QKeyEvent release(QEvent::KeyRelease, k, mods, text);
  QCoreApplication::sendEvent(qw, &press);
  QCoreApplication::sendEvent(qw, &release);
  settle();
}

void WindowTest::save_grab(const QString& file_name) {
  const QByteArray dir = qgetenv("VELMORA_GUI_GRABS");
  if (dir.isEmpty()) return;
  QDir().mkpath(QString::fromLocal8Bit(dir));
  grab().save(QString::fromLocal8Bit(dir) + "/" + file_name);
}

}  // namespace velmora::gui::testing
