// The versatile tree control driven by mouse and keyboard events: Ctrl and
// Shift selection, the rubber band, check-box clicks, expanding, drag and
// drop, Delete, label editing and the popup menu.

#include <QCursor>
#include <QLineEdit>
#include <QMenu>

#include "test_versatile_tree_support.h"

namespace {

using treetest::Strings;
using treetest::TItemLook;
using Tree = CVersatileTreeCtrl;

constexpr Qt::KeyboardModifiers kNone = Qt::NoModifier;
constexpr Qt::KeyboardModifiers kCtrl = Qt::ControlModifier;
constexpr Qt::KeyboardModifiers kShift = Qt::ShiftModifier;

// R1 [a, b [b1], c, d], R2 [e], R3 with R1 and R2 expanded, b collapsed.
class TreeInput : public treetest::TreeFixture {
 protected:
  // The base fixture runs first, since the items are added to its tree.
  void SetUp() override {
    TreeFixture::SetUp();
    BuildSelectionTree();
  }

  // Shown from top to bottom the rows are R1, a, b, c, d, R2, e, R3; b1 is hidden until b is
  // expanded. Tests that call NewTree call this again, so that the members point to items of the
  // new tree.
  void BuildSelectionTree() {
    r1 = Add("R1");
    a = Add("a", r1);
    b = Add("b", r1);
    b1 = Add("b1", b);
    c = Add("c", r1);
    d = Add("d", r1);
    r2 = Add("R2");
    e = Add("e", r2);
    r3 = Add("R3");
    r1->setExpanded(true);
    r2->setExpanded(true);
  }

