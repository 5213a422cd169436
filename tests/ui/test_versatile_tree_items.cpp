// The versatile tree control's items: images and their cache, the picture an
// item shows in each state, enabling, check boxes and the checked set,
// deletion, branch copies, traversal, the bitmap file and the painting.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>

#include "test_versatile_tree_support.h"
#include "ui/VersatileTreeArt.h"

namespace {

using treetest::Strings;
using treetest::TItemLook;
using Tree = CVersatileTreeCtrl;

// Two different ids, so a test can give an item an open bitmap that differs from its normal one,
// or pass one id twice to make both the same.
constexpr int kDevice = uiart::IDB_DEVICE;
constexpr int kSlave = uiart::IDB_SLAVE;

// Fields of the look that are not parameters here, such as the text colour and bold, keep the
// defaults of TItemLook.
TItemLook Look(int normal, int open, bool checkBox, bool checked = false) {
  TItemLook look;
  look.nNormalBitmap = normal;
  look.nOpenBitmap = open;
  look.checkBox = checkBox;
  look.checked = checked;
  return look;
}

// The largest difference of any channel between two pictures of one size.
int MaxDifference(const QImage& a, const QImage& b) {
  // A channel can differ by 255 at most, so 1000 marks a size mismatch and fails every upper bound
  // used below. Two null images have equal sizes and give 0, so callers should check isNull()
  // first.
  if (a.size() != b.size()) return 1000;
  // Both pictures are brought to one format with plain, not premultiplied, alpha, so a difference
  // in storage format does not count as a difference in colour.
  const QImage x = a.convertToFormat(QImage::Format_ARGB32);
  const QImage y = b.convertToFormat(QImage::Format_ARGB32);
  int worst = 0;
  for (int row = 0; row < x.height(); ++row) {
    for (int col = 0; col < x.width(); ++col) {
      const QRgb p = x.pixel(col, row);
      const QRgb q = y.pixel(col, row);
      // The colour stored in a fully transparent pixel cannot be seen, so it is ignored when both
      // pixels are transparent. If only one of them is, the alpha difference still counts.
      if (qAlpha(p) == 0 && qAlpha(q) == 0) continue;
      worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                        std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
    }
  }
  return worst;
}

// Tree pictures are 32 by 16 pixels, two squares of 16 side by side, so each half is one complete
// bitmap: columns 0 to 15 here and 16 to 31 in RightHalf.
QImage LeftHalf(const QImage& img) { return img.copy(0, 0, img.width() / 2, img.height()); }
QImage RightHalf(const QImage& img) {
  return img.copy(img.width() / 2, 0, img.width() / 2, img.height());
}

// Stops at the first pixel with any alpha at all. An image without pixels also counts as
// transparent.
bool FullyTransparent(const QImage& img) {
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      if (qAlpha(img.pixel(x, y)) != 0) return false;
    }
  }
  return true;
}

// Pixels of the rectangle within tol of the colour in every channel.
int CountNear(const QImage& img, const QRect& rect, const QColor& color, int tol = 40) {
  int n = 0;
  // Clipping keeps pixelColor() inside the image when an item's rectangle reaches past the
  // viewport. An empty intersection has right() below left(), so the loops do not run and the
  // result is 0.
  const QRect r = rect.intersected(img.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = img.pixelColor(x, y);
      // All three channels must match. With the default tolerance and the colour (200, 0, 0), a
      // pixel of (165, 30, 30) counts, while (150, 0, 0) does not, because its red is 50 away.
      if (std::abs(c.red() - color.red()) <= tol && std::abs(c.green() - color.green()) <= tol &&
          std::abs(c.blue() - color.blue()) <= tol) {
        ++n;
      }
    }
  }
  return n;
}

// Adds screen capture and the disabled colour to the shared tree fixture, for the tests that
// compare pixels.
class TreeItems : public treetest::TreeFixture {
 protected:
  // Events are pumped first so that pending layout and repaints are in the shot. The viewport is
  // grabbed, not the whole widget, so positions in the image match the item rectangles. RGB32 has
  // no alpha to disturb comparisons.
  QImage Grab() {
    uitest::Pump(20);
    return tree->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  }
  // Both the disabled labels and the greyed pictures are expected in this palette colour, so the
  // tests hold under any palette.
  QColor Grey() const { return tree->palette().color(QPalette::Disabled, QPalette::Text); }
};

// ---- images ------------------------------------------------------------------

