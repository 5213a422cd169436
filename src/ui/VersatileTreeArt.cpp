/*
 * Draws the check boxes in code and turns them and the item bitmaps into ARGB images for the tree.
 * LoadTreeBitmap supplies the parts, JoinCheckBitmap puts two of them side by side, and
 * GreyedImage recolours a finished picture. KeyOutColor runs in these steps to turn mask pixels
 * into alpha. Null images pass through as null, so a caller needs to test just the end result.
 */
#include "ui/VersatileTreeArt.h"

#include <QPainter>
#include <QPixmap>

#include "ui/UiArt.h"

namespace treeart {
namespace {

constexpr TColorRef kMaskColor = uicolor::kTreeMask;

// The fill is needed because a new QImage holds undefined pixels.
QImage BlankImage(int side) {
  QImage img(side, side, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  return img;
}

// The box itself: a white square with a dark frame, one pixel in from the edge.
void PaintBox(QPainter& p, int side) {
  // Half-pixel coordinates centre the 1-pixel pen on whole pixels, which keeps the frame sharp
  // under antialiasing: side 16 puts it on pixels 2 and 13.
  const QRectF box(2.5, 2.5, side - 5.0, side - 5.0);
  p.setPen(QPen(QColor(28, 81, 128), 1.0));
  p.setBrush(QColor(255, 255, 255));
  p.drawRect(box);
}

QImage CheckedBox(int side) {
  QImage img = BlankImage(side);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  PaintBox(p, side);
  QPen tick(QColor(33, 33, 33), side / 8.0);
  tick.setCapStyle(Qt::RoundCap);
  tick.setJoinStyle(Qt::RoundJoin);
  p.setPen(tick);
  const qreal s = side;
  const QPointF points[] = {{s * 0.28, s * 0.52}, {s * 0.43, s * 0.68}, {s * 0.72, s * 0.33}};
  p.drawPolyline(points, 3);
  return img;
}

QImage UncheckedBox(int side) {
  QImage img = BlankImage(side);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  PaintBox(p, side);
  return img;
}

}  // namespace

QImage KeyOutColor(const QImage& image, TColorRef key) {
  if (image.isNull()) return image;
  QImage out = image.convertToFormat(QImage::Format_ARGB32);
  const QRgb keyRgb = ColorFromRef(key).rgb();
  for (int y = 0; y < out.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      // Only opaque pixels are compared, so one that is already transparent or partly so stays as
      // it is, and keying an image twice changes nothing more.
      if (qAlpha(line[x]) == 255 && (line[x] | 0xFF000000u) == keyRgb) line[x] = 0;
    }
  }
  return out;
}

QImage LoadTreeBitmap(int nBitmapId) {
  switch (nBitmapId) {
    case IDB_TREE_CHECKED: return CheckedBox(kCheckBitmapSide);
    case IDB_TREE_BLANK: return BlankImage(kCheckBitmapSide);
    case IDB_TREE_UNCHECKED: return UncheckedBox(kCheckBitmapSide);
    case uiart::IDB_DEVICE:
      return KeyOutColor(uiart::DeviceItemBitmap().toImage(), kMaskColor);
    case uiart::IDB_SLAVE:
      return KeyOutColor(uiart::SlaveItemBitmap().toImage(), kMaskColor);
    default: return QImage();
  }
}

QImage JoinCheckBitmap(const QImage& check, bool checkIsBlank, const QImage& item) {
  if (check.isNull() || item.isNull()) return QImage();
  const QSize half = item.size();
  QImage box = check;
  if (box.size() != half) {
    box = box.scaled(half, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  // A 16 x 16 item gives a 32 x 16 picture.
  QImage joined(half.width() * 2, half.height(), QImage::Format_ARGB32);
  joined.fill(Qt::transparent);
  QPainter p(&joined);
  // Source mode copies alpha values as they are instead of blending them.
  p.setCompositionMode(QPainter::CompositionMode_Source);
  const QImage& first = checkIsBlank ? item : box;
  const QImage& second = checkIsBlank ? box : item;
  p.drawImage(0, 0, first);
  p.drawImage(half.width(), 0, second);
  p.end();
  return KeyOutColor(joined, kMaskColor);
}

QImage GreyedImage(const QImage& image, const QColor& grey) {
  if (image.isNull()) return image;
  // Mask pixels must become transparent first, or the loop below would paint them grey.
  QImage out = KeyOutColor(image, kMaskColor);
  const QRgb greyRgb = grey.rgb() | 0xFF000000u;
  for (int y = 0; y < out.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      // A partly transparent pixel becomes fully opaque grey.
      if (qAlpha(line[x]) != 0) line[x] = greyRgb;
    }
  }
  return out;
}

}  // namespace treeart