  // Looks an item up by its exact text at any depth, or gives null. Tables of cases use names
  // because the items are made anew for each case; the names must be unique, as the first match
  // wins.
  QTreeWidgetItem* Named(const std::string& name) const {
    const QList<QTreeWidgetItem*> found =
        tree->findItems(QString::fromStdString(name), Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.front();
  }

  QTreeWidgetItem* r1 = nullptr;
  QTreeWidgetItem* a = nullptr;
  QTreeWidgetItem* b = nullptr;
  QTreeWidgetItem* b1 = nullptr;
  QTreeWidgetItem* c = nullptr;
  QTreeWidgetItem* d = nullptr;
  QTreeWidgetItem* r2 = nullptr;
  QTreeWidgetItem* e = nullptr;
  QTreeWidgetItem* r3 = nullptr;
};

// ---- clicks and keys ------------------------------------------------------------

TEST_F(TreeInput, ClicksSelectByTheirModifiers) {
  struct TClick {
    const char* item;
    Qt::KeyboardModifiers mods;
  };
  struct Case {
    const char* name;
    std::vector<TClick> clicks;
    Strings selected;
  };
  // The expected lists are in tree order, not click order: R3 is clicked first in one case and
  // still comes last. There the Shift range starts at a, the item clicked last with Ctrl, and R3
  // outside the range survives.
  const Case cases[] = {
      {"a plain click replaces the selection", {{"a", kNone}, {"c", kNone}}, {"c"}},
      {"Ctrl adds", {{"a", kNone}, {"c", kCtrl}}, {"a", "c"}},
      {"Ctrl on a selected item takes it out", {{"a", kNone}, {"c", kCtrl}, {"a", kCtrl}}, {"c"}},
      {"Ctrl twice on the caret selects it again", {{"a", kNone}, {"a", kCtrl}, {"a", kCtrl}},
       {"a"}},
      {"Shift selects downward", {{"a", kNone}, {"d", kShift}}, {"a", "b", "c", "d"}},
      {"Shift selects upward", {{"d", kNone}, {"a", kShift}}, {"a", "b", "c", "d"}},
      {"Shift across roots", {{"c", kNone}, {"e", kShift}}, {"c", "d", "R2", "e"}},
      {"Shift keeps what Ctrl added", {{"R3", kNone}, {"a", kCtrl}, {"c", kShift}},
       {"a", "b", "c", "R3"}},
      {"a plain click after Ctrl clicks", {{"a", kNone}, {"c", kCtrl}, {"d", kNone}}, {"d"}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A new tree for each case keeps the selection and caret of one case out of the next.
    NewTree();
    BuildSelectionTree();
    for (const TClick& click : cs.clicks) ClickLabel(Named(click.item), click.mods);
    EXPECT_EQ(SelectionTexts(), cs.selected);
    ASSERT_FALSE(selections.empty());
    EXPECT_EQ(selections.back(), cs.selected) << "the parent hears of the last list";
    // The control's list and the items' own selected flags must agree.
    for (QTreeWidgetItem* p : tree->SelectionList()) EXPECT_TRUE(p->isSelected());
  }
}

// A range marks hidden children as selected, but the selection list holds only items that are
// shown. The two therefore differ while b is collapsed.
TEST_F(TreeInput, AShiftRangeTakesInTheChildrenOfCollapsedItems) {
  ClickLabel(a);
  ClickLabel(d, kShift);
  EXPECT_TRUE(b1->isSelected());
  EXPECT_EQ(SelectionTexts(), (Strings{"a", "b", "c", "d"})) << "b1 is not shown";
  // With b open, b1 has a row, and the rebuilt list takes it in between b and c without another
  // click.
  b->setExpanded(true);
  tree->RebuildSelectionList();
  EXPECT_EQ(SelectionTexts(), (Strings{"a", "b", "b1", "c", "d"}));
}

TEST_F(TreeInput, ShiftWithTheArrowKeysGrowsAndShrinksTheSelection) {
  struct Step {
    int key;
    Qt::KeyboardModifiers mods;
    Strings selected;
  };
  // A plain key moves the caret and starts a new range there. From b, Shift+Down twice reaches d
  // and Shift+Up shrinks the range back to c. The next plain Down goes to d, which shows that the
  // caret stood at c and not at the range's start.
  const Step steps[] = {
      {Qt::Key_Down, kNone, {"b"}},
      {Qt::Key_Down, kShift, {"b", "c"}},
      {Qt::Key_Down, kShift, {"b", "c", "d"}},
      {Qt::Key_Up, kShift, {"b", "c"}},
      {Qt::Key_Down, kNone, {"d"}},
      {Qt::Key_Home, kNone, {"R1"}},
      {Qt::Key_End, kNone, {"R3"}},
  };
  ClickLabel(a);
  for (const Step& step : steps) {
    SCOPED_TRACE(QKeySequence(step.key | step.mods.toInt()).toString().toStdString());
    Key(step.key, step.mods);
    EXPECT_EQ(SelectionTexts(), step.selected);
    EXPECT_EQ(selections.back(), step.selected);
  }
}

// Right first expands a collapsed item and only then steps to its first child. Left undoes this in
// reverse: it climbs to the parent first, then collapses it.
TEST_F(TreeInput, ArrowKeysExpandCollapseAndClimb) {
  ClickLabel(b);
  Key(Qt::Key_Right);
  EXPECT_TRUE(b->isExpanded());
  Key(Qt::Key_Right);
  EXPECT_EQ(tree->currentItem(), b1);
  Key(Qt::Key_Left);
  EXPECT_EQ(tree->currentItem(), b);
  Key(Qt::Key_Left);
  EXPECT_FALSE(b->isExpanded());
  EXPECT_EQ(SelectionTexts(), Strings{"b"});
}

// A double click on a check box does not expand its item; that restraint must not carry over to
// the keyboard.
TEST_F(TreeInput, TheKeyboardStillExpandsAfterACheckBoxClick) {
  TItemLook boxed;
  boxed.checkBox = true;
  QTreeWidgetItem* item = Add("boxed", nullptr, boxed);
  Add("child", item);
  ClickLabel(r3);
  Click(CheckBoxPoint(item));
  ASSERT_EQ(Data(item)->isChecked, 1);
  // The box click left the caret on R3, so one Down reaches the new item, which was added right
  // below it.
  Key(Qt::Key_Down);
  ASSERT_EQ(tree->currentItem(), item);
  Key(Qt::Key_Right);
  EXPECT_TRUE(item->isExpanded());
  EXPECT_EQ(Data(item)->isChecked, 1) << "expanding does not touch the box";
}

// ---- rubber band ----------------------------------------------------------------------

TEST_F(TreeInput, ARubberBandSelectsTheRowsItWhollyCovers) {
  struct Case {
    const char* name;
    bool upward;
  };
  for (const Case& cs : {Case{"top to bottom", false}, Case{"bottom to top", true}}) {
    SCOPED_TRACE(cs.name);
    NewTree();
    BuildSelectionTree();
    // Gives the band an older selection to replace; e lies outside it and must end up deselected.
    ClickLabel(e);
    // From the bottom line of R1's row to the top line of d's row, right of
    // every label: a, b and c lie wholly inside, R1 and d do not.
    const int x = View()->width() - 6;
    // One pixel above a's row and one below c's, so each end only touches a neighbouring row. A
    // band that took partly covered rows would add R1 and d.
    const QPoint top(x, tree->ItemRowRect(a).top() - 1);
    const QPoint bottom(x, tree->ItemRowRect(c).bottom() + 1);
    Drag(cs.upward ? bottom : top, cs.upward ? top : bottom);
    EXPECT_FALSE(tree->IsRubberBandActive());
    EXPECT_EQ(SelectionTexts(), (Strings{"a", "b", "c"}));
    EXPECT_EQ(selections.back(), (Strings{"a", "b", "c"}));
    EXPECT_FALSE(e->isSelected());
  }
}

TEST_F(TreeInput, AClickOnTheEmptyAreaDeselectsEverything) {
  ClickLabel(a);
  ClickLabel(c, kCtrl);
  // A point 30 pixels below the last row, clear of every item; the view must be tall enough to
  // contain it.
  const QPoint below(20, tree->ItemRowRect(r3).bottom() + 30);
  Click(below);
  EXPECT_TRUE(tree->SelectionList().empty());
  EXPECT_EQ(selections.back(), Strings{});
  EXPECT_FALSE(a->isSelected());
  EXPECT_FALSE(c->isSelected());
  // The caret goes as well as the selection, so no item is left current.
  EXPECT_EQ(tree->currentItem(), nullptr);
}

TEST_F(TreeInput, TheRubberBandIsDrawnWhileTheButtonIsDown) {
  const QPoint start(View()->width() - 40, tree->ItemRowRect(a).top() - 1);
  const QPoint end(View()->width() - 10, tree->ItemRowRect(d).bottom() + 1);
  // Press, moves and release are sent one by one, so that the band can be examined while the
  // button is still down.
  QTest::mousePress(View(), Qt::LeftButton, kNone, start);
  QTest::mouseMove(View(), (start + end) / 2);
  QTest::mouseMove(View(), end);
  EXPECT_TRUE(tree->IsRubberBandActive());
  // The band is kept in view coordinates and runs from the press point to the latest mouse
  // position.
  EXPECT_EQ(tree->RubberBandRect(), QRect(start, end).normalized());
  uitest::Pump(20);
  const QImage shot = View()->grab().toImage();
  int onEdge = 0;
  for (int y = start.y(); y <= end.y(); ++y) {
    // Walks down the single pixel column of the band's left edge. Positions in the view are used
    // directly as pixels of the grabbed picture, which holds at a device pixel ratio of 1.
    if (QColor(shot.pixel(start.x(), y)) == ColorFromRef(Tree::kRubberBandColor)) ++onEdge;
  }
  // The outline has gaps, so only more than a quarter of the pixels must match: for an edge 80
  // pixels high, at least 21.
  EXPECT_GT(onEdge, (end.y() - start.y()) / 4) << "a dotted outline on the left edge";
  // The band reaches one pixel past a's and d's rows, so both count as wholly covered.
  QTest::mouseRelease(View(), Qt::LeftButton, kNone, end);
  EXPECT_EQ(SelectionTexts(), (Strings{"a", "b", "c", "d"}));
}

// ---- check boxes and expanding ---------------------------------------------------------

TEST_F(TreeInput, TheLeftHalfOfTheImageIsTheCheckBox) {
  TItemLook boxed;
  boxed.checkBox = true;
  QTreeWidgetItem* item = Add("boxed", nullptr, boxed);
  // Drops reports from adding the item, so that the next comparison sees just the one from the
  // click.
  checkedSets.clear();
  Click(CheckBoxPoint(item));
  EXPECT_EQ(Data(item)->isChecked, 1);
  EXPECT_EQ(checkedSets, std::vector<Strings>{{"boxed"}});
  EXPECT_TRUE(tree->SelectionList().empty()) << "a check-box click does not select";
  EXPECT_EQ(Tree::ItemImage(item), Data(item)->aImageIdx[Tree::SLOT_NORMAL_CHECKED]);

  // The other half of the image acts like the label: it selects the item and leaves the box alone.
  Click(PicturePoint(item));
  EXPECT_EQ(Data(item)->isChecked, 1) << "the item's picture is no check box";
  EXPECT_EQ(SelectionTexts(), Strings{"boxed"});

  tree->EnableTreeItem(item, false);
  Click(CheckBoxPoint(item));
  EXPECT_EQ(Data(item)->isChecked, 1) << "a disabled item's box does not toggle";
  // Still only the report of the first click: neither selecting nor clicking the disabled box
  // sends another.
  EXPECT_EQ(checkedSets.size(), 1u);
}

// The box starts at 0, goes to 1 and comes back to 0, so the whole sequence must count as two
// toggles. A third toggle from the additional press event would leave it at 1.
TEST_F(TreeInput, ADoubleClickOnACheckBoxTogglesTwiceAndDoesNotExpand) {
  TItemLook boxed;
  boxed.checkBox = true;
  QTreeWidgetItem* item = Add("boxed", nullptr, boxed);
  Add("child", item);
  const QPoint box = CheckBoxPoint(item);
  // As a real double click arrives: press, release, press, double click, release.
  QTest::mouseClick(View(), Qt::LeftButton, kNone, box);
  QTest::mousePress(View(), Qt::LeftButton, kNone, box);
  QTest::mouseDClick(View(), Qt::LeftButton, kNone, box);
  QTest::mouseRelease(View(), Qt::LeftButton, kNone, box);
  EXPECT_EQ(Data(item)->isChecked, 0);
  EXPECT_FALSE(item->isExpanded());
  // A double click on the label expands.
  const QPoint label = LabelPoint(item);
  // The same sequence on the label, where the double click does expand and the box keeps its
  // value.
  QTest::mouseClick(View(), Qt::LeftButton, kNone, label);
  QTest::mousePress(View(), Qt::LeftButton, kNone, label);
  QTest::mouseDClick(View(), Qt::LeftButton, kNone, label);
  QTest::mouseRelease(View(), Qt::LeftButton, kNone, label);
  EXPECT_TRUE(item->isExpanded());
  EXPECT_EQ(Data(item)->isChecked, 0);
}

TEST_F(TreeInput, TheExpandButtonTogglesTheBranchAndItsPicture) {
  NewTree();  // images are cached by normal bitmap: the first use decides
  TItemLook twoBitmaps;
  // Two different bitmaps, so the change from closed to open can be seen in the image index.
  twoBitmaps.nNormalBitmap = uiart::IDB_SLAVE;
  twoBitmaps.nOpenBitmap = uiart::IDB_DEVICE;
  QTreeWidgetItem* item = Add("two", nullptr, twoBitmaps);
  Add("child", item);
  const int closed = Tree::ItemImage(item);
  Click(ButtonPoint(item));
  EXPECT_TRUE(item->isExpanded());
  EXPECT_EQ(Tree::ItemImage(item), Data(item)->aImageIdx[Tree::SLOT_OPEN]);
  // Guards the check above: it would prove nothing if both states shared one image.
  EXPECT_NE(Tree::ItemImage(item), closed);
  EXPECT_TRUE(tree->SelectionList().empty()) << "the button does not select";
  // The second click must bring back the very image index noted before the first.
  Click(ButtonPoint(item));
  EXPECT_FALSE(item->isExpanded());
  EXPECT_EQ(Tree::ItemImage(item), closed);
}

// ---- drag and drop -------------------------------------------------------------------------

class TreeDrag : public treetest::TreeFixture {
 protected:
  // R1 [a [a1 [a11]], b, c], R2 [d], R3
  void SetUp() override {
    TreeFixture::SetUp();
    r1 = Add("R1");
    a = Add("a", r1);
    a1 = Add("a1", a);
    a11 = Add("a11", a1);
    b = Add("b", r1);
    c = Add("c", r1);
    r2 = Add("R2");
    d = Add("d", r2);
    r3 = Add("R3");
    // Items inside a collapsed branch have no row to press or drop on, so everything is opened for
    // the drags.
    tree->expandAll();
  }
  // Both points are worked out before the drag begins, so both items must be shown at that moment.
  void DragOnto(QTreeWidgetItem* from, QTreeWidgetItem* to) { Drag(LabelPoint(from), LabelPoint(to)); }

  QTreeWidgetItem* r1 = nullptr;
  QTreeWidgetItem* a = nullptr;
  QTreeWidgetItem* a1 = nullptr;
  QTreeWidgetItem* a11 = nullptr;
  QTreeWidgetItem* b = nullptr;
  QTreeWidgetItem* c = nullptr;
  QTreeWidgetItem* r2 = nullptr;
  QTreeWidgetItem* d = nullptr;
  QTreeWidgetItem* r3 = nullptr;
};

TEST_F(TreeDrag, TwoSelectedChildrenMoveOntoAnotherRootWithTheirChildren) {
  // The record is remembered because it identifies a after the move, when the item pointer may no
  // longer do so.
  TTreeItemData* recordA = Data(a);
  ClickLabel(a);
  ClickLabel(b, kCtrl);
  DragOnto(a, r2);
  EXPECT_EQ(ChildTexts(r1), Strings{"c"});
  ASSERT_EQ(ChildTexts(r2), (Strings{"d", "a", "b"}));
  // The moved items are read back from the tree. The dropped ones go behind d in their tree order,
  // so a is child 1.
  QTreeWidgetItem* movedA = r2->child(1);
  EXPECT_EQ(ChildTexts(movedA), Strings{"a1"});
  EXPECT_EQ(ChildTexts(movedA->child(0)), Strings{"a11"});
  EXPECT_EQ(Data(movedA), recordA);
  EXPECT_EQ(SelectionTexts(), (Strings{"a", "b"}));
  // The selection must hold the items at their new place, not those that were dragged.
  EXPECT_EQ(tree->SelectionList()[0], movedA);
  EXPECT_EQ(selections.back(), (Strings{"a", "b"}));
  EXPECT_FALSE(tree->IsDragging());
  EXPECT_EQ(tree->DropTarget(), nullptr);
}

// Both a and a1 are in the selection, but a1 already travels inside a. Moving it separately as
// well would put it under R3 a second time or take it out of a.
TEST_F(TreeDrag, AParentDraggedWithItsSelectedChildMovesTheBranchOnce) {
  ClickLabel(a);
  ClickLabel(a1, kCtrl);
  DragOnto(a, r3);
  ASSERT_EQ(ChildTexts(r3), Strings{"a"});
  EXPECT_EQ(ChildTexts(r3->child(0)), Strings{"a1"});
  EXPECT_EQ(ChildTexts(r1), (Strings{"b", "c"}));
}

TEST_F(TreeDrag, DropsThatWouldGoNowhereChangeNothing) {
  struct Case {
    const char* name;
    QTreeWidgetItem* from;
    QTreeWidgetItem* onto;
  };
  // Each case leaves the tree as it was, so the items stay valid.
  const Case cases[] = {
      {"onto its own parent", a, r1},
      {"onto its direct child", a, a1},
      {"onto a child of its child", a, a11},
      {"onto itself", b, b},
  };
  const Strings r1Children{"a", "b", "c"};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    ClickLabel(cs.from);
    DragOnto(cs.from, cs.onto);
    EXPECT_EQ(ChildTexts(r1), r1Children);
    EXPECT_EQ(ChildTexts(a), Strings{"a1"});
    EXPECT_EQ(ChildTexts(a1), Strings{"a11"});
    EXPECT_EQ(a11->childCount(), 0);
  }
}

TEST_F(TreeDrag, ARootIsNotMovedButLosesItsSelection) {
  TItemLook boxed;
  boxed.checkBox = true;
  // Checked beforehand, so the last expectation can tell that losing the selection leaves the
  // check mark alone.
  boxed.checked = true;
  QTreeWidgetItem* root = Add("R4", nullptr, boxed);
  ClickLabel(root);
  DragOnto(root, r2);
  EXPECT_EQ(ChildTexts(nullptr), (Strings{"R1", "R2", "R3", "R4"}));
  EXPECT_EQ(ChildTexts(r2), Strings{"d"});
  EXPECT_FALSE(root->isSelected());
  EXPECT_TRUE(tree->SelectionList().empty());
  EXPECT_EQ(selections.back(), Strings{});
  EXPECT_EQ(CheckedTexts(), Strings{"R4"}) << "its box is still checked";
}

TEST_F(TreeDrag, ATargetThatRefusesDropsKeepsItsChildren) {
  // The flag sits in the item's record and is read while dragging, so it can be set after the item
  // was added.
  Data(r3)->isDropTarget = 0;
  ClickLabel(b);
  QTest::mousePress(View(), Qt::LeftButton, kNone, LabelPoint(b));
  // A first short move of 8 pixels turns the press into a drag before the mouse goes to a target.
  QTest::mouseMove(View(), LabelPoint(b) + QPoint(0, 8));
  QTest::mouseMove(View(), LabelPoint(r3));
  // An item that refuses the drop is still noted as the one under the mouse; the refusal shows in
  // the cursor.
  EXPECT_EQ(tree->DropTarget(), r3);
  EXPECT_EQ(View()->cursor().shape(), Qt::ForbiddenCursor);
  QTest::mouseMove(View(), LabelPoint(r2));
  EXPECT_EQ(View()->cursor().shape(), Qt::ArrowCursor);
  QTest::mouseMove(View(), LabelPoint(b));
  EXPECT_EQ(View()->cursor().shape(), Qt::ForbiddenCursor) << "over the dragged item";
  QTest::mouseMove(View(), LabelPoint(r3));
  QTest::mouseRelease(View(), Qt::LeftButton, kNone, LabelPoint(r3));
  EXPECT_EQ(r3->childCount(), 0);
  EXPECT_EQ(ChildTexts(r1), (Strings{"a", "b", "c"}));
  // The release must take the forbidden cursor away, although nothing was dropped.
  EXPECT_NE(View()->cursor().shape(), Qt::ForbiddenCursor);
}

// With moving switched off a drop makes a copy: b stays under R1 and a second item appears under
// R3.
TEST_F(TreeDrag, WithoutMoveOnDropTheDraggedItemsStay) {
  tree->SetMoveOnDrop(false);
  ClickLabel(b);
  DragOnto(b, r3);
  EXPECT_EQ(ChildTexts(r1), (Strings{"a", "b", "c"}));
  EXPECT_EQ(ChildTexts(r3), Strings{"b"});
  // The copy refers to the same record as the original, so a change to the record affects both
  // items.
  EXPECT_EQ(Data(r3->child(0)), Data(b));
}

// Dragging an item outside the selection leaves the selected ones behind: b stays under R1 and
// only c moves.
TEST_F(TreeDrag, AnUnselectedItemIsDraggedAlone) {
  ClickLabel(b);
  DragOnto(c, r3);
  EXPECT_EQ(ChildTexts(r3), Strings{"c"});
  EXPECT_EQ(ChildTexts(r1), (Strings{"a", "b"}));
}

TEST_F(TreeDrag, TheDragPictureStacksTheDraggedItems) {
  ClickLabel(b);
  ClickLabel(c, kCtrl);
  QTest::mousePress(View(), Qt::LeftButton, kNone, LabelPoint(b));
  // The button stays down after this move, because the drag list and picture are examined during
  // the drag.
  QTest::mouseMove(View(), LabelPoint(b) + QPoint(0, 10));
  ASSERT_TRUE(tree->IsDragging());
  EXPECT_EQ(tree->DraggedItem(), b);
  EXPECT_EQ(Texts(tree->DragList()), (Strings{"b", "c"}));
  const QImage picture = tree->DragImage();
  const QSize image = tree->ImageSize();
  const int widthB = tree->ItemTextRect(b).width();
  const int widthC = tree->ItemTextRect(c).width();
  // The first item takes the image width plus its text. A later item with a wider text sets the
  // width to its own text plus 32. With an image 32 wide and texts of 20 and 25, 57 is more than
  // 52, so the picture is 57 wide; with equal texts it keeps the first item's width.
  const int expectedWidth =
      widthC + image.width() > image.width() + widthB ? widthC + 32 : image.width() + widthB;
  EXPECT_EQ(picture.width(), expectedWidth);
  // The first item counts with the image height, the second adds one row.
  EXPECT_EQ(picture.height(), image.height() + tree->ItemRowRect(c).height());
  EXPECT_EQ(qAlpha(picture.pixel(picture.width() - 1, 0)), 0) << "green is transparent";
  const QImage itemPicture = tree->Image(Tree::ItemImage(b));
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // Only fully opaque pixels can be compared, as the others let the background of the drag
      // picture through.
      if (qAlpha(itemPicture.pixel(x, y)) != 255) continue;
      ASSERT_EQ(picture.pixel(x, y), itemPicture.pixel(x, y)) << x << "," << y;
    }
  }
  // Ends the drag, so that the button is not still held when the fixture is torn down.
  QTest::mouseRelease(View(), Qt::LeftButton, kNone, LabelPoint(b) + QPoint(0, 10));
}