TEST_F(TreeItems, ImagesAreMadeOncePerNormalBitmap) {
  // A bitmap without a check box needs one image, and with one it needs three: plain, checked and
  // unchecked. A separate open bitmap doubles that, which gives the counts 1, 2, 3 and 6. When
  // both ids are equal, the open slots reuse the normal images.
  struct Case {
    const char* name;
    int normal;
    int open;
    bool checkBox;
    int imagesMade;
  };
  const Case cases[] = {
      {"no check box, one bitmap", kSlave, kSlave, false, 1},
      {"no check box, open bitmap of its own", kSlave, kDevice, false, 2},
      {"check box, one bitmap", kSlave, kSlave, true, 3},
      {"check box, open bitmap of its own", kSlave, kDevice, true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh tree, since images left from the case before would add to
    // ImageCount().
    NewTree();
    QTreeWidgetItem* first = Add("first", nullptr, Look(c.normal, c.open, c.checkBox));
    EXPECT_EQ(tree->ImageCount(), c.imagesMade);
    EXPECT_EQ(tree->ImageSize(), QSize(2 * 16, 16));
    QTreeWidgetItem* second = Add("second", nullptr, Look(c.normal, c.open, c.checkBox));
    EXPECT_EQ(tree->ImageCount(), c.imagesMade) << "the second item made images of its own";
    EXPECT_EQ(Tree::ItemImage(first), Tree::ItemImage(second));
    // Compares the whole slot array at once, so slots for states the items are not in must be
    // shared as well.
    EXPECT_EQ(0, std::memcmp(Data(first)->aImageIdx, Data(second)->aImageIdx,
                             sizeof Data(first)->aImageIdx));
    // Without this check, two items that both had no picture, with index -1, would pass the
    // equality checks above.
    EXPECT_GE(Tree::ItemImage(first), 0);
  }
}

TEST_F(TreeItems, ACheckBoxItemSharesTheBitmapOfAPlainOne) {
  // The plain item goes first, so the cache already has an entry for the bitmap when the boxed
  // item arrives. That entry has to be completed with the check box images, not replaced by a
  // second one.
  QTreeWidgetItem* plain = Add("plain", nullptr, Look(kSlave, kSlave, false));
  QTreeWidgetItem* boxed = Add("boxed", nullptr, Look(kSlave, kSlave, true, true));
  const auto cache = tree->CachedImages(kSlave);
  // Slots 0 to 5 must all be filled in the cache, and the boxed item must hold the same indexes.
  for (int slot = 0; slot < 6; ++slot) {
    EXPECT_GE(cache[slot], 0) << "slot " << slot;
    EXPECT_EQ(Data(boxed)->aImageIdx[slot], cache[slot]);
  }
  EXPECT_EQ(Tree::ItemImage(plain), cache[Tree::SLOT_NORMAL]);
  EXPECT_EQ(Tree::ItemImage(boxed), cache[Tree::SLOT_NORMAL_CHECKED]);
  EXPECT_NE(cache[Tree::SLOT_NORMAL_CHECKED], cache[Tree::SLOT_NORMAL_UNCHECKED]);
}

TEST_F(TreeItems, PicturesJoinTheCheckBoxAndTheItemBitmap) {
  QTreeWidgetItem* plain = Add("plain", nullptr, Look(kDevice, kDevice, false));
  QTreeWidgetItem* boxed = Add("boxed", nullptr, Look(kSlave, kSlave, true, true));
  const QImage device = treeart::LoadTreeBitmap(kDevice);
  const QImage slave = treeart::LoadTreeBitmap(kSlave);
  const QImage checked = treeart::LoadTreeBitmap(treeart::IDB_TREE_CHECKED);
  const QImage unchecked = treeart::LoadTreeBitmap(treeart::IDB_TREE_UNCHECKED);
  ASSERT_FALSE(device.isNull());
  ASSERT_FALSE(checked.isNull());
  // If the two boxes looked alike, the checks below could not notice checked and unchecked
  // pictures that were swapped.
  EXPECT_GT(MaxDifference(checked, unchecked), 100) << "the two boxes must look different";

  // Without a check box the item's bitmap comes first and the blank second.
  const QImage plainPicture = tree->Image(Tree::ItemImage(plain));
  // The pictures are compared with the bitmaps they were joined from, allowing a difference of 2
  // per channel.
  EXPECT_LE(MaxDifference(LeftHalf(plainPicture), device), 2);
  EXPECT_TRUE(FullyTransparent(RightHalf(plainPicture)));
  // With one the box comes first.
  const auto& boxedSlots = Data(boxed)->aImageIdx;
  // The item was inserted checked, yet its unchecked picture has to exist too, since both are made
  // together.
  EXPECT_LE(MaxDifference(LeftHalf(tree->Image(boxedSlots[Tree::SLOT_NORMAL_CHECKED])), checked), 2);
  EXPECT_LE(MaxDifference(LeftHalf(tree->Image(boxedSlots[Tree::SLOT_NORMAL_UNCHECKED])), unchecked), 2);
  EXPECT_LE(MaxDifference(RightHalf(tree->Image(boxedSlots[Tree::SLOT_NORMAL_CHECKED])), slave), 2);
}

TEST_F(TreeItems, AnItemShowsThePictureOfItsState) {
  // The slot follows from three facts: whether there is a box, whether it is checked and whether
  // the item is expanded. For a plain item the checked state plays no part in the choice.
  struct Case {
    const char* name;
    bool checkBox;
    bool checked;
    bool expanded;
    int slot;
  };
  const Case cases[] = {
      {"plain, collapsed", false, false, false, Tree::SLOT_NORMAL},
      {"plain, expanded", false, false, true, Tree::SLOT_OPEN},
      {"checked, collapsed", true, true, false, Tree::SLOT_NORMAL_CHECKED},
      {"unchecked, collapsed", true, false, false, Tree::SLOT_NORMAL_UNCHECKED},
      {"checked, expanded", true, true, true, Tree::SLOT_OPEN_CHECKED},
      {"unchecked, expanded", true, false, true, Tree::SLOT_OPEN_UNCHECKED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTree();
    // The item starts with the opposite checked state, so SetItemChecked() below makes a real
    // change and has to refresh the picture. Starting in the wanted state would hide a missing
    // update.
    QTreeWidgetItem* item = Add("item", nullptr, Look(kSlave, kDevice, c.checkBox, !c.checked));
    Add("child", item);
    tree->SetItemChecked(item, c.checked);
    item->setExpanded(c.expanded);
    EXPECT_EQ(Tree::ItemImage(item), Data(item)->aImageIdx[c.slot]);
    // The selected image uses the same slot, so selecting an item must not change its picture.
    EXPECT_EQ(Tree::ItemSelectedImage(item), Data(item)->aImageIdx[c.slot]);
  }
}

TEST_F(TreeItems, OneBitmapWithACheckBoxLooksTheSameExpandedAndCollapsed) {
  // The steps pass through all four states in turn: checked and collapsed, checked and expanded,
  // unchecked and expanded, unchecked and collapsed. Indexes are compared, so the expanded state
  // must reuse the very same image, not merely one that looks equal.
  QTreeWidgetItem* item = Add("item", nullptr, Look(kDevice, kDevice, true, true));
  Add("child", item);
  const int collapsed = Tree::ItemImage(item);
  item->setExpanded(true);
  EXPECT_EQ(Tree::ItemImage(item), collapsed);
  tree->SetItemChecked(item, false);
  const int uncheckedExpanded = Tree::ItemImage(item);
  item->setExpanded(false);
  EXPECT_EQ(Tree::ItemImage(item), uncheckedExpanded);
  EXPECT_NE(uncheckedExpanded, collapsed);
}

TEST_F(TreeItems, AnUnknownBitmapLeavesTheItemWithoutAPicture) {
  // No bitmap is found under 9999. The index then stays at -1, nothing is added to the image list,
  // and disabling the item makes no greyed picture either.
  QTreeWidgetItem* item = Add("item", nullptr, Look(9999, 9999, true, true));
  EXPECT_EQ(Tree::ItemImage(item), -1);
  EXPECT_EQ(tree->ImageCount(), 0);
  tree->EnableTreeItem(item, false);
  EXPECT_EQ(Tree::ItemImage(item), -1);
  uitest::Pump(20);
  (void)tree->viewport()->grab();  // painting an item without a picture is harmless
}

TEST_F(TreeItems, InsertionGoesWhereTheRecordSays) {
  QTreeWidgetItem* first = Add("first");
  Add("last");
  // The tree keeps the address of this record and makes no copy, as the check of Data(second)
  // below shows.
  TTreeItemData record;
  InitTreeItemData(&record);
  TTreeInsertItem insert;
  // No parent is set, so the item goes to the top level, directly behind "first" and before
  // "last".
  insert.hInsertAfter = first;
  insert.item.text = "second";
  insert.pItemData = &record;
  QTreeWidgetItem* second = tree->InsertTreeItemEx(&insert);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ChildTexts(nullptr), (Strings{"first", "second", "last"}));
  EXPECT_EQ(insert.item.iImage, Tree::ItemImage(second)) << "the record gets the image";
  EXPECT_EQ(Data(second), &record);

  // Without a data record the item is inserted as it is, without pictures.
  TTreeInsertItem bare;
  bare.hParent = first;
  bare.item.text = "bare";
  QTreeWidgetItem* plain = tree->InsertTreeItemEx(&bare);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(Data(plain), nullptr);
  EXPECT_EQ(ChildTexts(first), Strings{"bare"});
  EXPECT_EQ(tree->InsertTreeItemEx(nullptr), nullptr);

  // A parent of another tree is refused.
  CVersatileTreeCtrl other;
  TTreeInsertItem foreign;
  foreign.hParent = first;
  foreign.item.text = "foreign";
  EXPECT_EQ(other.InsertTreeItemEx(&foreign), nullptr);
}

// ---- enabling ----------------------------------------------------------------

TEST_F(TreeItems, DisablingCollapsesAndEnablingRestoresTheExpansion) {
  // Both starting states are tried, because code that simply expanded the item on enabling would
  // pass with the first one alone.
  for (const bool expanded : {true, false}) {
    SCOPED_TRACE(expanded ? "expanded when disabled" : "collapsed when disabled");
    NewTree();
    QTreeWidgetItem* root = Add("root");
    Add("child", root);
    root->setExpanded(expanded);
    tree->EnableTreeItem(root, false);
    EXPECT_FALSE(root->isExpanded());
    EXPECT_EQ(Data(root)->isEnabled, 0);
    // The root is already collapsed here. If a second disabling stored the expansion again, it
    // would overwrite the remembered state and the item would stay collapsed once enabled.
    tree->EnableTreeItem(root, false);  // unchanged: nothing happens
    tree->EnableTreeItem(root, true);
    EXPECT_EQ(root->isExpanded(), expanded);
    EXPECT_EQ(Data(root)->isEnabled, 1);
  }
}

TEST_F(TreeItems, ADisabledItemShowsAGreyedPictureMadeOncePerBitmap) {
  QTreeWidgetItem* first = Add("first", nullptr, Look(kDevice, kDevice, false));
  QTreeWidgetItem* second = Add("second", nullptr, Look(kDevice, kDevice, false));
  const int normal = Tree::ItemImage(first);
  // New images are appended, so the count before disabling is the index the greyed picture will
  // get. With one image for the bitmap so far, the greyed one gets index 1 and the count becomes
  // 2.
  const int before = tree->ImageCount();
  tree->EnableTreeItem(first, false);
  ASSERT_EQ(tree->ImageCount(), before + 1);
  const int greyed = Tree::ItemImage(first);
  EXPECT_EQ(greyed, before);
  EXPECT_EQ(Data(first)->nGreyedImage, greyed);
  EXPECT_EQ(tree->CachedImages(kDevice)[Tree::SLOT_GREYED], greyed);

  // Same outline as the normal picture, every visible pixel grey.
  const QImage picture = tree->Image(normal);
  const QImage grey = tree->Image(greyed);
  int visible = 0;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const bool shown = qAlpha(picture.pixel(x, y)) != 0;
      // Asserting here ends the test at the first pixel that breaks the outline, so a wrong
      // picture does not report hundreds of failures.
      ASSERT_EQ(qAlpha(grey.pixel(x, y)) != 0, shown) << x << "," << y;
      if (!shown) continue;
      ++visible;
      // Building a QColor from a QRgb drops the alpha, so only the colour is compared and partly
      // transparent edge pixels must be grey too.
      EXPECT_EQ(QColor(grey.pixel(x, y)).rgb(), Grey().rgb());
    }
  }
  // A blank picture would pass the loop without comparing a single colour, so a minimum of visible
  // pixels is required.
  EXPECT_GT(visible, 20);

  tree->EnableTreeItem(second, false);
  EXPECT_EQ(tree->ImageCount(), before + 1) << "the second item must reuse the greyed picture";
  EXPECT_EQ(Tree::ItemImage(second), greyed);
  // Enabling goes back to the index used before, and no new image is made for it.
  tree->EnableTreeItem(first, true);
  EXPECT_EQ(Tree::ItemImage(first), normal);
}

