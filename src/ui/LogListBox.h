// The main window's log list (list box 1058): one line per item, scrolled one
// line at a time, and able to make any line its top line, the last one
// included (a list box's top index), which leaves the space below it empty.
// Lines that all fit in the view do not scroll.
//
// User-interface thread only; other threads reach it through CUiLogList.
#pragma once

#include <QListWidget>

class CLogListBox final : public QListWidget {
  Q_OBJECT
 public:
  explicit CLogListBox(QWidget* parent = nullptr);

  // Scrolls so that line nIndex (clamped to the list) is the top line.
  void SetTopIndex(int nIndex);
  // The line shown at the top (0 for an empty list).
  int TopIndex() const;

 protected:
  // The scroll range reaches the last line as top line.
  void updateGeometries() override;
};
