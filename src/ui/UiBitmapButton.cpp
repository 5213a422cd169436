/*
 * A push button that draws itself entirely, picture first and caption on top, with the enter and
 * leave events recording the hover state that the next paint turns into a text colour.
 */
#include "ui/UiBitmapButton.h"

#include <QEnterEvent>
#include <QPainter>

CBitmapButton::CBitmapButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent),
      m_normal(ColorFromRef(uicolor::kButtonText)),
      m_hover(ColorFromRef(uicolor::kButtonHoverText)) {
  setCursor(Qt::PointingHandCursor);
  // Inside a QDialog, push buttons are auto-default, so Enter could otherwise click one.
  setAutoDefault(false);
  setFlat(true);
  setAttribute(Qt::WA_Hover);
}

void CBitmapButton::SetBitmap(const QPixmap& bitmap) {
  m_bitmap = bitmap;
  // A null bitmap leaves any size fixed earlier in place.
  if (!bitmap.isNull()) setFixedSize(bitmap.size());
  update();
}

void CBitmapButton::SetTextColors(TColorRef normal, TColorRef hover) {
  m_normal = ColorFromRef(normal);
  m_hover = ColorFromRef(hover);
  update();
}

void CBitmapButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A checked button stays drawn as pressed, one pixel lower.
  const bool pressed = isDown() || isChecked();
  const int shift = pressed ? 1 : 0;
  if (!m_bitmap.isNull()) {
    if (pressed) p.setOpacity(0.85);
    p.drawPixmap(0, shift, m_bitmap);
    p.setOpacity(1.0);
  }
  QColor color = m_hovered ? m_hover : m_normal;
  // Disabled wins over hover unless the button keeps its colours.
  if (!isEnabled() && !m_keepColorWhenDisabled) {
    color = palette().color(QPalette::Disabled, QPalette::ButtonText);
  }
  p.setPen(color);
  QFont f = font();
  f.setBold(true);
  p.setFont(f);
  const int wrap = m_bitmap.isNull() ? 0 : Qt::TextWordWrap;
  p.drawText(rect().translated(0, shift), Qt::AlignCenter | wrap, text());
}

void CBitmapButton::enterEvent(QEnterEvent* event) {
  m_hovered = true;
  update();
  QPushButton::enterEvent(event);
}

void CBitmapButton::leaveEvent(QEvent* event) {
  m_hovered = false;
  update();
  QPushButton::leaveEvent(event);
}
