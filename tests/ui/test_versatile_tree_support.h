// A versatile tree control shown offscreen, the data records of its items and
// a record of every selection-list and checked-set notification it sent.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ui/UiArt.h"
#include "ui/VersatileTreeCtrl.h"
#include "ui_support.h"

namespace treetest {

// What an inserted item looks like.
struct TItemLook {
  int nNormalBitmap = uiart::IDB_SLAVE;
  int nOpenBitmap = uiart::IDB_SLAVE;
  bool checkBox = false;
  bool checked = false;
  bool editable = true;
  bool dropTarget = true;
  bool bold = false;
  TColorRef textColor = MakeColorRef(0, 0, 0);
  int nPopupMenu = -1;
};

class TreeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureQtApp();
    NewTree();
  }

  void TearDown() override { tree.reset(); }

  // A fresh, shown control in place of the fixture's one.
  void NewTree() {
    tree.reset();
    selections.clear();
    checkedSets.clear();
    tree = std::make_unique<CVersatileTreeCtrl>();
    tree->resize(320, 420);
    QObject::connect(tree.get(), &CVersatileTreeCtrl::selectionListChanged,
                     [this](const TTreeSelection& s) { selections.push_back(Texts(s)); });
    QObject::connect(tree.get(), &CVersatileTreeCtrl::checkedSetChanged,
                     [this](const TTreeCheckedSet& s) { checkedSets.push_back(Sorted(Texts(s))); });
    tree->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tree.get()));
  }

  QTreeWidgetItem* Add(const QString& text, QTreeWidgetItem* parent = nullptr,
                       const TItemLook& look = TItemLook()) {
    auto pData = std::make_unique<TTreeItemData>();
    InitTreeItemData(pData.get());
    pData->nNormalBitmap = look.nNormalBitmap;
    pData->nOpenBitmap = look.nOpenBitmap;
    pData->isCheckBox = look.checkBox ? 1 : 0;
    pData->isChecked = look.checked ? 1 : 0;
    pData->isEditable = look.editable ? 1 : 0;
    pData->isDropTarget = look.dropTarget ? 1 : 0;
    pData->isBold = look.bold ? 1 : 0;
    pData->textColor = look.textColor;
    pData->nPopupMenu = look.nPopupMenu;
    TTreeInsertItem insert;
    insert.hParent = parent;
    insert.item.text = text;
    insert.pItemData = pData.get();
    records.push_back(std::move(pData));
    return tree->InsertTreeItemEx(&insert);
  }

  static TTreeItemData* Data(const QTreeWidgetItem* item) {
    return CVersatileTreeCtrl::ItemData(item);
  }

  // The texts of items, in the order given.
  template <typename Container>
  static std::vector<std::string> Texts(const Container& items) {
    std::vector<std::string> texts;
    for (const QTreeWidgetItem* item : items) texts.push_back(item->text(0).toStdString());
    return texts;
  }

  std::vector<std::string> SelectionTexts() const { return Texts(tree->SelectionList()); }
  // The checked set is ordered by handle: its texts are compared sorted.
  std::vector<std::string> CheckedTexts() const { return Sorted(Texts(tree->CheckedSet())); }
  static std::vector<std::string> Sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  // Texts of the children of an item (null: the roots).
  std::vector<std::string> ChildTexts(const QTreeWidgetItem* parent) const {
    std::vector<std::string> texts;
    const QTreeWidgetItem* p = parent != nullptr ? parent : tree->invisibleRootItem();
    for (int i = 0; i < p->childCount(); ++i) texts.push_back(p->child(i)->text(0).toStdString());
    return texts;
  }

  // Points of an item in viewport coordinates.
  QPoint LabelPoint(const QTreeWidgetItem* item) const { return tree->ItemTextRect(item).center(); }
  QPoint CheckBoxPoint(const QTreeWidgetItem* item) const {
    const QRect r = tree->ItemImageRect(item);
    return QPoint(r.left() + r.width() / 4, r.center().y());
  }
  QPoint PicturePoint(const QTreeWidgetItem* item) const {
    const QRect r = tree->ItemImageRect(item);
    return QPoint(r.left() + 3 * r.width() / 4, r.center().y());
  }
  QPoint ButtonPoint(const QTreeWidgetItem* item) const {
    const QRect r = tree->ItemRowRect(item);
    return QPoint(r.left() - tree->indentation() / 2, r.center().y());
  }
  // A point of the empty area right of every label in the item's row.
  QPoint RightOfRow(const QTreeWidgetItem* item) const {
    return QPoint(tree->viewport()->width() - 4, tree->ItemRowRect(item).center().y());
  }

  QWidget* View() const { return tree->viewport(); }
  void Click(const QPoint& point, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::mouseClick(View(), Qt::LeftButton, mods, point);
  }
  void ClickLabel(const QTreeWidgetItem* item, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    Click(LabelPoint(item), mods);
  }
  void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(tree.get(), static_cast<Qt::Key>(key), mods);
  }
  // Presses at from, moves in steps to to, releases there.
  void Drag(const QPoint& from, const QPoint& to) {
    QTest::mousePress(View(), Qt::LeftButton, Qt::NoModifier, from);
    constexpr int kSteps = 6;
    for (int i = 1; i <= kSteps; ++i) {
      QTest::mouseMove(View(), from + (to - from) * i / kSteps);
    }
    QTest::mouseRelease(View(), Qt::LeftButton, Qt::NoModifier, to);
  }

  std::vector<std::unique_ptr<TTreeItemData>> records;
  std::unique_ptr<CVersatileTreeCtrl> tree;
  std::vector<std::vector<std::string>> selections;
  std::vector<std::vector<std::string>> checkedSets;
};

using Strings = std::vector<std::string>;

}  // namespace treetest
