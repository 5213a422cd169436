/*
 * Keeps three lists of colour entries (rows, columns, cells) and three switchable patterns, and
 * resolves them into one background and one text colour per cell at paint time. The delegate asks
 * the list for both colours whenever a cell is drawn, so no colour is stored in the table items.
 * Setters only change this state and then redraw. Row signals from the model renumber the row and
 * cell entries, which keeps a colour on its row whichever call inserted or removed rows.
 */
#include "ui/ColorListCtrl.h"

#include <QStyledItemDelegate>

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int kContrastPivot = 220;

TColorRef RefFromColor(const QColor& color) {
  return MakeColorRef(color.red(), color.green(), color.blue());
}

// Sets each cell's background (and with auto contrast its text colour) as the
// list decides; the style then draws the cell as usual.
class CColorListDelegate final : public QStyledItemDelegate {
 public:
  explicit CColorListDelegate(CColorListCtrl* list) : QStyledItemDelegate(list), m_pList(list) {}

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    // This must follow the base call, which fills the option from the model and would otherwise
    // overwrite the brush.
    option->backgroundBrush = ColorFromRef(m_pList->CellBackground(index.row(), index.column()));
    TColorRef text = 0;
    if (m_pList->CellTextColor(index.row(), index.column(), &text)) {
      option->palette.setColor(QPalette::Text, ColorFromRef(text));
    }
  }

 private:
  // Not owned: the list is also the delegate's QObject parent and deletes it.
  CColorListCtrl* m_pList;
};

// Erases the first element that matches, if any.
template <typename T, typename Pred>
void EraseFirst(std::vector<T>& list, Pred pred) {
  const auto it = std::find_if(list.begin(), list.end(), pred);
  if (it != list.end()) list.erase(it);
}

}  // namespace

CColorListCtrl::CColorListCtrl(QWidget* parent) : QTableWidget(parent) {
  // setItemDelegate takes no ownership; the parent passed to the constructor does.
  setItemDelegate(new CColorListDelegate(this));
  connect(model(), &QAbstractItemModel::rowsInserted, this,
          [this](const QModelIndex&, int first, int last) {
            // Both ends of the model's range are inclusive: rows 2 to 4 give a count of 3.
            OnColorListInsertItem(first, last - first + 1);
          });
  connect(model(), &QAbstractItemModel::rowsRemoved, this,
          [this](const QModelIndex&, int first, int last) {
            // Going from the last row up keeps the numbers still to be handled valid. For rows 2
            // to 4, an entry on row 5 moves to 4, 3 and finally 2.
            for (int row = last; row >= first; --row) OnColorListDeleteItem(row);
          });
}

// A row signal arriving after this body would run the lambdas on entry lists that are already
// destroyed.
CColorListCtrl::~CColorListCtrl() {
  // The base class removes the rows after this destructor.
  disconnect(model(), nullptr, this, nullptr);
}

void CColorListCtrl::Redraw() {
  update();
  // repaint() draws before it returns, so each setter on a visible list costs a full paint. With
  // updates switched off nothing is drawn until they are enabled again, which suits a batch of
  // colour changes.
  if (isVisible() && updatesEnabled()) {
    viewport()->repaint();
  } else {
    viewport()->update();
  }
}

TColorRef CColorListCtrl::BkColor() const { return RefFromColor(palette().color(QPalette::Base)); }

// ---- entries -----------------------------------------------------------------

void CColorListCtrl::SetRowColor(TColorRef color, int nRow) {
  // Appends without looking for an earlier entry of the row. Lookups take the first match, so red
  // and then blue on row 3 shows red until RemoveRowColor(3) uncovers blue.
  m_rowEntries.push_back({color, nRow});
  Redraw();
}

void CColorListCtrl::SetColumnColor(TColorRef color, int nColumn) {
  m_columnEntries.push_back({color, nColumn});
  Redraw();
}

void CColorListCtrl::SetCellColor(TColorRef color, int nRow, int nColumn) {
  m_cellEntries.push_back({color, nRow, nColumn});
  Redraw();
}

int CColorListCtrl::FindColorEntry(int nKey, int nKind, int nColumn) const {
  auto indexOf = [](const auto& list, auto pred) {
    const auto it = std::find_if(list.begin(), list.end(), pred);
    return it == list.end() ? -1 : static_cast<int>(it - list.begin());
  };
  switch (nKind) {
    case ENTRY_ROW:
      return indexOf(m_rowEntries, [&](const TRowEntry& e) { return e.nRow == nKey; });
    case ENTRY_COLUMN:
      return indexOf(m_columnEntries, [&](const TColumnEntry& e) { return e.nColumn == nKey; });
    case ENTRY_CELL:
      // A cell needs both coordinates, so leaving out the column finds nothing.
      if (nColumn < 0) return -1;
      return indexOf(m_cellEntries,
                     [&](const TCellEntry& e) { return e.nRow == nKey && e.nColumn == nColumn; });
    default: return -1;
  }
}

void CColorListCtrl::RemoveRowColor(int nRow) {
  EraseFirst(m_rowEntries, [&](const TRowEntry& e) { return e.nRow == nRow; });
  Redraw();
}

void CColorListCtrl::RemoveColumnColor(int nColumn) {
  EraseFirst(m_columnEntries, [&](const TColumnEntry& e) { return e.nColumn == nColumn; });
  Redraw();
}

void CColorListCtrl::RemoveCellColor(int nRow, int nColumn) {
  EraseFirst(m_cellEntries,
             [&](const TCellEntry& e) { return e.nRow == nRow && e.nColumn == nColumn; });
  Redraw();
}