TEST_F(TreeItems, ADisabledItemIsNotExpandedByTheUser) {
  QTreeWidgetItem* root = Add("root");
  Add("child", root);
  tree->EnableTreeItem(root, false);
  Click(ButtonPoint(root));
  EXPECT_FALSE(root->isExpanded()) << "expand button";
  QTest::mouseDClick(View(), Qt::LeftButton, Qt::NoModifier, LabelPoint(root));
  EXPECT_FALSE(root->isExpanded()) << "double click";
  // The label is clicked first so that the keys that follow are meant for this item.
  ClickLabel(root);
  Key(Qt::Key_Right);
  Key(Qt::Key_Plus);
  EXPECT_FALSE(root->isExpanded()) << "keyboard";
  // The same click on the same point works once the item is enabled. This shows that the earlier
  // click did hit the expand button and was refused, rather than missing it.
  tree->EnableTreeItem(root, true);
  Click(ButtonPoint(root));
  EXPECT_TRUE(root->isExpanded()) << "enabled again";
}

// ---- check boxes ---------------------------------------------------------------

TEST_F(TreeItems, TheCheckedSetFollowsEveryCheckBox) {
  QTreeWidgetItem* a = Add("a", nullptr, Look(kSlave, kSlave, true, true));
  QTreeWidgetItem* b = Add("b", nullptr, Look(kSlave, kSlave, true, false));
  QTreeWidgetItem* p = Add("p", nullptr, Look(kSlave, kSlave, false));
  // Inserting b reports as well, although its box is unchecked and the set stays {"a"}. Inserting
  // p, which has no box, reports nothing.
  EXPECT_EQ(checkedSets, (std::vector<Strings>{{"a"}, {"a"}})) << "one report per boxed insert";

  // The steps build on each other and must run in this order, since each starts from the state the
  // one before it left. A step that changes nothing must not report.
  struct Step {
    const char* name;
    std::function<void()> act;
    bool reported;
    Strings checked;
  };
  // Checking p while it has no box is remembered without a report: as soon as p gets a box it
  // joins the set without being checked again. Taking a's box away removes it from the set in the
  // same manner.
  const Step steps[] = {
      {"check b", [&] { tree->SetItemChecked(b, true); }, true, {"a", "b"}},
      {"check b again", [&] { tree->SetItemChecked(b, true); }, false, {"a", "b"}},
      {"check an item without a box", [&] { tree->SetItemChecked(p, true); }, false, {"a", "b"}},
      {"give p a box", [&] { tree->SetItemCheckBox(p, true); }, true, {"a", "b", "p"}},
      {"give p a box again", [&] { tree->SetItemCheckBox(p, true); }, false, {"a", "b", "p"}},
      {"take a's box", [&] { tree->SetItemCheckBox(a, false); }, true, {"b", "p"}},
      {"uncheck b", [&] { tree->SetItemChecked(b, false); }, true, {"p"}},
      {"check box click on p", [&] { tree->OnTreeCheckClick(p); }, true, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The count is taken before the step, so the comparison below catches both a missing report
    // and a doubled one.
    const std::size_t reports = checkedSets.size();
    step.act();
    EXPECT_EQ(CheckedTexts(), step.checked);
    EXPECT_EQ(checkedSets.size(), reports + (step.reported ? 1 : 0));
    if (step.reported) {
      EXPECT_EQ(checkedSets.back(), step.checked);
    }
  }
  EXPECT_EQ(Data(a)->isCheckBox, 0);
  // Without its box, a goes back to the picture without a box instead of keeping one for a checked
  // state.
  EXPECT_EQ(Tree::ItemImage(a), Data(a)->aImageIdx[Tree::SLOT_NORMAL]);
  EXPECT_EQ(Data(p)->isChecked, 0);
  EXPECT_EQ(Tree::ItemImage(p), Data(p)->aImageIdx[Tree::SLOT_NORMAL_UNCHECKED]);
  // p was inserted without a box, so this slot had to be filled when the box was given. The check
  // also rules out that the equality above held only because both sides were -1.
  EXPECT_GE(Data(p)->aImageIdx[Tree::SLOT_NORMAL_UNCHECKED], 0);
}

TEST_F(TreeItems, TheCheckClickAnswersByTheItemsRecord) {
  QTreeWidgetItem* boxed = Add("boxed", nullptr, Look(kSlave, kSlave, true));
  QTreeWidgetItem* plain = Add("plain");
  // Added through Qt directly, so this item has no data record. OnTreeCheckClick() answers 1 for
  // it, but 0 for any item with a record here, whether or not that item has a box.
  QTreeWidgetItem* bare = new QTreeWidgetItem(QStringList{"bare"});
  tree->addTopLevelItem(bare);
  const std::size_t reports = checkedSets.size();
  EXPECT_EQ(tree->OnTreeCheckClick(bare), 1);
  EXPECT_EQ(tree->OnTreeCheckClick(plain), 0);
  EXPECT_EQ(checkedSets.size(), reports);
  EXPECT_EQ(tree->OnTreeCheckClick(boxed), 0);
  EXPECT_EQ(Data(boxed)->isChecked, 1);
  EXPECT_EQ(checkedSets.back(), Strings{"boxed"});
}

// ---- deletion --------------------------------------------------------------------

TEST_F(TreeItems, DeletingARootForgetsItsBranchAndReportsEachListOnce) {
  QTreeWidgetItem* root = Add("root", nullptr, Look(kDevice, kDevice, true, true));
  QTreeWidgetItem* child = Add("child", root, Look(kSlave, kSlave, true, true));
  Add("grandchild", child);
  QTreeWidgetItem* other = Add("other", nullptr, Look(kSlave, kSlave, true, true));
  root->setExpanded(true);
  root->setSelected(true);
  child->setSelected(true);
  other->setSelected(true);
  // The items were selected from code, so the selection list is rebuilt explicitly before it is
  // read.
  tree->RebuildSelectionList();
  ASSERT_EQ(SelectionTexts(), (Strings{"root", "child", "other"}));
  // The pointer is fetched before the deletion, because root cannot be asked for its record
  // afterwards.
  TTreeItemData* rootRecord = Data(root);
  // Reports from the setup are dropped, so what is recorded from here on comes from the deletion
  // alone.
  selections.clear();
  checkedSets.clear();

  tree->DeleteTreeItemEx(root);
  EXPECT_EQ(ChildTexts(nullptr), Strings{"other"});
  // Root and child both leave the selection and the checked set, yet each list is reported once,
  // in its final state, and not once for every removed item.
  EXPECT_EQ(selections, std::vector<Strings>{{"other"}});
  EXPECT_EQ(checkedSets, std::vector<Strings>{{"other"}});
  EXPECT_EQ(SelectionTexts(), Strings{"other"});
  EXPECT_EQ(CheckedTexts(), Strings{"other"});
  EXPECT_EQ(rootRecord->isChecked, 1) << "the inserter's record is left alone";

  selections.clear();
  tree->DeleteTreeItemEx(nullptr);
  EXPECT_TRUE(selections.empty());
}

TEST_F(TreeItems, ItemsRemovedAnotherWayLeaveNoHandleBehind) {
  QTreeWidgetItem* a = Add("a", nullptr, Look(kSlave, kSlave, true, true));
  QTreeWidgetItem* b = Add("b", a, Look(kSlave, kSlave, true, true));
  a->setExpanded(true);
  b->setSelected(true);
  tree->RebuildSelectionList();
  ASSERT_EQ(CheckedTexts(), (Strings{"a", "b"}));
  // This bypasses DeleteTreeItemEx(). The lists hold item pointers, so the tree has to notice the
  // removal itself or it would keep a pointer to freed memory. The same goes for clear() below.
  delete b;
  EXPECT_EQ(CheckedTexts(), Strings{"a"});
  EXPECT_TRUE(tree->SelectionList().empty());
  tree->clear();
  EXPECT_TRUE(tree->CheckedSet().empty());
  EXPECT_EQ(tree->topLevelItemCount(), 0);
}

// ---- copies ------------------------------------------------------------------------

TEST_F(TreeItems, ABranchCopyKeepsOrderSelectionAndRecords) {
  QTreeWidgetItem* a = Add("A");
  QTreeWidgetItem* a1 = Add("a1", a);
  QTreeWidgetItem* a2 = Add("a2", a);
  Add("a21", a2);
  QTreeWidgetItem* b = Add("B");
  Add("b1", b);
  a->setExpanded(true);
  a1->setSelected(true);
  tree->RebuildSelectionList();

  // The copy becomes the last child of the target, behind "b1", and the source branch stays where
  // it was.
  QTreeWidgetItem* copy = tree->CopyTreeBranch(a, b);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ChildTexts(b), (Strings{"b1", "A"}));
  EXPECT_EQ(ChildTexts(copy), (Strings{"a1", "a2"}));
  EXPECT_EQ(ChildTexts(copy->child(1)), Strings{"a21"});
  // Since the record is shared, a change made to it through one item is seen through the other.
  EXPECT_EQ(Data(copy), Data(a)) << "the copy shares the record";
  EXPECT_EQ(Data(copy->child(1)->child(0)), Data(a2->child(0)));
  EXPECT_TRUE(copy->child(0)->isSelected());
  // The copied a1 is selected like its original, so the text appears twice, once for each item.
  EXPECT_EQ(SelectionTexts(), (Strings{"a1", "a1"}));
  EXPECT_EQ(Tree::ItemImage(copy->child(0)), Tree::ItemImage(a1));

  EXPECT_EQ(tree->CopyTreeBranch(nullptr, b), nullptr);
  EXPECT_EQ(tree->CopyTreeBranch(a, nullptr), nullptr);
  EXPECT_EQ(tree->CopyTreeBranch(a, a), nullptr);
  // None of the refused calls above may leave a stray item behind.
  EXPECT_EQ(ChildTexts(nullptr), (Strings{"A", "B"}));
}

