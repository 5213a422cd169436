#include "ui/LogListBox.h"

#include <QScrollBar>

#include <algorithm>

CLogListBox::CLogListBox(QWidget* parent) : QListWidget(parent) {
  // Scrolled by lines: the scroll bar's value is the top line's index.
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  setUniformItemSizes(true);
}

void CLogListBox::updateGeometries() {
  QScrollBar* bar = verticalScrollBar();
  const int nTop = bar->value();
  QListWidget::updateGeometries();
  // Only while the lines do not fit anyway: a range that made the scroll bar
  // appear would shrink the view and lay it out again, without end. Lines
  // that all fit have nothing to scroll.
  if (bar->maximum() > 0) bar->setMaximum(std::max(bar->maximum(), count() - 1));
  bar->setValue(nTop);
}

void CLogListBox::SetTopIndex(int nIndex) {
  if (count() == 0) return;
  doItemsLayout();
  verticalScrollBar()->setValue(std::clamp(nIndex, 0, count() - 1));
}

int CLogListBox::TopIndex() const { return count() == 0 ? 0 : verticalScrollBar()->value(); }
