// The main window's bitmap buttons: a picture under the caption (both drawn
// over the window's background), the caption in one colour while the pointer
// is over the button and another otherwise, a pressed look that shifts the
// picture down, a pointing-hand cursor and a tooltip.
#pragma once

#include <QPixmap>
#include <QPushButton>

#include "ui/UiColor.h"

class CBitmapButton : public QPushButton {
  Q_OBJECT
 public:
  explicit CBitmapButton(const QString& text, QWidget* parent = nullptr);

  void SetBitmap(const QPixmap& bitmap);
  void SetTextColors(TColorRef normal, TColorRef hover);
  // A disabled button normally shows greyed text; a display-only button (the
  // clock) keeps its own colour.
  void SetKeepColorWhenDisabled(bool keep) { m_keepColorWhenDisabled = keep; }
  bool IsHovered() const { return m_hovered; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QPixmap m_bitmap;
  QColor m_normal;
  QColor m_hover;
  bool m_hovered = false;
  bool m_keepColorWhenDisabled = false;
};