TEST_F(TreeDrag, HoveringExpandsAnEnabledTarget) {
  // Added after expandAll, so both new branches are still collapsed.
  QTreeWidgetItem* folded = Add("folded");
  Add("inside", folded);
  QTreeWidgetItem* off = Add("off");
  Add("inside too", off);
  tree->EnableTreeItem(off, false);
  QTest::mousePress(View(), Qt::LeftButton, kNone, LabelPoint(c));
  QTest::mouseMove(View(), LabelPoint(c) + QPoint(0, 8));
  QTest::mouseMove(View(), LabelPoint(off));
  // Hovering over a disabled item does not open it; the mouse then moves on within the same drag.
  EXPECT_FALSE(off->isExpanded());
  QTest::mouseMove(View(), LabelPoint(folded));
  // The branch opens with the move event itself; the test waits for no timer.
  EXPECT_TRUE(folded->isExpanded());
  QTest::mouseRelease(View(), Qt::LeftButton, kNone, LabelPoint(folded));
  EXPECT_EQ(ChildTexts(folded), (Strings{"inside", "c"}));
}

// ---- keys, editing, popup menus ---------------------------------------------------------------

TEST_F(TreeInput, DeleteRemovesEverySelectedItem) {
  ClickLabel(a);
  ClickLabel(c, kCtrl);
  // One root among the selected items, so that removal is covered at the top level too.
  ClickLabel(r3, kCtrl);
  Key(Qt::Key_Delete);
  EXPECT_EQ(ChildTexts(r1), (Strings{"b", "d"}));
  EXPECT_EQ(ChildTexts(nullptr), (Strings{"R1", "R2"}));
  EXPECT_TRUE(tree->SelectionList().empty());
  // Nine items were added, R1 to R3 with their children, and three are gone; the tree must not
  // free or drop their records.
  EXPECT_EQ(records.size(), 9u) << "the records stay with their inserter";
}

