#pragma once
// Draws an image scaled to the item's size with nearest-neighbour sampling,
// so that every module of a QR code keeps hard edges.
#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace velmora::gui {

class PixelImage : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)

 public:
  explicit PixelImage(QQuickItem* parent = nullptr);
  QImage image() const { return image_; }
  void setImage(const QImage& image);
  void paint(QPainter* p) override;

 signals:
  void imageChanged();

 private:
  QImage image_;
};

}  // namespace velmora::gui