void CColorListCtrl::SetCheckerboard(bool bOn, TColorRef evenSquare, TColorRef oddSquare) {
  m_evenSquareColor = evenSquare;
  m_oddSquareColor = oddSquare;
  m_checkerboard = bOn ? 1 : 0;
  Redraw();
}

// The odd colour comes first here, whereas SetCheckerboard takes the even one first. Rows count
// from 0, so the top row gets evenRow.
void CColorListCtrl::SetAlternateRows(bool bOn, TColorRef oddRow, TColorRef evenRow) {
  m_oddRowColor = oddRow;
  m_evenRowColor = evenRow;
  m_alternateRows = bOn ? 1 : 0;
  Redraw();
}

void CColorListCtrl::SetAutoContrast(bool bOn) {
  m_autoContrast = bOn ? 1 : 0;
  Redraw();
}

void CColorListCtrl::ResetColors() {
  m_rowEntries.clear();
  m_columnEntries.clear();
  m_cellEntries.clear();
  m_checkerboard = 0;
  m_alternateRows = 0;
  m_autoContrast = 0;
  Redraw();
}

// Red sits in the low byte. White (255 each) gives 35 per channel and black gives 220, so results
// stay within a byte.
TColorRef CColorListCtrl::ContrastColor(TColorRef color) {
  const int r = static_cast<int>(color & 0xFF);
  const int g = static_cast<int>((color >> 8) & 0xFF);
  const int b = static_cast<int>((color >> 16) & 0xFF);
  return MakeColorRef(std::abs(kContrastPivot - r), std::abs(kContrastPivot - g),
                      std::abs(kContrastPivot - b));
}

// ---- rows ----------------------------------------------------------------------

int CColorListCtrl::InsertItem(int nRow, const QString& text) {
  if (nRow < 0) return -1;
  // A row past the end is clamped to an append. Callers should colour the returned row, and only
  // after this call: an entry already set for row 5 moves to 6 when row 5 is inserted.
  const int row = std::min(nRow, rowCount());
  insertRow(row);
  setItem(row, 0, new QTableWidgetItem(text));
  return row;
}

bool CColorListCtrl::DeleteItem(int nRow) {
  if (nRow < 0 || nRow >= rowCount()) return false;
  removeRow(nRow);
  return true;
}

bool CColorListCtrl::DeleteAllItems() {
  // Clearing first leaves the removal signals no entries to renumber. Pattern switches stay as
  // they are.
  OnColorListDeleteAllItems();
  setRowCount(0);
  Redraw();
  return true;
}

void CColorListCtrl::OnColorListInsertItem(int nFirst, int nCount) {
  for (TRowEntry& e : m_rowEntries) {
    if (e.nRow >= nFirst) e.nRow += nCount;
  }
  for (TCellEntry& e : m_cellEntries) {
    if (e.nRow >= nFirst) e.nRow += nCount;
  }
}

void CColorListCtrl::OnColorListDeleteItem(int nRow) {
  // Erasing has to precede the renumbering below; otherwise the entry of the next row would take
  // this number and be erased too. Duplicates for the row go as well.
  m_rowEntries.erase(std::remove_if(m_rowEntries.begin(), m_rowEntries.end(),
                                    [&](const TRowEntry& e) { return e.nRow == nRow; }),
                     m_rowEntries.end());
  m_cellEntries.erase(std::remove_if(m_cellEntries.begin(), m_cellEntries.end(),
                                     [&](const TCellEntry& e) { return e.nRow == nRow; }),
                      m_cellEntries.end());
  for (TRowEntry& e : m_rowEntries) {
    if (e.nRow > nRow) --e.nRow;
  }
  for (TCellEntry& e : m_cellEntries) {
    if (e.nRow > nRow) --e.nRow;
  }
}

void CColorListCtrl::OnColorListDeleteAllItems() {
  m_rowEntries.clear();
  m_columnEntries.clear();
  m_cellEntries.clear();
}

// ---- drawing -------------------------------------------------------------------

TColorRef CColorListCtrl::CellBackground(int nRow, int nColumn) const {
  TColorRef background = BkColor();
  const bool pattern = m_checkerboard != 0 || m_alternateRows != 0;
  if (m_checkerboard != 0) {
    background = (nRow + nColumn) % 2 == 0 ? m_evenSquareColor : m_oddSquareColor;
  }
  // Alternate rows win over the checkerboard when both are on.
  if (m_alternateRows != 0) background = nRow % 2 == 0 ? m_evenRowColor : m_oddRowColor;
  const int nRowEntry = FindColorEntry(nRow, ENTRY_ROW);
  const int nColumnEntry = FindColorEntry(nColumn, ENTRY_COLUMN);
  const int nCellEntry = FindColorEntry(nRow, ENTRY_CELL, nColumn);
  // A cell entry beats a row entry, which beats a column entry; the patterns show only where none
  // of them matches.
  if (nCellEntry >= 0) return m_cellEntries[static_cast<std::size_t>(nCellEntry)].color;
  if (nRowEntry >= 0) return m_rowEntries[static_cast<std::size_t>(nRowEntry)].color;
  if (nColumnEntry >= 0) return m_columnEntries[static_cast<std::size_t>(nColumnEntry)].color;
  return pattern ? background : BkColor();
}

bool CColorListCtrl::CellTextColor(int nRow, int nColumn, TColorRef* pColor) const {
  if (m_autoContrast == 0) return false;
  // A null pColor is allowed and merely asks whether auto contrast is on.
  if (pColor != nullptr) *pColor = ContrastColor(CellBackground(nRow, nColumn));
  return true;
}
