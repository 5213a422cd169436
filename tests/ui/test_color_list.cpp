// The colour list control: which colour a cell gets, how the colour entries
// follow their rows through insertions and deletions, the contrast colour,
// and what is really painted.

#include <gtest/gtest.h>

#include <QTest>

#include <functional>
#include <memory>

#include "ui/ColorListCtrl.h"
#include "ui_support.h"

namespace {

using List = CColorListCtrl;

// The six colours differ from each other and from the white list background, so a cell that takes
// its colour from the wrong source shows up as a mismatch.
constexpr TColorRef kRed = MakeColorRef(200, 0, 0);
constexpr TColorRef kGreen = MakeColorRef(0, 160, 0);
constexpr TColorRef kBlue = MakeColorRef(0, 0, 200);
constexpr TColorRef kYellow = MakeColorRef(230, 220, 0);
constexpr TColorRef kGrey = MakeColorRef(128, 128, 128);
constexpr TColorRef kPink = MakeColorRef(250, 170, 200);

// Every test starts with a new list of five rows and three columns, so rows 0 to 4 and columns 0
// to 2 are the valid ones until a test changes the rows.
class ColorList : public ::testing::Test {
 protected:
  // One test also calls this directly to get a fresh list for each of its cases; assigning to the
  // pointer destroys the previous list. The application object must exist before the list, because
  // Qt widgets cannot be created without one.
  void SetUp() override {
    uitest::EnsureQtApp();
    list = std::make_unique<List>();
    list->setColumnCount(3);
    list->resize(360, 300);
    Fill(5);
  }

  // n rows whose first cell names the row.
  void Fill(int n) {
    // Rows are inserted in rising order, so on an empty list each one lands at the end. On a
    // filled list the new rows would go in front of the old ones.
    for (int row = 0; row < n; ++row) list->InsertItem(row, QString("row %1").arg(row));
  }

  // The background of each row in one column.
  std::vector<TColorRef> Column(int nColumn) const {
    // The length follows the current row count, so comparing the result with an expected vector
    // checks the number of rows as well as their colours.
    std::vector<TColorRef> colours;
    for (int row = 0; row < list->rowCount(); ++row) {
      colours.push_back(list->CellBackground(row, nColumn));
    }
    return colours;
  }

  TColorRef Bk() const { return list->BkColor(); }

