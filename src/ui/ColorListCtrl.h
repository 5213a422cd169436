// CColorListCtrl: the program's report list with background colours per row,
// per column and per cell, optional checkerboard or alternating-row
// backgrounds and an optional automatic contrast text colour (the main
// window's status list and the slave page's list are instances).
//
// The colour entries stay attached to their rows: rows inserted at or above
// an entry move it down, a deleted row takes its row and cell entries with it
// and the rows below move up. Column entries never move. DeleteAllItems
// empties every entry, the column entries included; removing all rows in any
// other way (setRowCount(0)) removes only the row and cell entries, as
// deleting each row would.
//
// Colours are COLORREF values (0x00BBGGRR). User-interface thread only.
#pragma once

#include <QTableWidget>

#include <cstdint>
#include <vector>

#include "ui/UiColor.h"

class CColorListCtrl : public QTableWidget {
  Q_OBJECT
 public:
  struct TRowEntry {
    TColorRef color;
    std::int32_t nRow;
  };
  struct TColumnEntry {
    TColorRef color;
    std::int32_t nColumn;
  };
  struct TCellEntry {
    TColorRef color;
    std::int32_t nRow;
    std::int32_t nColumn;
  };
  // What FindColorEntry looks for.
  enum EEntryKind : int { ENTRY_ROW = 0, ENTRY_COLUMN = 1, ENTRY_CELL = 2 };

  explicit CColorListCtrl(QWidget* parent = nullptr);
  ~CColorListCtrl() override;
  CColorListCtrl(const CColorListCtrl&) = delete;
  CColorListCtrl& operator=(const CColorListCtrl&) = delete;

  void SetRowColor(TColorRef color, int nRow);
  void SetColumnColor(TColorRef color, int nColumn);
  void SetCellColor(TColorRef color, int nRow, int nColumn);
  // Index of the first entry of the kind for the key (and column, for a
  // cell); -1 when there is none or for an unknown kind.
  int FindColorEntry(int nKey, int nKind, int nColumn = -1) const;
  // Each removes the first matching entry, if any, then redraws.
  void RemoveRowColor(int nRow);
  void RemoveColumnColor(int nColumn);
  void RemoveCellColor(int nRow, int nColumn);
  void SetCheckerboard(bool bOn, TColorRef evenSquare, TColorRef oddSquare);
  void SetAlternateRows(bool bOn, TColorRef oddRow, TColorRef evenRow);
  void SetAutoContrast(bool bOn);
  // Empties the three entry lists and switches all three patterns off.
  void ResetColors();
  // Each of red, green and blue becomes |220 - channel|.
  static TColorRef ContrastColor(TColorRef color);

  // The list's own item operations, as the report list has them.
  int InsertItem(int nRow, const QString& text);
  bool DeleteItem(int nRow);
  // Removes every row and every colour entry.
  bool DeleteAllItems();

  // What a cell is drawn with.
  TColorRef CellBackground(int nRow, int nColumn) const;
  // The contrast text colour when auto contrast is on; otherwise false.
  bool CellTextColor(int nRow, int nColumn, TColorRef* pColor) const;

  const std::vector<TRowEntry>& RowEntries() const { return m_rowEntries; }
  const std::vector<TColumnEntry>& ColumnEntries() const { return m_columnEntries; }
  const std::vector<TCellEntry>& CellEntries() const { return m_cellEntries; }
  TColorRef BkColor() const;

 private:
  // Row notifications of the model.
  void OnColorListInsertItem(int nFirst, int nCount);
  void OnColorListDeleteItem(int nRow);
  void OnColorListDeleteAllItems();
  void Redraw();

  std::vector<TRowEntry> m_rowEntries;
  std::vector<TColumnEntry> m_columnEntries;
  std::vector<TCellEntry> m_cellEntries;
  TColorRef m_oddSquareColor = 0;
  TColorRef m_evenSquareColor = 0;
  TColorRef m_oddRowColor = 0;
  TColorRef m_evenRowColor = 0;
  std::uint8_t m_checkerboard = 0;
  std::uint8_t m_alternateRows = 0;
  std::uint8_t m_autoContrast = 0;
};