TEST_F(TreeItems, CopyingOntoItsOwnBranchDoesNotCopyTheTargetIntoItself) {
  QTreeWidgetItem* a = Add("A");
  Add("a1", a);
  // a2 is both part of the copied branch and the place the copy goes to. While the copy is built,
  // it is itself a child of a2, so descending into a2 would copy the copy without end. The copied
  // a2 therefore stays empty.
  QTreeWidgetItem* a2 = Add("a2", a);
  Add("a21", a2);
  QTreeWidgetItem* copy = tree->CopyTreeBranch(a, a2);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ChildTexts(a2), (Strings{"a21", "A"}));
  EXPECT_EQ(ChildTexts(copy), (Strings{"a1", "a2"}));
  EXPECT_EQ(copy->child(1)->childCount(), 0) << "the target's children are not copied";
  EXPECT_EQ(ChildTexts(a), (Strings{"a1", "a2"}));
}

TEST_F(TreeItems, ACopyKeepsAtMost128CharactersOfText) {
  // 300 characters are well above the limit, so the text has to be cut to exactly kCopyTextMax
  // characters.
  const QString longText(300, QLatin1Char('x'));
  QTreeWidgetItem* source = Add(longText);
  QTreeWidgetItem* target = Add("target");
  QTreeWidgetItem* copy = tree->CopyTreeBranch(source, target);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->text(0), QString(Tree::kCopyTextMax, QLatin1Char('x')));
}

