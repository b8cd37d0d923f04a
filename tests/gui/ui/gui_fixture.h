#pragma once
// Shared helpers of the window tests: a real AppWindow shown offscreen and
// rendered by the software renderer.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <memory>
#include <string>

#include "gui/app_window.h"

namespace velmora::gui::testing {

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Shows the window at the given size and waits until it is laid out.
  void show(int w = 900, int h = 680);
  void resize(int w, int h);
  // Lets bindings, layouts and pending events settle.
  void settle();
  QImage grab();
  QQuickItem* item(const char* name) const;
  // The element's rectangle in window coordinates.
  QRectF rect(const char* name) const;
  QRectF rect(QQuickItem* item) const;
  QString text_of(const char* name) const;
  QColor color_of(const char* name, const char* property = "color") const;
  void click(QQuickItem* item, QPointF at = QPointF(-1, -1));
  void click(const char* name) { click(item(name)); }
  void key(QQuickItem* target, int key, Qt::KeyboardModifiers mods, const QString& text);
  // Saves a grab to VELMORA_GUI_GRABS (when set) for a look by eye.
  void save_grab(const QString& file_name);

  std::shared_ptr<AppWindow> win;
  QQuickWindow* qw = nullptr;
};

}  // namespace velmora::gui::testing
