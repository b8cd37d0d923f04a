/*
 * Draws a rounded card with a solid or gradient fill and a blurred shadow for Qt Quick. The card
 * item paints nothing itself: a child canvas, wider by margin() on every side, calls back into
 * paint_card(), which leaves room for the shadow outside the card's bounds. A setter that changes
 * a value emits looksChanged, which drops the cached shadow, lays the canvas out again and
 * repaints. Canvas position, painter translation and shadow image all rely on the same margin(),
 * so they must keep using it together.
 */
#include "gui/card_painter.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora::gui {
namespace {

// One horizontal and one vertical running-sum pass of a box blur on an
// 8-bit alpha image; three of them come close to a Gaussian.
void box_blur_alpha(QImage& img, int r) {
  // A zero or negative radius leaves the image as it is, so small blur lengths may skip some of
  // the passes.
  if (r <= 0) return;
  const int w = img.width(), h = img.height();
  std::vector<std::uint8_t> line(static_cast<size_t>(std::max(w, h)));
  // Pixels beyond the edge count as 0 but the divisor stays the full span, so alpha fades out at
  // the border. The quotient cannot exceed 255, as at most span values of 255 are summed.
  const int span = 2 * r + 1;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = img.scanLine(y);
    // The source row is copied because results overwrite it while the window still needs the old
    // values.
    std::copy(row, row + w, line.begin());
    int sum = 0;
    for (int i = -r; i <= r; ++i) sum += (i >= 0 && i < w) ? line[i] : 0;
    for (int x = 0; x < w; ++x) {
      // sum covers x-r to x+r here, and is then moved one pixel on. With r = 1 the row 0,0,255,0,0
      // becomes 0,85,85,85,0.
      row[x] = static_cast<std::uint8_t>(sum / span);
      const int out = x - r, in = x + r + 1;
      if (out >= 0) sum -= line[out];
      if (in < w) sum += line[in];
    }
  }
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y) line[y] = img.scanLine(y)[x];
    int sum = 0;
    for (int i = -r; i <= r; ++i) sum += (i >= 0 && i < h) ? line[i] : 0;
    for (int y = 0; y < h; ++y) {
      img.scanLine(y)[x] = static_cast<std::uint8_t>(sum / span);
      const int out = y - r, in = y + r + 1;
      if (out >= 0) sum -= line[out];
      if (in < h) sum += line[in];
    }
  }
}

}  // namespace

CardPainter::CardPainter(QQuickItem* parent) : QQuickItem(parent) {
  // The parent item owns the canvas. Its negative z keeps it behind the card's other children, so
  // content placed in the card stays visible.
  canvas_ = new CardCanvas(this);
  canvas_->setZ(-1);
  connect(this, &CardPainter::looksChanged, this, [this] {
    // Clearing the image is needed because paint_card() otherwise compares only the size and would
    // keep a shadow with the old colour, radius or offset.
    shadow_cache_ = QImage();
    relayout_canvas();
    canvas_->update();
  });
  relayout_canvas();
}

// Unchanged values return early, so a binding that writes the same value again costs no new blur
// or repaint.
#define VELMORA_CARD_SETTER(name, member)   \
  void CardPainter::name(decltype(member) v) { \
    if (member == v) return;                 \
    member = v;                              \
    emit looksChanged();                     \
  }
void CardPainter::setColor(const QColor& c) {
  if (color_ == c) return;
  color_ = c;
  emit looksChanged();
}
void CardPainter::setGradientEnd(const QColor& c) {
  if (gradient_end_ == c) return;
  gradient_end_ = c;
  emit looksChanged();
}
void CardPainter::setShadowColor(const QColor& c) {
  if (shadow_color_ == c) return;
  shadow_color_ = c;
  emit looksChanged();
}
VELMORA_CARD_SETTER(setGradientAngle, gradient_angle_)
VELMORA_CARD_SETTER(setRadius, radius_)
VELMORA_CARD_SETTER(setShadowOffsetX, shadow_dx_)
VELMORA_CARD_SETTER(setShadowOffsetY, shadow_dy_)
VELMORA_CARD_SETTER(setShadowBlur, shadow_blur_)
#undef VELMORA_CARD_SETTER

qreal CardPainter::margin() const {
  // One margin serves all four sides, so it takes the larger offset: blur 12 with offsets 0 and 4
  // gives 16. Rounding up keeps it whole, which makes the cast to int in paint_card() exact.
  return std::ceil(std::max(0.0, shadow_blur_) + std::max(std::abs(shadow_dx_), std::abs(shadow_dy_)));
}