  std::unique_ptr<List> list;
};

// ---- entries follow rows ---------------------------------------------------------

TEST_F(ColorList, ColourEntriesFollowTheirRows) {
  // The colour step runs first and the change step second; then one column is read from top to
  // bottom.
  struct Case {
    const char* name;
    std::function<void(List&)> colour;
    std::function<void(List&)> change;
    int column;
    std::vector<TColorRef> expected;  // backgrounds of the rows in that column
  };
  // The expected vectors need this value before any list is asked, so each case first asserts that
  // the list's background really is white.
  const TColorRef w = MakeColorRef(255, 255, 255);  // the list's background
  const Case cases[] = {
      {"a row inserted at the coloured row pushes the colour down",
       [](List& l) { l.SetRowColor(kRed, 3); }, [](List& l) { l.InsertItem(3, "new"); }, 0,
       {w, w, w, w, kRed, w}},
      {"a row inserted below leaves it", [](List& l) { l.SetRowColor(kRed, 3); },
       [](List& l) { l.InsertItem(4, "new"); }, 0, {w, w, w, kRed, w, w}},
      {"rows inserted by the table itself move it too", [](List& l) { l.SetRowColor(kRed, 1); },
       [](List& l) {
         // These calls use Qt's own insertRow and not InsertItem, so the entries have to follow in
         // this case too. Two insertions at the top move the entry from row 1 to row 3.
         l.insertRow(0);
         l.insertRow(0);
       },
       0, {w, w, w, kRed, w, w, w}},
      {"deleting row 2 of five coloured rows",
       [](List& l) {
         // Deleting row 2 removes blue, and yellow and grey move up from rows 3 and 4 to rows 2
         // and 3. Column 1 is read to show that a row entry covers more than the first cell.
         const TColorRef colours[] = {kRed, kGreen, kBlue, kYellow, kGrey};
         for (int row = 0; row < 5; ++row) l.SetRowColor(colours[row], row);
       },
       [](List& l) { l.DeleteItem(2); }, 1, {kRed, kGreen, kYellow, kGrey}},
      {"a cell colour moves with its row",
       [](List& l) { l.SetCellColor(kBlue, 2, 1); }, [](List& l) { l.InsertItem(0, "new"); }, 1,
       {w, w, w, kBlue, w, w}},
      {"a deleted row takes its cell colour along",
       [](List& l) {
         // The blue entry goes with row 2, and the pink one moves from row 3 to row 2. A blue cell
         // in the result would mean the deleted row's entry had stayed behind.
         l.SetCellColor(kBlue, 2, 1);
         l.SetCellColor(kPink, 3, 1);
       },
       [](List& l) { l.removeRow(2); }, 1, {w, w, kPink, w}},
      {"column colours stay when rows go", [](List& l) { l.SetColumnColor(kGreen, 2); },
       [](List& l) { l.DeleteItem(0); }, 2, {kGreen, kGreen, kGreen, kGreen}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ResetColors would not be enough here, since the previous case has also changed the rows.
    SetUp();
    ASSERT_EQ(Bk(), w);
    c.colour(*list);
    c.change(*list);
    EXPECT_EQ(Column(c.column), c.expected);
  }
}

// There are two ways to empty the list: setRowCount(0) drops row and cell entries but keeps column
// entries, while DeleteAllItems drops all three kinds.
TEST_F(ColorList, EmptyingTheListKeepsOnlyWhatItsWaySays) {
  list->SetRowColor(kRed, 1);
  list->SetCellColor(kBlue, 2, 2);
  list->SetColumnColor(kGreen, 0);
  list->setRowCount(0);  // the rows go one by one
  EXPECT_TRUE(list->RowEntries().empty());
  EXPECT_TRUE(list->CellEntries().empty());
  ASSERT_EQ(list->ColumnEntries().size(), 1u);
  // The new rows come up green in column 0, so the surviving column entry also applies to rows
  // added later.
  Fill(3);
  EXPECT_EQ(Column(0), (std::vector<TColorRef>{kGreen, kGreen, kGreen}));

  // Row and cell entries are set again because the first emptying removed them. The green column
  // entry is still there, so all three kinds are filled before DeleteAllItems.
  list->SetRowColor(kRed, 1);
  list->SetCellColor(kBlue, 2, 2);
  EXPECT_TRUE(list->DeleteAllItems());
  EXPECT_EQ(list->rowCount(), 0);
  EXPECT_TRUE(list->RowEntries().empty());
  EXPECT_TRUE(list->CellEntries().empty());
  EXPECT_TRUE(list->ColumnEntries().empty());
  Fill(3);
  EXPECT_EQ(Column(0), (std::vector<TColorRef>{Bk(), Bk(), Bk()}));
}

TEST_F(ColorList, RowOperationsCheckTheirRow) {
  EXPECT_EQ(list->InsertItem(-1, "x"), -1);
  // An index past the end is not refused: the row is appended and its real index, 5, is returned.
  // A negative index adds nothing and returns -1.
  EXPECT_EQ(list->InsertItem(99, "last"), 5);
  EXPECT_EQ(list->item(5, 0)->text(), QString("last"));
  // The list now has six rows, so 6 is the first index past the end.
  EXPECT_FALSE(list->DeleteItem(6));
  EXPECT_FALSE(list->DeleteItem(-1));
  EXPECT_EQ(list->rowCount(), 6);
}

// ---- which colour wins ------------------------------------------------------------

TEST_F(ColorList, TheCellEntryBeatsTheRowEntryWhichBeatsTheColumnEntry) {
  struct Case {
    const char* name;
    std::function<void(List&)> setUp;
    int row;
    int column;
    TColorRef expected;  // 0xFFFFFFFF: the list's background
  };
  constexpr TColorRef kBk = 0xFFFFFFFF;
  // Patterns are chosen by index: cell (1,1) has the even sum 2 and takes the first checkerboard
  // colour, (1,2) has the sum 3 and takes the second. With alternate rows, odd rows take the first
  // colour and even rows the second. In the row and column case the column is coloured first and
  // the row still wins.
  const Case cases[] = {
      {"nothing", [](List&) {}, 1, 1, kBk},
      {"row entry", [](List& l) { l.SetRowColor(kRed, 1); }, 1, 1, kRed},
      {"row entry of another row", [](List& l) { l.SetRowColor(kRed, 2); }, 1, 1, kBk},
      {"column entry", [](List& l) { l.SetColumnColor(kGreen, 1); }, 1, 1, kGreen},
      {"cell entry", [](List& l) { l.SetCellColor(kBlue, 1, 1); }, 1, 1, kBlue},
      {"cell entry of the next column", [](List& l) { l.SetCellColor(kBlue, 1, 2); }, 1, 1, kBk},
      {"row and cell", [](List& l) { l.SetRowColor(kRed, 1); l.SetCellColor(kBlue, 1, 1); }, 1, 1,
       kBlue},
      {"row and column", [](List& l) { l.SetColumnColor(kGreen, 1); l.SetRowColor(kRed, 1); }, 1,
       1, kRed},
      {"column and cell", [](List& l) { l.SetColumnColor(kGreen, 1); l.SetCellColor(kBlue, 1, 1); },
       1, 1, kBlue},
      {"checkerboard, even square", [](List& l) { l.SetCheckerboard(true, kYellow, kGrey); }, 1, 1,
       kYellow},
      {"checkerboard, odd square", [](List& l) { l.SetCheckerboard(true, kYellow, kGrey); }, 1, 2,
       kGrey},
      {"checkerboard off keeps the background",
       [](List& l) { l.SetCheckerboard(false, kYellow, kGrey); }, 1, 1, kBk},
      {"alternate rows, odd row", [](List& l) { l.SetAlternateRows(true, kPink, kYellow); }, 1, 0,
       kPink},
      {"alternate rows, even row", [](List& l) { l.SetAlternateRows(true, kPink, kYellow); }, 2, 0,
       kYellow},
      {"alternate rows override the checkerboard",
       [](List& l) {
         // Cell (1,2) would be blue by the checkerboard alone; pink shows that the row pattern is
         // used while both are on.
         l.SetCheckerboard(true, kGreen, kBlue);
         l.SetAlternateRows(true, kPink, kYellow);
       },
       1, 2, kPink},
      {"an entry beats the pattern",
       [](List& l) {
         l.SetAlternateRows(true, kPink, kYellow);
         l.SetColumnColor(kGreen, 0);
       },
       1, 0, kGreen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases change colours but not rows, so one list serves them all once its colours are
    // reset.
    list->ResetColors();
    c.setUp(*list);
    EXPECT_EQ(list->CellBackground(c.row, c.column), c.expected == kBk ? Bk() : c.expected);
  }
}

TEST_F(ColorList, TheFirstOfSeveralEntriesDecidesAndIsRemovedFirst) {
  struct Case {
    const char* name;
    std::function<void(List&, TColorRef)> add;
    std::function<void(List&)> remove;
  };
  const Case cases[] = {
      {"row", [](List& l, TColorRef c) { l.SetRowColor(c, 1); }, [](List& l) { l.RemoveRowColor(1); }},
      {"column", [](List& l, TColorRef c) { l.SetColumnColor(c, 1); },
       [](List& l) { l.RemoveColumnColor(1); }},
      {"cell", [](List& l, TColorRef c) { l.SetCellColor(c, 1, 1); },
       [](List& l) { l.RemoveCellColor(1, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list->ResetColors();
    // Setting a colour twice adds a second entry and does not overwrite the first. Red therefore
    // shows until one removal uncovers blue, and a second removal uncovers the background.
    c.add(*list, kRed);
    c.add(*list, kBlue);
    EXPECT_EQ(list->CellBackground(1, 1), kRed);
    c.remove(*list);
    EXPECT_EQ(list->CellBackground(1, 1), kBlue);
    c.remove(*list);
    EXPECT_EQ(list->CellBackground(1, 1), Bk());
    c.remove(*list);  // nothing left: harmless
    EXPECT_EQ(list->CellBackground(1, 1), Bk());
  }
}

TEST_F(ColorList, FindColorEntryAnswersTheFirstIndexOfItsKind) {
  // Indexes count separately within each kind, in the order of setting. The row entries are 0 for
  // row 4, 1 for red on row 2 and 2 for blue on row 2, so a search for row 2 answers 1.
  list->SetRowColor(kRed, 4);
  list->SetRowColor(kRed, 2);
  list->SetRowColor(kBlue, 2);
  list->SetColumnColor(kGreen, 1);
  list->SetCellColor(kBlue, 2, 0);
  list->SetCellColor(kBlue, 2, 1);
  struct Case {
    // The key is a row for row and cell entries and a column for column entries. The column field
    // matters for cells, where -1 is no wildcard and finds nothing. An unknown kind also answers
    // -1.
    int key;
    int kind;
    int column;
    int expected;
  };
  const Case cases[] = {
      {4, List::ENTRY_ROW, -1, 0},    {2, List::ENTRY_ROW, -1, 1},    {3, List::ENTRY_ROW, -1, -1},
      {1, List::ENTRY_COLUMN, -1, 0}, {2, List::ENTRY_COLUMN, -1, -1}, {2, List::ENTRY_CELL, 1, 1},
      {2, List::ENTRY_CELL, 0, 0},    {2, List::ENTRY_CELL, -1, -1},   {2, List::ENTRY_CELL, 2, -1},
      {2, 3, 1, -1},                  {2, -1, 1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list->FindColorEntry(c.key, c.kind, c.column), c.expected)
        << "key " << c.key << " kind " << c.kind << " column " << c.column;
  }
}

// Each channel is handled separately as the absolute difference from 220: 10 gives 210, 100 gives
// 120 and 255 gives 35. A channel at 220 gives 0.
TEST_F(ColorList, ContrastColourIsTheDistanceFrom220) {
  struct Case {
    TColorRef in;
    TColorRef out;
  };
  const Case cases[] = {
      {MakeColorRef(255, 255, 255), MakeColorRef(35, 35, 35)},
      {MakeColorRef(0, 0, 0), MakeColorRef(220, 220, 220)},
      {MakeColorRef(200, 0, 0), MakeColorRef(20, 220, 220)},
      {MakeColorRef(220, 220, 220), MakeColorRef(0, 0, 0)},
      {MakeColorRef(10, 100, 255), MakeColorRef(210, 120, 35)},
  };
  for (const Case& c : cases) EXPECT_EQ(List::ContrastColor(c.in), c.out) << std::hex << c.in;
}

TEST_F(ColorList, ResetColorsSwitchesEverythingOff) {
  list->SetRowColor(kRed, 0);
  list->SetColumnColor(kGreen, 1);
  list->SetCellColor(kBlue, 2, 2);
  list->SetCheckerboard(true, kYellow, kGrey);
  list->SetAlternateRows(true, kPink, kYellow);
  list->SetAutoContrast(true);
  TColorRef text = 0;
  // With auto contrast on, the cell reports a text colour derived from its background. After the
  // reset the same call must return false.
  ASSERT_TRUE(list->CellTextColor(0, 0, &text));
  EXPECT_EQ(text, List::ContrastColor(kRed));
  list->ResetColors();
  // These nine cells include the coloured row, column and cell, and the patterns would colour the
  // others, so any setting left on would show.
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) EXPECT_EQ(list->CellBackground(row, col), Bk());
  }
  EXPECT_FALSE(list->CellTextColor(0, 0, &text));
}

// ---- painting -------------------------------------------------------------------------

TEST_F(ColorList, CellsArePaintedInTheirColours) {
  // Selection and the current item are cleared so that their highlighting does not cover the cell
  // colours being sampled.
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->setCurrentItem(nullptr);
  list->SetRowColor(kRed, 1);
  list->SetColumnColor(kGreen, 2);
  list->SetCellColor(kBlue, 3, 1);
  list->SetAutoContrast(true);
  list->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(list.get()));
  uitest::Pump(20);
  // The viewport is grabbed, not the whole list, because visualRect answers in viewport
  // coordinates and the headers would shift them.
  const QImage shot = list->viewport()->grab().toImage();
  auto pixelOf = [&](int row, int col) {
    // The sample is taken close to the right edge at mid height, away from the left-aligned text
    // and inside the grid line.
    const QRect cell = list->visualRect(list->model()->index(row, col));
    return QColor(shot.pixel(cell.right() - 3, cell.center().y()));
  };
  struct Case {
    int row;
    int column;
    TColorRef colour;
  };
  // Cell (1,2) lies in both the red row and the green column, so the painted result must follow
  // the same precedence as CellBackground.
  const Case cases[] = {
      {0, 0, Bk()}, {1, 0, kRed}, {1, 2, kRed}, {0, 2, kGreen}, {3, 1, kBlue}, {3, 2, kGreen},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pixelOf(c.row, c.column), ColorFromRef(c.colour)) << c.row << "," << c.column;
  }

  // The text of the red row is drawn in its contrast colour.
  list->item(1, 0)->setText("MMMMMMMM");
  uitest::Pump(20);
  // A new grab is needed because the first image was taken before the text changed.
  const QImage again = list->viewport()->grab().toImage();
  const QRect cell = list->visualRect(list->model()->index(1, 0));
  const QColor want = ColorFromRef(List::ContrastColor(kRed));
  int near = 0;
  for (int y = cell.top(); y <= cell.bottom(); ++y) {
    for (int x = cell.left(); x <= cell.right(); ++x) {
      const QColor p(again.pixel(x, y));
      // The wanted colour is (20, 220, 220), so a match needs red below 50 and green and blue from
      // 191 to 249. The red background (200, 0, 0) is far outside that and cannot be counted.
      if (std::abs(p.red() - want.red()) < 30 && std::abs(p.green() - want.green()) < 30 &&
          std::abs(p.blue() - want.blue()) < 30) {
        ++near;
      }
    }
  }
  // Smoothed letter edges blend with the background and may miss the tolerance, so the test asks
  // for a modest number of matching pixels and not an exact count.
  EXPECT_GT(near, 10);
}

}  // namespace