// Removing b takes b1 along, so the deletion must not reach for b1 again through the selection,
// and must still get to e.
TEST_F(TreeInput, DeleteWithAParentAndItsChildSelected) {
  // Without this b1 would have no row to click.
  b->setExpanded(true);
  ClickLabel(b);
  ClickLabel(b1, kCtrl);
  ClickLabel(e, kCtrl);
  Key(Qt::Key_Delete);
  EXPECT_EQ(ChildTexts(r1), (Strings{"a", "c", "d"}));
  EXPECT_EQ(r2->childCount(), 0);
  EXPECT_TRUE(tree->SelectionList().empty());
}

TEST_F(TreeInput, F2EditsTheLabelOfTheOneSelectedItem) {
  struct Case {
    const char* name;
    bool editable;
    bool enabled;
    int selectedCount;
    bool edits;
  };
  // Each of the last three cases breaks a single condition, so a failure points to that condition.
  const Case cases[] = {
      {"editable and enabled", true, true, 1, true},
      {"two items selected", true, true, 2, false},
      {"not editable", false, true, 1, false},
      {"disabled", true, false, 1, false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    NewTree();
    BuildSelectionTree();
    Data(c)->isEditable = cs.editable ? 1 : 0;
    ClickLabel(c);
    if (cs.selectedCount == 2) ClickLabel(a, kCtrl);
    // Done after the clicks, so the item is selected in the normal way and only F2 meets the
    // disabled state.
    tree->EnableTreeItem(c, cs.enabled);
    Key(Qt::Key_F2);
    EXPECT_EQ(tree->IsEditingLabel(), cs.edits);
    // An editor that exists but is hidden counts as not editing.
    EXPECT_EQ(tree->findChild<QLineEdit*>() != nullptr && tree->findChild<QLineEdit*>()->isVisible(),
              cs.edits);
  }
}

TEST_F(TreeInput, AnEditedLabelBecomesTheOnlySelectedOneAndEscapeCancels) {
  ClickLabel(a);
  ClickLabel(c, kCtrl);
  // Takes a out again: the selection is c alone, although a was the last item clicked.
  ClickLabel(a, kCtrl);  // c alone
  ASSERT_TRUE(tree->EditLabel(c));
  auto* editor = tree->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  editor->selectAll();
  QTest::keyClicks(editor, "renamed");
  // From here on just the reports caused by committing the text are counted; exactly one is
  // expected, already with the new label.
  selections.clear();
  QTest::keyClick(editor, Qt::Key_Return);
  // The edit ends through the event loop, so the test waits for it instead of checking at once.
  EXPECT_TRUE(uitest::WaitFor([&] { return !tree->IsEditingLabel(); }, 5000));
  EXPECT_EQ(c->text(0), QString("renamed"));
  EXPECT_EQ(selections, std::vector<Strings>{{"renamed"}});

  ASSERT_TRUE(tree->EditLabel(c));
  // The closed editor may live on for a while as a child of the tree. Waiting until a single one
  // is left makes sure that findChild returns the new editor.
  ASSERT_TRUE(uitest::WaitFor([&] { return tree->findChildren<QLineEdit*>().size() == 1; }, 5000));
  editor = tree->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  editor->selectAll();
  QTest::keyClicks(editor, "dropped");
  selections.clear();
  QTest::keyClick(editor, Qt::Key_Escape);
  EXPECT_TRUE(uitest::WaitFor([&] { return !tree->IsEditingLabel(); }, 5000));
  EXPECT_EQ(c->text(0), QString("renamed"));
  // A cancelled edit changes neither the label nor the selection, so the parent hears nothing.
  EXPECT_TRUE(selections.empty());
}

// A right click on a selected item keeps the whole selection, so a menu can apply to all of it; on
// any other item it selects that item alone.
TEST_F(TreeInput, ARightClickSelectsAnUnselectedItemAlone) {
  ClickLabel(a);
  ClickLabel(c, kCtrl);
  QTest::mouseClick(View(), Qt::RightButton, kNone, LabelPoint(c));
  EXPECT_EQ(SelectionTexts(), (Strings{"a", "c"})) << "c was selected already";
  EXPECT_EQ(tree->RightClickedItem(), c);
  QTest::mouseClick(View(), Qt::RightButton, kNone, LabelPoint(e));
  EXPECT_EQ(SelectionTexts(), Strings{"e"});
  EXPECT_EQ(selections.back(), Strings{"e"});
  EXPECT_FALSE(a->isSelected());
  EXPECT_EQ(tree->RightClickedItem(), e);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "e has no popup menu";
}

TEST_F(TreeInput, ARightClickOpensTheItemsPopupMenu) {
  constexpr int kMenuId = 170;
  QMenu menu;
  QAction* action = menu.addAction("Properties");
  // Menus are registered under a number, and an item asks for one through nPopupMenu in its
  // record. Both must carry the same number for the menu to open.
  tree->SetPopupMenu(kMenuId, &menu);
  Data(b)->nPopupMenu = kMenuId;
  QTest::mouseClick(View(), Qt::RightButton, kNone, LabelPoint(b));
  ASSERT_TRUE(uitest::WaitFor([&] { return menu.isVisible(); }, 5000));
  // The menu opens at the lower right corner of the label, not at the point clicked.
  EXPECT_EQ(menu.pos(), View()->mapToGlobal(tree->ItemTextRect(b).bottomRight()));
  int triggered = 0;
  QObject::connect(action, &QAction::triggered, [&] { ++triggered; });
  // Fires the action directly, without a click on the menu; the count shows that it ran once.
  action->trigger();
  EXPECT_EQ(triggered, 1);
  // The menu is a local object, so it is closed before it goes out of scope.
  menu.close();
  EXPECT_EQ(SelectionTexts(), Strings{"b"});
}

}  // namespace