// ---- traversal ----------------------------------------------------------------------

TEST_F(TreeItems, TraversalWalksEveryItemInDisplayOrder) {
  QTreeWidgetItem* a = Add("A");
  QTreeWidgetItem* a1 = Add("a1", a);
  Add("a11", a1);
  QTreeWidgetItem* a2 = Add("a2", a);
  QTreeWidgetItem* b = Add("B");
  QTreeWidgetItem* b1 = Add("b1", b);
  Add("C");
  a->setExpanded(true);  // B stays collapsed: its child is walked all the same

  // A null first item means the start of the tree and a null last item means its end. The last
  // item is visited too, as is the item at which the visitor stops. The range may cross branches:
  // a2 to b1 leaves A and enters B.
  struct Case {
    const char* name;
    QTreeWidgetItem* first;
    QTreeWidgetItem* last;
    const char* stopAt;
    Strings visited;
  };
  const Case cases[] = {
      {"whole tree", nullptr, nullptr, "", {"A", "a1", "a11", "a2", "B", "b1", "C"}},
      {"from a2 to b1", a2, b1, "", {"a2", "B", "b1"}},
      {"from b to the end", b, nullptr, "", {"B", "b1", "C"}},
      {"up to a1", nullptr, a1, "", {"A", "a1"}},
      {"visitor stops at B", nullptr, nullptr, "B", {"A", "a1", "a11", "a2", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Strings visited;
    // No item has an empty text, so an empty stopAt never matches and the visitor lets the walk
    // run on.
    const std::string stop = c.stopAt;
    tree->TraverseTreeItems(
        [&](CVersatileTreeCtrl* pTree, QTreeWidgetItem* item, QWidget*, void* data) {
          EXPECT_EQ(pTree, tree.get());
          EXPECT_EQ(data, &visited);
          visited.push_back(item->text(0).toStdString());
          // Any item other than the stop item answers 0, which continues the walk, while 1 ends
          // it.
          return visited.back() == stop ? 1 : 0;
        },
        c.first, c.last, &visited);
    EXPECT_EQ(visited, c.visited);
  }
  EXPECT_EQ(tree->FindItemByData(Data(b1)), b1);
  // No item carries this record, so the search must go through the whole tree and come back with
  // null.
  TTreeItemData stranger;
  InitTreeItemData(&stranger);
  EXPECT_EQ(tree->FindItemByData(&stranger), nullptr);
}

TEST_F(TreeItems, AVisitorMayDeleteTheItemItVisits) {
  QTreeWidgetItem* a = Add("A");
  Add("a1", a);
  Add("B");
  Strings visited;
  tree->TraverseTreeItems([&](CVersatileTreeCtrl* pTree, QTreeWidgetItem* item, QWidget*, void*) {
    visited.push_back(item->text(0).toStdString());
    // The text is stored before this line because the item must not be used after its deletion.
    // Its child a1 goes with it, so the walk has to continue at B without reading A or visiting
    // a1.
    if (item->text(0) == "A") pTree->DeleteTreeItemEx(item);
    return 0;
  });
  EXPECT_EQ(visited, (Strings{"A", "B"}));
  EXPECT_EQ(ChildTexts(nullptr), Strings{"B"});
}

TEST_F(TreeItems, ExpandingABranchReachesEveryLevelOfItOnly) {
  QTreeWidgetItem* a = Add("A");
  QTreeWidgetItem* a1 = Add("a1", a);
  Add("a11", a1);
  QTreeWidgetItem* b = Add("B");
  Add("b1", b);
  tree->ExpandTreeBranch(a, true);
  EXPECT_TRUE(a->isExpanded());
  EXPECT_TRUE(a1->isExpanded());
  EXPECT_FALSE(b->isExpanded());
  // The picture must follow an expansion made from code as well.
  EXPECT_EQ(Tree::ItemImage(a), Data(a)->aImageIdx[Tree::SLOT_OPEN]);
  tree->ExpandTreeBranch(a, false);
  EXPECT_FALSE(a->isExpanded());
  EXPECT_FALSE(a1->isExpanded());
  tree->ExpandItem(b);
  EXPECT_TRUE(b->isExpanded());
  // A null item must be accepted without effect.
  tree->ExpandItem(nullptr);
}

// ---- bitmap file ------------------------------------------------------------------------

TEST_F(TreeItems, SavedBitmapsAreReadBackPixelForPixel) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Rows are stored with 3 bytes per pixel and padded to a multiple of 4. Widths 1, 2, 3 and 4
  // need 1, 2, 3 and 0 padding bytes, so every possible padding is covered.
  for (const int width : {1, 2, 3, 4, 5, 32}) {
    SCOPED_TRACE(width);
    QImage image(width, 7, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
      // Red depends on the column alone and green on the row alone, so mirrored rows or swapped
      // channels would show up. Blue can pass 255, as in (31 + 6) * 11 = 407, and qRgb() keeps the
      // low 8 bits, here 151.
      for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x * 7, y * 30, (x + y) * 11));
    }
    const QString path = dir.filePath(QString("b%1.bmp").arg(width));
    ASSERT_TRUE(Tree::SaveBitmapToFile(image, path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The 54 bytes are the 14-byte file header and the 40-byte info header. For width 5 a row
    // takes (15 + 3) & ~3 = 16 bytes, so the file has 16 * 7 + 54 = 166.
    const int expectedSize = ((width * 3 + 3) & ~3) * image.height() + 54;
    ASSERT_EQ(bytes.size(), expectedSize);
    // Copying the bytes avoids reading a 32-bit number from an unaligned address, such as offset
    // 2. The value is taken in the byte order of the machine, while the file format is
    // little-endian.
    auto u32 = [&](int at) {
      std::uint32_t v = 0;
      std::memcpy(&v, bytes.constData() + at, 4);
      return v;
    };
    EXPECT_EQ(bytes.left(2), QByteArray("BM"));
    // The fields checked are the file size at 2, the reserved words at 6, the start of the pixels
    // at 10 and the size of the info header at 14.
    EXPECT_EQ(u32(2), static_cast<std::uint32_t>(expectedSize));
    EXPECT_EQ(u32(6), 0u) << "reserved words";
    EXPECT_EQ(u32(10), 54u);
    EXPECT_EQ(u32(14), 40u);
    // The file is read by Qt's own loader, so the writer is not checked against itself.
    const QImage back(path);
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(MaxDifference(back, image), 0);
  }
  // A folder that does not exist makes saving fail, and so does a null image, even with a path
  // that could be written.
  EXPECT_FALSE(Tree::SaveBitmapToFile(QImage(4, 4, QImage::Format_RGB32),
                                      dir.filePath("missing/folder/x.bmp")));
  EXPECT_FALSE(Tree::SaveBitmapToFile(QImage(), dir.filePath("empty.bmp")));
}

// ---- painting ------------------------------------------------------------------------------

TEST_F(TreeItems, LabelsArePaintedInTheirOwnColourOrGreyWhenDisabled) {
  const QColor red(200, 0, 0);
  TItemLook look;
  look.textColor = MakeColorRef(200, 0, 0);
  // Wide capital letters give enough solid pixels in the text colour even when the edges of the
  // glyphs are smoothed.
  QTreeWidgetItem* enabled = Add("MMMMMMMM", nullptr, look);
  QTreeWidgetItem* disabled = Add("MMMMMMMM", nullptr, look);
  tree->EnableTreeItem(disabled, false);
  const QImage shot = Grab();
  EXPECT_GT(CountNear(shot, tree->ItemTextRect(enabled), red), 10);
  EXPECT_GT(CountNear(shot, tree->ItemTextRect(disabled), Grey(), 20), 10);
  // The disabled label has the same red in its look, so not one pixel of it may show through the
  // grey.
  EXPECT_EQ(CountNear(shot, tree->ItemTextRect(disabled), red), 0);
  tree->SetItemTextColor(enabled, MakeColorRef(0, 0, 220));
  const QImage recoloured = Grab();
  EXPECT_GT(CountNear(recoloured, tree->ItemTextRect(enabled), QColor(0, 0, 220)), 10);
  // After the change no pixel of the old colour may be left, which also shows that the label was
  // repainted.
  EXPECT_EQ(CountNear(recoloured, tree->ItemTextRect(enabled), red), 0);
}

TEST_F(TreeItems, BoldLabelsAreWider) {
  TItemLook bold;
  bold.bold = true;
  // Both labels have the same text, so only the weight of the font can make a difference in width.
  QTreeWidgetItem* thin = Add("Device 00 with a long name");
  QTreeWidgetItem* thick = Add("Device 00 with a long name", nullptr, bold);
  EXPECT_GT(tree->ItemTextRect(thick).width(), tree->ItemTextRect(thin).width());
}

TEST_F(TreeItems, ASelectedLabelIsFilledOnlyWhileTheTreeHasFocus) {
  const QColor red(200, 0, 0);
  TItemLook look;
  look.textColor = MakeColorRef(200, 0, 0);
  QTreeWidgetItem* item = Add("MMMMMMMM", nullptr, look);
  item->setSelected(true);
  const QColor highlight = tree->palette().color(QPalette::Highlight);
  const QRect text = tree->ItemTextRect(item);
  // The corner pixel belongs to the frame, which is drawn with or without focus. One pixel further
  // in tells whether the label is filled.
  const QPoint inside = text.topLeft() + QPoint(1, 1);

  tree->clearFocus();
  QImage shot = Grab();
  EXPECT_EQ(QColor(shot.pixel(text.topLeft())).rgb(), highlight.rgb()) << "frame";
  EXPECT_EQ(QColor(shot.pixel(inside)).rgb(), ColorFromRef(tree->BkColor()).rgb()) << "unfilled";
  EXPECT_GT(CountNear(shot, text, red), 10);

  // A widget gets the keyboard focus only in an active window, and activation may take effect
  // later. The window is therefore activated first and the test waits for the focus before it
  // takes the second shot.
  tree->activateWindow();
  tree->setFocus();
  ASSERT_TRUE(uitest::WaitFor([&] { return tree->hasFocus(); }, 5000));
  shot = Grab();
  EXPECT_EQ(QColor(shot.pixel(inside)).rgb(), highlight.rgb()) << "filled";
  // On the filled label the item's own colour gives way to the palette's highlighted text colour.
  EXPECT_EQ(CountNear(shot, text, red), 0);
  EXPECT_GT(CountNear(shot, text, tree->palette().color(QPalette::HighlightedText)), 10);
}

TEST_F(TreeItems, PicturesAndBackgroundArePainted) {
  // An unusual background colour is set, so the check below cannot pass with the default one.
  tree->SetBkColor(MakeColorRef(250, 240, 200));
  QTreeWidgetItem* item = Add("item", nullptr, Look(kDevice, kDevice, false));
  const QImage shot = Grab();
  EXPECT_EQ(QColor(shot.pixel(RightOfRow(item))), QColor(250, 240, 200));
  const QRect imageRect = tree->ItemImageRect(item);
  const QImage picture = tree->Image(Tree::ItemImage(item));
  int compared = 0;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      // Pixels that are not fully opaque are blended with the background, so only opaque ones can
      // be compared exactly.
      if (qAlpha(picture.pixel(x, y)) != 255) continue;
      // Adding the top left corner of the image rectangle turns a position in the picture into one
      // in the viewport shot.
      EXPECT_EQ(QColor(shot.pixel(imageRect.topLeft() + QPoint(x, y))).rgb(),
                QColor(picture.pixel(x, y)).rgb());
      ++compared;
    }
  }
  // Makes sure that the loop really compared pixels and did not skip them all as transparent.
  EXPECT_GT(compared, 20);
}

}  // namespace