void CardPainter::geometryChange(const QRectF& next, const QRectF& old) {
  QQuickItem::geometryChange(next, old);
  // A mere move needs no work, since the canvas is a child and travels with the card.
  if (next.size() != old.size()) relayout_canvas();
}

void CardPainter::relayout_canvas() {
  const qreal m = margin();
  canvas_->setPosition(QPointF(-m, -m));
  canvas_->setSize(QSizeF(width() + 2 * m, height() + 2 * m));
  canvas_->update();
}

void CardPainter::paint_card(QPainter* p) {
  const QRectF body(0, 0, width(), height());
  if (body.isEmpty()) return;
  // The radius is limited to half of the shorter side: radius 16 on a 40 by 20 card becomes 10.
  const qreal r = std::max<qreal>(0, std::min({radius_, body.width() / 2, body.height() / 2}));
  p->setRenderHint(QPainter::Antialiasing);

  if (shadow_color_.alpha() > 0) {
    const int m = static_cast<int>(margin());
    const QSize size(static_cast<int>(std::ceil(body.width())) + 2 * m,
                     static_cast<int>(std::ceil(body.height())) + 2 * m);
    // The key is the size in whole pixels, so repaints at an unchanged size reuse the image and
    // skip the blur.
    if (shadow_cache_.isNull() || shadow_cache_size_ != size) {
      QImage mask(size, QImage::Format_Alpha8);
      mask.fill(0);
      {
        // The inner block ends the painter before the blur starts to edit the mask's pixels
        // directly.
        QPainter mp(&mask);
        mp.setRenderHint(QPainter::Antialiasing);
        mp.setPen(Qt::NoPen);
        mp.setBrush(Qt::black);
        mp.drawRoundedRect(body.translated(m + shadow_dx_, m + shadow_dy_), r, r);
      }
      // Three box passes whose radii add up to the blur length.
      const int blur = static_cast<int>(std::lround(shadow_blur_));
      // The last pass takes the remainder: blur 8 gives radii 2, 2 and 4. Their sum bounds how far
      // the shadow spreads, which is why margin() is wide enough.
      const int pass = blur / 3;
      box_blur_alpha(mask, pass);
      box_blur_alpha(mask, pass);
      box_blur_alpha(mask, blur - 2 * pass);
      QImage tinted(size, QImage::Format_ARGB32_Premultiplied);
      tinted.fill(shadow_color_);
      {
        QPainter tp(&tinted);
        // DestinationIn keeps the fill colour but multiplies its alpha by the mask's, so a
        // half-transparent shadow colour stays half-transparent at its densest.
        tp.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        tp.drawImage(0, 0, mask);
      }
      shadow_cache_ = tinted;
      shadow_cache_size_ = size;
    }
    p->drawImage(QPointF(-m, -m), shadow_cache_);
  }

  p->setPen(Qt::NoPen);
  if (gradient_end_.isValid()) {
    // The gradient line runs through the centre in the direction of the
    // angle and is just long enough for its ends to touch the corners.
    const double a = gradient_angle_ * M_PI / 180.0;
    // Angle 0 points up, since y grows downwards, and 90 points right. On a 200 by 100 card, 90
    // degrees gives a length of 200, from color_ at the left edge to gradient_end_ at the right.
    const QPointF dir(std::sin(a), -std::cos(a));
    const double len = std::abs(body.width() * dir.x()) + std::abs(body.height() * dir.y());
    const QPointF c = body.center();
    QLinearGradient g(c - dir * (len / 2), c + dir * (len / 2));
    g.setColorAt(0, color_);
    g.setColorAt(1, gradient_end_);
    p->setBrush(g);
  } else {
    p->setBrush(color_);
  }
  p->drawRoundedRect(body, r, r);
}

CardCanvas::CardCanvas(CardPainter* card) : QQuickPaintedItem(card), card_(card) {
  setAntialiasing(true);
}

void CardCanvas::paint(QPainter* p) {
  const qreal m = card_->margin();
  // Moves the origin from the canvas corner to the card's corner, so paint_card() can draw the
  // body at (0, 0) and the shadow at (-m, -m).
  p->translate(m, m);
  card_->paint_card(p);
}

}  // namespace velmora::gui
