#pragma once
// A card surface: a rounded rectangle filled with a colour or a linear
// gradient at an angle, with a soft drop shadow below it. The item is laid
// out with the card's own geometry; the shadow is painted by a child canvas
// that reaches beyond it by the shadow's offset and blur.
#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace velmora::gui {

class CardCanvas;

class CardPainter : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY looksChanged)
  // When gradientEnd is valid the body is a linear gradient from color to
  // gradientEnd along gradientAngle (0 points up, angles turn clockwise).
  Q_PROPERTY(QColor gradientEnd READ gradientEnd WRITE setGradientEnd NOTIFY looksChanged)
  Q_PROPERTY(qreal gradientAngle READ gradientAngle WRITE setGradientAngle NOTIFY looksChanged)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY looksChanged)
  Q_PROPERTY(QColor shadowColor READ shadowColor WRITE setShadowColor NOTIFY looksChanged)
  Q_PROPERTY(qreal shadowOffsetX READ shadowOffsetX WRITE setShadowOffsetX NOTIFY looksChanged)
  Q_PROPERTY(qreal shadowOffsetY READ shadowOffsetY WRITE setShadowOffsetY NOTIFY looksChanged)
  Q_PROPERTY(qreal shadowBlur READ shadowBlur WRITE setShadowBlur NOTIFY looksChanged)

 public:
  explicit CardPainter(QQuickItem* parent = nullptr);

  QColor color() const { return color_; }
  void setColor(const QColor& c);
  QColor gradientEnd() const { return gradient_end_; }
  void setGradientEnd(const QColor& c);
  qreal gradientAngle() const { return gradient_angle_; }
  void setGradientAngle(qreal a);
  qreal radius() const { return radius_; }
  void setRadius(qreal r);
  QColor shadowColor() const { return shadow_color_; }
  void setShadowColor(const QColor& c);
  qreal shadowOffsetX() const { return shadow_dx_; }
  void setShadowOffsetX(qreal v);
  qreal shadowOffsetY() const { return shadow_dy_; }
  void setShadowOffsetY(qreal v);
  qreal shadowBlur() const { return shadow_blur_; }
  void setShadowBlur(qreal v);

  // How far the painted canvas reaches beyond the card on each side.
  qreal margin() const;
  // Paints shadow and body into `p`, whose origin is the card's top left.
  void paint_card(class QPainter* p);

 signals:
  void looksChanged();

 protected:
  void geometryChange(const QRectF& next, const QRectF& old) override;

 private:
  void relayout_canvas();

  QColor color_{Qt::white};
  QColor gradient_end_;
  qreal gradient_angle_ = 180;
  qreal radius_ = 0;
  QColor shadow_color_{Qt::transparent};
  qreal shadow_dx_ = 0;
  qreal shadow_dy_ = 0;
  qreal shadow_blur_ = 0;
  CardCanvas* canvas_ = nullptr;
  QImage shadow_cache_;
  QSize shadow_cache_size_;
};

class CardCanvas : public QQuickPaintedItem {
  Q_OBJECT
 public:
  explicit CardCanvas(CardPainter* card);
  void paint(QPainter* p) override;

 private:
  CardPainter* card_;
};

}  // namespace velmora::gui
