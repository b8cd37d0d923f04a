/*
 * Paints the held image stretched over the whole item with smoothing off, and asks for a repaint
 * only when a different image is set.
 */
#include "gui/pixel_image.h"

#include <QPainter>

namespace velmora::gui {

PixelImage::PixelImage(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(false);
  setSmooth(false);
}

void PixelImage::setImage(const QImage& image) {
  if (image == image_) return;
  image_ = image;
  emit imageChanged();
  update();
}

void PixelImage::paint(QPainter* p) {
  // A null image or an item without area paints nothing.
  if (image_.isNull() || width() <= 0 || height() <= 0) return;
  p->setRenderHint(QPainter::SmoothPixmapTransform, false);
  p->setRenderHint(QPainter::Antialiasing, false);
  p->drawImage(QRectF(0, 0, width(), height()), image_);
}

}  // namespace velmora::gui
