/*
 * Paints the interface's pictures in code with QPainter, so no image files are loaded. Each public
 * function creates its own pixmap, paints from back to front and returns the result; nothing is
 * cached or shared between calls. The icon and tree pictures have fixed sizes, while the button,
 * link and login pictures derive their geometry from the requested size. QPixmap needs a running
 * QGuiApplication, so none of these may be called before it exists.
 */
#include "ui/UiArt.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace uiart {
namespace {

constexpr int kIconSize = 64;

// A new QPixmap has undefined content; the transparent fill keeps the area around rounded shapes
// clear.
QPixmap Blank(const QSize& size) {
  QPixmap pix(size);
  pix.fill(Qt::transparent);
  return pix;
}

// A small EtherCAT master box: a rounded body with three port lights.
void PaintBox(QPainter& p, const QRectF& r, const QColor& body) {
  // Pen, corners and lights scale with the width of r, so one routine serves both the 64-pixel
  // icon and the 16-pixel tree picture.
  QLinearGradient grad(r.topLeft(), r.bottomLeft());
  grad.setColorAt(0.0, body.lighter(150));
  grad.setColorAt(1.0, body.darker(130));
  p.setPen(QPen(body.darker(200), r.width() / 24.0));
  p.setBrush(grad);
  p.drawRoundedRect(r, r.width() / 8.0, r.width() / 8.0);
  const qreal d = r.width() / 6.0;
  const QColor lights[] = {QColor(80, 230, 90), QColor(250, 200, 40), QColor(80, 230, 90)};
  for (int i = 0; i < 3; ++i) {
    // The lights start 1, 2.5 and 4 diameters from the left edge and the last ends at 5 of 6,
    // leaving equal margins. For a width of 56, d is 9.33.
    const QRectF dot(r.left() + d * (1 + 1.5 * i), r.bottom() - 1.8 * d, d, d);
    p.setPen(Qt::NoPen);
    p.setBrush(lights[i]);
    p.drawEllipse(dot);
  }
}

}  // namespace

QIcon AppIcon() {
  QPixmap pix = Blank(QSize(kIconSize, kIconSize));
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  PaintBox(p, QRectF(4, 8, 56, 48), QColor(40, 90, 170));
  QFont font = p.font();
  font.setBold(true);
  font.setPixelSize(24);
  p.setFont(font);
  p.setPen(Qt::white);
  // The text area ends at y = 40, about where the lights begin (39.2), so the centred letters stay
  // above them.
  p.drawText(QRectF(4, 8, 56, 32), Qt::AlignCenter, QStringLiteral("EC"));
  return QIcon(pix);
}

QPixmap ButtonBitmap(const QSize& size) {
  QPixmap pix = Blank(size);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  // The inset leaves room for the 1.5-pixel outline, which straddles the rectangle's edge and
  // would otherwise be clipped.
  const QRectF r = QRectF(pix.rect()).adjusted(1.5, 1.5, -1.5, -1.5);
  QLinearGradient grad(r.topLeft(), r.bottomLeft());
  grad.setColorAt(0.0, QColor(236, 242, 250));
  // Two close stops make an abrupt colour change at mid-height, which gives the glossy look.
  grad.setColorAt(0.48, QColor(190, 207, 230));
  grad.setColorAt(0.52, QColor(168, 190, 222));
  grad.setColorAt(1.0, QColor(206, 220, 240));
  p.setPen(QPen(QColor(40, 70, 120), 1.5));
  p.setBrush(grad);
  p.drawRoundedRect(r, 7, 7);
  return pix;
}

QPixmap LinkBitmap(const QSize& size) {
  QPixmap pix = Blank(size);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  // The globe is a centred circle: a 40 x 24 bitmap gives side 20 at (10, 2). Both dimensions must
  // exceed 4.
  const qreal side = qMin(size.width(), size.height()) - 4.0;
  const QRectF r((size.width() - side) / 2.0, (size.height() - side) / 2.0, side, side);
  QRadialGradient grad(r.center() - QPointF(side / 6, side / 6), side / 1.5);
  grad.setColorAt(0.0, QColor(150, 210, 255));
  grad.setColorAt(1.0, QColor(20, 80, 160));
  p.setPen(QPen(QColor(10, 40, 90), 1.2));
  p.setBrush(grad);
  p.drawEllipse(r);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(230, 240, 255), 1.0));
  p.drawEllipse(r.adjusted(side / 4, 0, -side / 4, 0));
  p.drawLine(QPointF(r.left(), r.center().y()), QPointF(r.right(), r.center().y()));
  p.drawLine(QPointF(r.center().x(), r.top()), QPointF(r.center().x(), r.bottom()));
  return pix;
}

QPixmap DeviceItemBitmap() {
  QPixmap pix = Blank(QSize(16, 16));
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  PaintBox(p, QRectF(1, 2, 14, 12), QColor(40, 90, 170));
  return pix;
}

QPixmap SlaveItemBitmap() {
  QPixmap pix = Blank(QSize(16, 16));
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(70, 0, 140), 1.2));
  p.setBrush(QColor(170, 120, 240));
  p.drawRoundedRect(QRectF(2.5, 3.5, 11, 9), 2, 2);
  p.setBrush(QColor(250, 250, 250));
  p.drawRect(QRectF(5, 6, 6, 4));
  return pix;
}

QPixmap LoginBackground(const QSize& size) {
  // No transparent fill is needed here, because the gradient covers every pixel.
  QPixmap pix(size);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient grad(0, 0, size.width(), size.height());
  grad.setColorAt(0.0, QColor(30, 60, 110));
  grad.setColorAt(1.0, QColor(79, 128, 189));
  p.fillRect(pix.rect(), grad);
  // A padlock on the left, where the dialog has no controls.
  const qreal h = size.height() * 0.55;
  // The padlock depends on the height alone: for 200, h is 110 and the body spans y 83.5 to 155.
  const QRectF body(size.height() * 0.35, (size.height() - h) / 2.0 + h * 0.35, h * 0.8, h * 0.65);
  p.setPen(QPen(QColor(230, 236, 245), h * 0.09));
  p.setBrush(Qt::NoBrush);
  const QRectF shackle(body.left() + body.width() * 0.2, body.top() - h * 0.35,
                       body.width() * 0.6, h * 0.6);
  // Angles are in sixteenths of a degree, so this draws only the upper half of the ellipse.
  p.drawArc(shackle, 0, 180 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(230, 236, 245));
  p.drawRoundedRect(body, h * 0.08, h * 0.08);
  p.setBrush(QColor(30, 60, 110));
  p.drawEllipse(QPointF(body.center().x(), body.center().y() - h * 0.04), h * 0.07, h * 0.07);
  return pix;
}

}  // namespace uiart
