// CVersatileTreeCtrl: items, images, enabling, check boxes, traversal and
// painting. Selection, mouse and keyboard handling, drag and drop and label
// editing are in VersatileTreeCtrlInput.cpp.

#include "ui/VersatileTreeCtrl.h"

#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProxyStyle>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cstring>

#include "ui/UiPrompt.h"
#include "ui/VersatileTreeArt.h"

namespace {

// Layout of an item inside its cell: the image one pixel in from the left,
// the label two pixels after it, the text two pixels inside the label.
constexpr int kImageLeft = 1;
// With a cell at x = 0 and images 32 pixels wide, the image starts at 1, the label at 1 + 32 + 2 =
// 35 and the text at 37.
constexpr int kTextGap = 2;
constexpr int kTextPad = 2;
constexpr int kRowPad = 2;

// The delegate hands painting, sizes and the end of an edit to the control.
class CVersatileTreeDelegate final : public QStyledItemDelegate {
 public:
  // The tree is the delegate's QObject parent and deletes it, so the raw pointer does not outlive
  // the tree.
  explicit CVersatileTreeDelegate(CVersatileTreeCtrl* tree)
      : QStyledItemDelegate(tree), m_pTree(tree) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    m_pTree->PaintItem(painter, option, index);
  }
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    return m_pTree->ItemSizeHint(index);
  }
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem&,
                            const QModelIndex& index) const override {
    editor->setGeometry(m_pTree->EditorRect(index));
  }
  // Nothing is written to the model here. The edited text goes to OnTreeEndLabelEdit, which has to
  // store it if it is accepted.
  void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override {
    auto* line = qobject_cast<QLineEdit*>(editor);
    if (line == nullptr) return;
    m_pTree->OnTreeEndLabelEdit(m_pTree->itemFromIndex(index), line->text());
  }

 private:
  CVersatileTreeCtrl* m_pTree;
};

// Only the label of a selected item is highlighted, never its indentation.
class CVersatileTreeStyle final : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == QStyle::SH_ItemView_ShowDecorationSelected) return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

// Collects an item and everything below it.
void CollectBranch(QTreeWidgetItem* pItem, std::vector<QTreeWidgetItem*>* pOut) {
  if (pItem == nullptr) return;
  pOut->push_back(pItem);
  // An item is stored before its children, and the pointers stay usable only while the branch
  // exists, so callers collect before they delete.
  for (int i = 0; i < pItem->childCount(); ++i) CollectBranch(pItem->child(i), pOut);
}

// Writes the low byte first whatever the byte order of the machine: 0x1234 becomes 34 12.
void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Four bytes, low byte first: 54 becomes 36 00 00 00 in hexadecimal.
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// ---- construction ----------------------------------------------------------

CVersatileTreeCtrl::CVersatileTreeCtrl(QWidget* parent)
    : QTreeWidget(parent), m_bkColor(uicolor::kTreeBackground) {
  setHeaderHidden(true);
  setColumnCount(1);
  // The column takes its width from ItemSizeHint. Stretching the last section is turned off below
  // because it would override that width for the single column.
  header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  header()->setStretchLastSection(false);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  // The base view starts neither edits nor drags by itself, and a double click does not expand an
  // item. These actions are left to this class's own input handling.
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setDragEnabled(false);
  setExpandsOnDoubleClick(false);
  // Each row asks for its own height, since a bold item can need a different one from its
  // neighbours.
  setUniformRowHeights(false);
  setItemDelegate(new CVersatileTreeDelegate(this));
  auto* pStyle = new CVersatileTreeStyle();
  // setStyle does not take ownership, so the style is given a parent that deletes it.
  pStyle->setParent(this);
  setStyle(pStyle);
  SetBkColor(m_bkColor);
  connect(this, &QTreeWidget::itemExpanded, this, &CVersatileTreeCtrl::RefreshItemImage);
  connect(this, &QTreeWidget::itemCollapsed, this, &CVersatileTreeCtrl::RefreshItemImage);
  connect(this, &CVersatileTreeCtrl::checkBoxClicked, this,
          [this](QTreeWidgetItem* pItem, TTreeItemData*) { OnTreeCheckClick(pItem); });
  // Items can leave the tree by other ways than DeleteTreeItemEx (clear(),
  // delete): whatever goes, no list keeps its handle.
  connect(model(), &QAbstractItemModel::rowsAboutToBeRemoved, this,
          [this](const QModelIndex& parentIndex, int first, int last) {
            // The signal comes before the rows go, so the branches can still be walked. ForgetItem
            // gets null flags here, so the lists shrink without a selectionListChanged or
            // checkedSetChanged signal, unlike in DeleteTreeItemEx.
            std::vector<QTreeWidgetItem*> gone;
            for (int row = first; row <= last; ++row) {
              CollectBranch(itemFromIndex(model()->index(row, 0, parentIndex)), &gone);
            }
            for (QTreeWidgetItem* pItem : gone) ForgetItem(pItem, nullptr, nullptr);
          });
  connect(model(), &QAbstractItemModel::modelAboutToBeReset, this, [this]() {
    // A model reset does not announce its rows as removed, so the whole tree is walked here
    // instead.
    std::vector<QTreeWidgetItem*> gone;
    for (int i = 0; i < topLevelItemCount(); ++i) CollectBranch(topLevelItem(i), &gone);
    for (QTreeWidgetItem* pItem : gone) ForgetItem(pItem, nullptr, nullptr);
  });
}

CVersatileTreeCtrl::~CVersatileTreeCtrl() {
  // The base class empties the model after this destructor: nothing of this
  // class may hear of it.
  disconnect(model(), nullptr, this, nullptr);
  // Cuts the object's connections to itself, such as itemCollapsed to RefreshItemImage, before the
  // members they use are torn down.
  disconnect(this, nullptr, this, nullptr);
  EndDragImage();
  delete m_pDragWindow;
  m_images.clear();
  m_imageCache.clear();
  m_selection.clear();
  m_dragList.clear();
  m_checked.clear();
  m_hitList.clear();
}

void CVersatileTreeCtrl::SetBkColor(TColorRef color) {
  m_bkColor = color;
  QPalette pal = palette();
  pal.setColor(QPalette::Base, ColorFromRef(color));
  setPalette(pal);
  viewport()->update();
}

// The item stores a bare pointer that the tree does not own: DeleteTreeItemEx leaves the data
// alone, and a copied item points to the same data as its source.
TTreeItemData* CVersatileTreeCtrl::ItemData(const QTreeWidgetItem* pItem) {
  if (pItem == nullptr) return nullptr;
  return static_cast<TTreeItemData*>(pItem->data(0, kItemDataRole).value<void*>());
}

int CVersatileTreeCtrl::ItemImage(const QTreeWidgetItem* pItem) {
  if (pItem == nullptr) return -1;
  const QVariant v = pItem->data(0, kImageRole);
  // An item whose role was never set counts as having no image, which Image() turns into a null
  // picture.
  return v.isValid() ? v.toInt() : -1;
}

int CVersatileTreeCtrl::ItemSelectedImage(const QTreeWidgetItem* pItem) {
  if (pItem == nullptr) return -1;
  const QVariant v = pItem->data(0, kSelectedImageRole);
  return v.isValid() ? v.toInt() : -1;
}

QImage CVersatileTreeCtrl::Image(int nIndex) const {
  if (nIndex < 0 || nIndex >= ImageCount()) return QImage();
  return m_images[static_cast<std::size_t>(nIndex)];
}

std::array<int, CVersatileTreeCtrl::SLOT_COUNT> CVersatileTreeCtrl::CachedImages(
    int nBitmapId) const {
  const auto it = m_imageCache.find(nBitmapId);
  if (it != m_imageCache.end()) return it->second;
  // A bitmap that has no cache entry yet answers -1 in each slot, the same mark as an image not
  // built.
  TImageEntry none;
  none.fill(-1);
  return none;
}

// ---- images ----------------------------------------------------------------

int CVersatileTreeCtrl::AddImage(const QImage& image) {
  if (image.isNull()) return -1;
  // The first image makes the list; its size is the size of every image.
  if (m_imageSize.isEmpty()) m_imageSize = image.size();
  // A picture of another size is stretched to the list's size, because the layout and hit tests
  // use m_imageSize for every item.
  QImage stored = image.size() == m_imageSize
                      ? image
                      : image.scaled(m_imageSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  m_images.push_back(treeart::KeyOutColor(stored, m_maskColor));
  // Appending leaves earlier indexes unchanged. The cache entries and the items rely on that,
  // since they hold indexes and not pictures.
  return ImageCount() - 1;
}

// An unknown bitmap number loads as a null image, which passes through the join and comes back
// from AddImage as -1.
int CVersatileTreeCtrl::MakeJoinedImage(int nItemBitmap, int nCheckBitmap) {
  const QImage item = treeart::LoadTreeBitmap(nItemBitmap);
  const QImage check = treeart::LoadTreeBitmap(nCheckBitmap);
  return AddImage(treeart::JoinCheckBitmap(check, nCheckBitmap == treeart::IDB_TREE_BLANK, item));
}

// Cache entries keep every image at its slot, so that items with and without
// a check box can share one bitmap's entry.
CVersatileTreeCtrl::TImageEntry& CVersatileTreeCtrl::BuildItemImages(TTreeItemData* pData) {
  // The entry is looked up by the normal bitmap's number alone, so items with the same normal
  // bitmap share one set of images.
  auto it = m_imageCache.find(pData->nNormalBitmap);
  if (it == m_imageCache.end()) {
    TImageEntry entry;
    entry.fill(-1);
    entry[SLOT_NORMAL] = MakeJoinedImage(pData->nNormalBitmap, treeart::IDB_TREE_BLANK);
    // When both bitmaps are the same, the open slot repeats the index instead of storing the
    // picture twice.
    entry[SLOT_OPEN] = pData->nOpenBitmap == pData->nNormalBitmap
                           ? entry[SLOT_NORMAL]
                           : MakeJoinedImage(pData->nOpenBitmap, treeart::IDB_TREE_BLANK);
    it = m_imageCache.emplace(pData->nNormalBitmap, entry).first;
  }
  // Check-box pictures are built on first need. A negative index shows that no item with a box has
  // used this entry so far.
  if (pData->isCheckBox != 0 && it->second[SLOT_NORMAL_CHECKED] < 0) {
    BuildCheckImages(pData, it->second);
  }
  // The item data gets its own copy of the indexes, and RefreshItemImage reads that copy, not the
  // cache. Data copied before the check pictures existed keeps -1 there until this method runs for
  // it again, as SetItemCheckBox makes it do.
  for (int slot = 0; slot < 6; ++slot) pData->aImageIdx[slot] = it->second[slot];
  return it->second;
}

void CVersatileTreeCtrl::BuildCheckImages(const TTreeItemData* pData, TImageEntry& entry) {
  const int nNormal = pData->nNormalBitmap;
  const int nOpen = pData->nOpenBitmap;
  entry[SLOT_NORMAL_CHECKED] = MakeJoinedImage(nNormal, treeart::IDB_TREE_CHECKED);
  entry[SLOT_NORMAL_UNCHECKED] = MakeJoinedImage(nNormal, treeart::IDB_TREE_UNCHECKED);
  if (nOpen == nNormal) {
    entry[SLOT_OPEN_CHECKED] = entry[SLOT_NORMAL_CHECKED];
    entry[SLOT_OPEN_UNCHECKED] = entry[SLOT_NORMAL_UNCHECKED];
  } else {
    entry[SLOT_OPEN_CHECKED] = MakeJoinedImage(nOpen, treeart::IDB_TREE_CHECKED);
    entry[SLOT_OPEN_UNCHECKED] = MakeJoinedImage(nOpen, treeart::IDB_TREE_UNCHECKED);
  }
}

void CVersatileTreeCtrl::SetItemImage(QTreeWidgetItem* pItem, int nImage, int nSelectedImage) {
  pItem->setData(0, kImageRole, nImage);
  pItem->setData(0, kSelectedImageRole, nSelectedImage);
}

// An item shows its open picture while it is expanded and has children to show.
bool CVersatileTreeCtrl::ShowsOpenPicture(const QTreeWidgetItem* pItem) const {
  return pItem->isExpanded() && pItem->childCount() > 0;
}

void CVersatileTreeCtrl::RefreshItemImage(QTreeWidgetItem* pItem) {
  TTreeItemData* pData = ItemData(pItem);
  // An item without data keeps the image it was inserted with, even when it is expanded or
  // collapsed.
  if (pData == nullptr) return;
  int nImage = -1;
  const bool checked = pData->isChecked != 0;
  // Disabled wins over open and checked, so checking a disabled item changes its data but not its
  // picture.
  if (pData->isEnabled == 0) {
    nImage = pData->nGreyedImage;
  } else if (ShowsOpenPicture(pItem)) {
    nImage = pData->isCheckBox != 0 ? pData->aImageIdx[checked ? SLOT_OPEN_CHECKED
                                                               : SLOT_OPEN_UNCHECKED]
                                    : pData->aImageIdx[SLOT_OPEN];
  } else {
    nImage = pData->isCheckBox != 0 ? pData->aImageIdx[checked ? SLOT_NORMAL_CHECKED
                                                               : SLOT_NORMAL_UNCHECKED]
                                    : pData->aImageIdx[SLOT_NORMAL];
  }
  // Both roles get the same index, so selecting an item does not change its picture.
  SetItemImage(pItem, nImage, nImage);
  viewport()->update();
}

QColor CVersatileTreeCtrl::GreyTextColor() const {
  return palette().color(QPalette::Disabled, QPalette::Text);
}

// The greyed picture is made once per cache entry and then shared through SLOT_GREYED. If the
// current image is missing, AddImage answers -1, nGreyedImage stays negative, and the next
// disabling tries again.
void CVersatileTreeCtrl::MakeGreyedImage(TTreeItemData* pData, int nCurrentImage) {
  auto it = m_imageCache.find(pData->nNormalBitmap);
  if (it != m_imageCache.end() && it->second[SLOT_GREYED] >= 0) {
    pData->nGreyedImage = it->second[SLOT_GREYED];
    return;
  }
  const int nGreyed = AddImage(treeart::GreyedImage(Image(nCurrentImage), GreyTextColor()));
  pData->nGreyedImage = nGreyed;
  // The iterator is still good here because AddImage touches the image list and not the cache.
  if (it != m_imageCache.end()) it->second[SLOT_GREYED] = nGreyed;
}

// ---- insertion, deletion, copying ------------------------------------------

QTreeWidgetItem* CVersatileTreeCtrl::InsertTreeItemEx(TTreeInsertItem* pInsert) {
  if (pInsert == nullptr) return nullptr;
  // A parent from another tree is refused, since the item would then appear there while this
  // tree's lists held its handle.
  if (pInsert->hParent != nullptr && pInsert->hParent->treeWidget() != this) return nullptr;
  TTreeItemData* pData = pInsert->pItemData;
  if (pData != nullptr) {
    const TImageEntry& entry = BuildItemImages(pData);
    // A provisional choice: an item with a box starts with the checked picture, and
    // RefreshItemImage at the end picks the one that fits isChecked and isEnabled. The indexes are
    // also written back into the caller's structure, replacing those it held.
    const int nShown = entry[pData->isCheckBox != 0 ? SLOT_NORMAL_CHECKED : SLOT_NORMAL];
    pInsert->item.iImage = nShown;
    pInsert->item.iSelectedImage = nShown;
    pInsert->item.mask |= TTreeItemInfo::TVIF_IMAGE | TTreeItemInfo::TVIF_SELECTEDIMAGE;
  }
  auto* pItem = new QTreeWidgetItem();
  pItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
  if ((pInsert->item.mask & TTreeItemInfo::TVIF_TEXT) != 0) pItem->setText(0, pInsert->item.text);
  // Without its mask bit an image index in the structure is ignored and -1 is stored.
  SetItemImage(pItem, (pInsert->item.mask & TTreeItemInfo::TVIF_IMAGE) ? pInsert->item.iImage : -1,
               (pInsert->item.mask & TTreeItemInfo::TVIF_SELECTEDIMAGE)
                   ? pInsert->item.iSelectedImage
                   : -1);
  pItem->setData(0, kItemDataRole, QVariant::fromValue(static_cast<void*>(pData)));
  QTreeWidgetItem* pParent = pInsert->hParent != nullptr ? pInsert->hParent : invisibleRootItem();
  const int nAfter = pInsert->hInsertAfter != nullptr ? pParent->indexOfChild(pInsert->hInsertAfter)
                                                      : -1;
  // Inserting after the child at index 1 puts the item at index 2. With no hInsertAfter, or one
  // that is not a child of this parent, the item goes to the end.
  pParent->insertChild(nAfter >= 0 ? nAfter + 1 : pParent->childCount(), pItem);
  const bool wantSelected = (pInsert->item.mask & TTreeItemInfo::TVIF_STATE) != 0 &&
                            (pInsert->item.stateMask & pInsert->item.state &
                             TTreeItemInfo::TVIS_SELECTED) != 0;
  // Selection is set after the insertion because an item outside a tree cannot be selected. This
  // sets Qt's flag and leaves m_selection to the caller, as CopyBranch shows.
  if (wantSelected) pItem->setSelected(true);
  if (pData != nullptr && pData->isCheckBox != 0) {
    if (pData->isChecked != 0) m_checked.insert(pItem);
    // The signal goes out for an unchecked box too, although the set is then unchanged.
    NotifyChecked();
  }
  RefreshItemImage(pItem);
  return pItem;
}

// Drops one item, without its children, from the lists and pointers that may hold it. The flags
// are only ever set to true, so a caller can pass the same two through a whole branch and notify
// once at the end.
void CVersatileTreeCtrl::ForgetItem(QTreeWidgetItem* pItem, bool* pSelectionChanged,
                                    bool* pCheckedChanged) {
  // std::remove moves the kept handles to the front, so a result other than end() means that the
  // item was in the list.
  const auto selEnd = std::remove(m_selection.begin(), m_selection.end(), pItem);
  if (selEnd != m_selection.end() && pSelectionChanged != nullptr) *pSelectionChanged = true;
  m_selection.erase(selEnd, m_selection.end());
  if (m_checked.erase(pItem) != 0 && pCheckedChanged != nullptr) *pCheckedChanged = true;
  m_dragList.erase(std::remove(m_dragList.begin(), m_dragList.end(), pItem), m_dragList.end());
  m_hitList.erase(std::remove(m_hitList.begin(), m_hitList.end(), pItem), m_hitList.end());
  if (m_pDragged == pItem) m_pDragged = nullptr;
  if (m_pDropTarget == pItem) m_pDropTarget = nullptr;
  if (m_pCopyStop == pItem) m_pCopyStop = nullptr;
  if (m_pRightClicked == pItem) m_pRightClicked = nullptr;
  // The whole pending press is reset, since its other details mean nothing without the item.
  if (m_press.pItem == pItem) m_press = TPendingPress{};
}

void CVersatileTreeCtrl::DeleteTreeItemEx(QTreeWidgetItem* pItem) {
  if (pItem == nullptr || pItem->treeWidget() != this) return;
  // The item's children leave the lists with it: no list may keep the handle
  // of a deleted item.
  std::vector<QTreeWidgetItem*> branch;
  CollectBranch(pItem, &branch);
  bool selectionChanged = false;
  bool checkedChanged = false;
  for (QTreeWidgetItem* pGone : branch) ForgetItem(pGone, &selectionChanged, &checkedChanged);
  // Listeners are told while the items still exist but are already off the lists, so a slot can
  // still compare old handles. The deletion below runs the row-removal handler again, which then
  // finds nothing to drop.
  if (selectionChanged) NotifySelection();
  if (checkedChanged) NotifyChecked();
  delete pItem;
}

QTreeWidgetItem* CVersatileTreeCtrl::CopyTreeBranch(QTreeWidgetItem* pSource,
                                                    QTreeWidgetItem* pTarget) {
  if (pSource == nullptr || pTarget == nullptr || pSource == pTarget) return nullptr;
  // The outermost copy never walks into its own target: copying a branch onto
  // an item of that branch would otherwise copy its own copies without end.
  QTreeWidgetItem* pSavedStop = m_pCopyStop;
  // Suppose A holds B and A is copied onto B. The copy of A becomes a child of B, then B is copied
  // into it, but B's children are not followed, so the walk ends.
  if (m_pCopyStop == nullptr) m_pCopyStop = pTarget;
  QTreeWidgetItem* pCopy = CopyBranch(pSource, pTarget);
  m_pCopyStop = pSavedStop;
  return pCopy;
}

QTreeWidgetItem* CVersatileTreeCtrl::CopyBranch(QTreeWidgetItem* pSource,
                                                QTreeWidgetItem* pTarget) {
  TTreeInsertItem insert;
  insert.hParent = pTarget;
  insert.item.mask = TTreeItemInfo::TVIF_TEXT | TTreeItemInfo::TVIF_IMAGE |
                     TTreeItemInfo::TVIF_SELECTEDIMAGE | TTreeItemInfo::TVIF_STATE;
  // The copied text is cut to kCopyTextMax characters.
  insert.item.text = pSource->text(0).left(kCopyTextMax);
  insert.item.iImage = ItemImage(pSource);
  insert.item.iSelectedImage = ItemSelectedImage(pSource);
  insert.item.stateMask = TTreeItemInfo::TVIS_SELECTED | TTreeItemInfo::TVIS_EXPANDED;
  insert.item.state = (pSource->isSelected() ? TTreeItemInfo::TVIS_SELECTED : 0u) |
                      (pSource->isExpanded() ? TTreeItemInfo::TVIS_EXPANDED : 0u);
  // Source and copy share one data object, so a later change of colour, check or enabled state
  // through one of them alters what the other reads.
  insert.pItemData = ItemData(pSource);
  QTreeWidgetItem* pCopy = InsertTreeItemEx(&insert);
  // m_selection is kept beside Qt's own selection, and the insertion above has set just the
  // latter, so the copy is added here.
  if (pSource->isSelected()) m_selection.push_back(pCopy);
  if (pSource != m_pCopyStop) {
    const int nChildren = pSource->childCount();
    // Children added during the loop are not visited, and the second test ends it early if some
    // have gone.
    for (int i = 0; i < nChildren && i < pSource->childCount(); ++i) {
      CopyBranch(pSource->child(i), pCopy);
    }
  }
  // InsertTreeItemEx does not act on the expanded bit. Expansion waits until the children exist,
  // so that the open picture can be chosen.
  if (pSource->isExpanded() && pCopy->childCount() > 0) pCopy->setExpanded(true);
  return pCopy;
}

// ---- enabling, expanding, check boxes ----------------------------------------

void CVersatileTreeCtrl::EnableTreeItem(QTreeWidgetItem* pItem, bool bEnable) {
  TTreeItemData* pData = ItemData(pItem);
  if (pData == nullptr || (pData->isEnabled != 0) == bEnable) return;
  if (bEnable) {
    pData->isEnabled = 1;
    // Returns the item to the expansion it had when it was disabled, not to a fixed state.
    if (pData->wasExpanded != 0) pItem->setExpanded(true);
  } else {
    // The order matters: collapsing emits itemCollapsed, which runs RefreshItemImage. As the item
    // is already marked disabled, that replaces its image with nGreyedImage, which may still be
    // -1. The current image is therefore read first, and the expansion is recorded before it is
    // lost.
    const int nCurrent = ItemImage(pItem);
    pData->isEnabled = 0;
    pData->wasExpanded = pItem->isExpanded() ? 1 : 0;
    pItem->setExpanded(false);
    if (pData->nGreyedImage < 0) MakeGreyedImage(pData, nCurrent);
  }
  // Needed once more here, because a refresh during the collapse may have run before the greyed
  // picture existed.
  RefreshItemImage(pItem);
}

void CVersatileTreeCtrl::ExpandTreeBranch(QTreeWidgetItem* pItem, bool bExpand) {
  if (pItem == nullptr) return;
  std::vector<QTreeWidgetItem*> branch;
  CollectBranch(pItem, &branch);
  for (QTreeWidgetItem* p : branch) {
    // Leaves are skipped, having nothing to show. Disabled items are not, so they expand with the
    // rest.
    if (p->childCount() > 0) p->setExpanded(bExpand);
  }
}

void CVersatileTreeCtrl::SetItemTextColor(QTreeWidgetItem* pItem, TColorRef color) {
  TTreeItemData* pData = ItemData(pItem);
  if (pData == nullptr) return;
  // PaintItem uses this colour while the item is enabled. A disabled item shows the grey text
  // colour, but the value is kept for later.
  pData->textColor = color;
  viewport()->update();
}

// Keeps isChecked, m_checked and the picture in step. It sends no signal, so callers call
// NotifyChecked afterwards, and pData must not be null.
void CVersatileTreeCtrl::SetChecked(QTreeWidgetItem* pItem, TTreeItemData* pData, bool bChecked) {
  pData->isChecked = bChecked ? 1 : 0;
  if (bChecked) {
    m_checked.insert(pItem);
  } else {
    m_checked.erase(pItem);
  }
  RefreshItemImage(pItem);
}

void CVersatileTreeCtrl::SetItemCheckBox(QTreeWidgetItem* pItem, bool bCheckBox) {
  TTreeItemData* pData = ItemData(pItem);
  if (pData == nullptr || (pData->isCheckBox != 0) == bCheckBox) return;
  pData->isCheckBox = bCheckBox ? 1 : 0;
  if (bCheckBox) {
    // The check pictures must be in the item data before SetChecked refreshes the item, or it
    // would show image -1. A newly added box starts checked.
    BuildItemImages(pData);
    SetChecked(pItem, pData, true);
  } else {
    // The box goes, and with it the item's place in the checked set.
    m_checked.erase(pItem);
    RefreshItemImage(pItem);
  }
  NotifyChecked();
}

void CVersatileTreeCtrl::SetItemChecked(QTreeWidgetItem* pItem, bool bChecked) {
  TTreeItemData* pData = ItemData(pItem);
  // Asking for the state that the box already has sends no signal, so a slot may set it again
  // without looping.
  if (pData == nullptr || pData->isCheckBox == 0 || (pData->isChecked != 0) == bChecked) return;
  SetChecked(pItem, pData, bChecked);
  NotifyChecked();
}

// Toggles the box and answers 0. It answers 0 without a change when the item has no box, and 1
// when it has no data.
int CVersatileTreeCtrl::OnTreeCheckClick(QTreeWidgetItem* pItem) {
  TTreeItemData* pData = ItemData(pItem);
  if (pData == nullptr) return 1;
  if (pData->isCheckBox == 0) return 0;
  SetChecked(pItem, pData, pData->isChecked == 0);
  NotifyChecked();
  return 0;
}

void CVersatileTreeCtrl::ExpandItem(QTreeWidgetItem* pItem) {
  if (pItem != nullptr) pItem->setExpanded(true);
}

void CVersatileTreeCtrl::NotifySelection() { emit selectionListChanged(m_selection); }

void CVersatileTreeCtrl::NotifyChecked() { emit checkedSetChanged(m_checked); }

// ---- traversal --------------------------------------------------------------

QTreeWidgetItem* CVersatileTreeCtrl::FirstItem() const {
  return topLevelItemCount() > 0 ? topLevelItem(0) : nullptr;
}

QTreeWidgetItem* CVersatileTreeCtrl::NextAfterBranch(QTreeWidgetItem* pItem) {
  // Looks for the next sibling and climbs while there is none. With A holding B and C, followed by
  // D, B leads to C, and C climbs to A and leads to D. Past the last item the climb ends in null.
  for (QTreeWidgetItem* p = pItem; p != nullptr;) {
    QTreeWidgetItem* pParent = p->parent();
    // A top-level item has no parent(), so its siblings are found under the invisible root.
    QTreeWidgetItem* pSiblings = pParent != nullptr ? pParent : p->treeWidget()->invisibleRootItem();
    const int nNext = pSiblings->indexOfChild(p) + 1;
    if (nNext < pSiblings->childCount()) return pSiblings->child(nNext);
    p = pParent;
  }
  return nullptr;
}

QTreeWidgetItem* CVersatileTreeCtrl::NextInTraversal(QTreeWidgetItem* pItem) {
  if (pItem->childCount() > 0) return pItem->child(0);
  return NextAfterBranch(pItem);
}

bool CVersatileTreeCtrl::IsInBranch(const QTreeWidgetItem* pItem, const QTreeWidgetItem* pBranch) {
  // The walk starts at the item itself, so an item counts as part of its own branch.
  for (const QTreeWidgetItem* p = pItem; p != nullptr; p = p->parent()) {
    if (p == pBranch) return true;
  }
  return false;
}

void CVersatileTreeCtrl::TraverseTreeItems(const TTreeVisitor& visitor, QTreeWidgetItem* pFirst,
                                           QTreeWidgetItem* pLast, void* pData) {
  if (!visitor) return;
  // Traversals do not nest, because their state is in members: a walk started by a visitor would
  // end by clearing m_traversalInRange, and the outer walk would then pass over its remaining
  // items.
  m_traversalRunning = 1;
  m_traversalInRange = pFirst == nullptr ? 1 : 0;
  for (QTreeWidgetItem* p = FirstItem(); p != nullptr && m_traversalRunning != 0;) {
    // Items before pFirst in tree order are passed over without a call. If pFirst is not in the
    // tree, the visitor never runs.
    if (p == pFirst) m_traversalInRange = 1;
    if (m_traversalInRange == 0) {
      p = NextInTraversal(p);
      continue;
    }
    // The visitor may delete the item with its branch: the walk then goes on
    // after that branch.
    QTreeWidgetItem* pAfter = NextAfterBranch(p);
    // Persistent indexes become invalid when their items are deleted, while raw pointers would
    // dangle. They let the loop test whether p, and the item after its branch, survived the
    // visitor.
    const QPersistentModelIndex after(pAfter != nullptr ? indexFromItem(pAfter) : QModelIndex());
    const QPersistentModelIndex self(indexFromItem(p));
    // The visitor stops the walk by returning 1. pLast is still visited, since the comparison
    // comes after the call, and it compares just the pointers, so a deleted p does no harm.
    if (visitor(this, p, parentWidget(), pData) == 1 || p == pLast) m_traversalRunning = 0;
    if (self.isValid()) {
      p = NextInTraversal(p);
    } else {
      p = after.isValid() ? itemFromIndex(after) : nullptr;
    }
  }
  m_traversalInRange = 0;
  m_traversalRunning = 1;
}

int CVersatileTreeCtrl::FindDataVisitor(CVersatileTreeCtrl*, QTreeWidgetItem* pItem, QWidget*,
                                        void* pData) {
  auto* pFind = static_cast<TFindData*>(pData);
  // The data is matched by address, not by content.
  if (pFind == nullptr || ItemData(pItem) != pFind->pKey) return 0;
  pFind->pFound = pItem;
  return 1;
}

QTreeWidgetItem* CVersatileTreeCtrl::FindItemByData(const TTreeItemData* pKey) {
  TFindData find;
  find.pKey = pKey;
  // Null bounds cover the whole tree. When copies share the data, the first one in tree order is
  // found.
  TraverseTreeItems(&CVersatileTreeCtrl::FindDataVisitor, nullptr, nullptr, &find);
  return find.pFound;
}

void CVersatileTreeCtrl::ShowItemText(QTreeWidgetItem* pItem) {
  if (pItem == nullptr) return;
  UiPrompt().MessageBox(this, pItem->text(0), QString::fromUtf8(kAppCaption), EMsgButtons::Ok,
                        EMsgIcon::Information);
}

void CVersatileTreeCtrl::SetPopupMenu(int nMenuId, QMenu* pMenu) {
  // The QPointer reads null once the menu is deleted elsewhere. A second menu with the same id
  // replaces the first.
  m_popupMenus.insert(nMenuId, QPointer<QMenu>(pMenu));
}

// ---- bitmap file --------------------------------------------------------------

bool CVersatileTreeCtrl::SaveBitmapToFile(const QImage& bitmap, const QString& path) {
  if (bitmap.isNull()) return false;
  // The file has no alpha channel, so a pixel keyed out to transparent black is written as black.
  const QImage rgb = bitmap.convertToFormat(QImage::Format_RGB32);
  const int w = rgb.width();
  const int h = rgb.height();
  // Bitmap rows are padded to a multiple of 4 bytes: 5 pixels need 15 bytes and take 16, while 4
  // pixels need 12 and take 12.
  const std::uint32_t stride = (static_cast<std::uint32_t>(w) * 3 + 3) & ~3u;
  const std::uint32_t pixelBytes = stride * static_cast<std::uint32_t>(h);
  constexpr std::uint32_t kFileHeader = 14;
  constexpr std::uint32_t kInfoHeader = 40;
  // The zero fill supplies the row padding and the header fields that are not set below, among
  // them the compression field, where 0 means uncompressed.
  std::vector<std::uint8_t> file(kFileHeader + kInfoHeader + pixelBytes, 0);
  std::uint8_t* p = file.data();
  p[0] = 'B';
  p[1] = 'M';
  PutLe32(p + 2, static_cast<std::uint32_t>(file.size()));
  // Pixels start after both headers, at byte 14 + 40 = 54.
  PutLe32(p + 10, kFileHeader + kInfoHeader);
  std::uint8_t* info = p + kFileHeader;
  PutLe32(info + 0, kInfoHeader);
  PutLe32(info + 4, static_cast<std::uint32_t>(w));
  PutLe32(info + 8, static_cast<std::uint32_t>(h));  // positive: rows bottom-up
  PutLe16(info + 12, 1);
  PutLe16(info + 14, 24);
  PutLe32(info + 20, pixelBytes);
  for (int y = 0; y < h; ++y) {
    // File row 0 takes the image's last row, to match the bottom-up order that a positive height
    // announces.
    const auto* src = reinterpret_cast<const QRgb*>(rgb.constScanLine(h - 1 - y));
    std::uint8_t* dst = p + kFileHeader + kInfoHeader + stride * static_cast<std::uint32_t>(y);
    for (int x = 0; x < w; ++x) {
      // A 24-bit bitmap stores blue first, then green and red.
      dst[3 * x + 0] = static_cast<std::uint8_t>(qBlue(src[x]));
      dst[3 * x + 1] = static_cast<std::uint8_t>(qGreen(src[x]));
      dst[3 * x + 2] = static_cast<std::uint8_t>(qRed(src[x]));
    }
  }
  QFile out(path);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  const qint64 n = out.write(reinterpret_cast<const char*>(file.data()),
                             static_cast<qint64>(file.size()));
  // QFile buffers its writes, so some errors appear only at the flush. After a failure a partial
  // file may remain.
  return n == static_cast<qint64>(file.size()) && out.flush();
}

// ---- geometry ---------------------------------------------------------------

QFont CVersatileTreeCtrl::ItemFont(const QTreeWidgetItem* pItem) const {
  // Measuring and drawing both take the font from here, so a bold label gets a rectangle that fits
  // its wider text.
  QFont f = font();
  const TTreeItemData* pData = ItemData(pItem);
  if (pData != nullptr && pData->isBold != 0) f.setBold(true);
  return f;
}

int CVersatileTreeCtrl::TextWidth(const QTreeWidgetItem* pItem) const {
  return QFontMetrics(ItemFont(pItem)).horizontalAdvance(pItem->text(0));
}

QRect CVersatileTreeCtrl::ImageRectIn(const QRect& cell) const {
  // Centres the image in the row: an 18-pixel cell with a 16-pixel image leaves 1 pixel above it.
  const int top = cell.top() + (cell.height() - m_imageSize.height()) / 2;
  return QRect(QPoint(cell.left() + kImageLeft, top), m_imageSize);
}

QRect CVersatileTreeCtrl::TextRectIn(const QRect& cell, const QTreeWidgetItem* pItem) const {
  const int left = cell.left() + kImageLeft + m_imageSize.width() + kTextGap;
  return QRect(left, cell.top(), TextWidth(pItem) + 2 * kTextPad, cell.height());
}

QRect CVersatileTreeCtrl::ItemRowRect(const QTreeWidgetItem* pItem) const {
  if (pItem == nullptr || pItem->treeWidget() != this) return QRect();
  return visualItemRect(pItem);
}

QRect CVersatileTreeCtrl::ItemImageRect(const QTreeWidgetItem* pItem) const {
  const QRect cell = ItemRowRect(pItem);
  // An item under a collapsed parent has no row on view, so its cell is invalid and the answer is
  // an empty rectangle.
  return cell.isValid() ? ImageRectIn(cell) : QRect();
}

QRect CVersatileTreeCtrl::ItemTextRect(const QTreeWidgetItem* pItem) const {
  const QRect cell = ItemRowRect(pItem);
  return cell.isValid() ? TextRectIn(cell, pItem) : QRect();
}

QRect CVersatileTreeCtrl::EditorRect(const QModelIndex& index) const {
  const QTreeWidgetItem* pItem = itemFromIndex(index);
  const QRect text = ItemTextRect(pItem);
  // Leaves room to type a longer name: a label 60 pixels wide gets 60 / 3 + 40 = 60 more, 120 in
  // all.
  return text.adjusted(0, 0, text.width() / 3 + 40, 0);
}

QTreeWidgetItem* CVersatileTreeCtrl::HitTest(const QPoint& point, unsigned* pFlags) const {
  unsigned flags = TVHT_NOWHERE;
  QTreeWidgetItem* pItem = nullptr;
  // The row is found from y alone, by asking at the column's own left edge, so a point in the
  // indentation or right of the text still yields the item. When the view is scrolled sideways
  // that edge is negative, and 0 is used.
  const QModelIndex index = indexAt(QPoint(std::max(0, header()->sectionViewportPosition(0)),
                                           point.y()));
  if (index.isValid()) {
    pItem = itemFromIndex(index);
    const QRect cell = visualRect(index);
    const QRect image = ImageRectIn(cell);
    const QRect text = TextRectIn(cell, pItem);
    if (point.x() < cell.left()) {
      // The expand button takes up one indentation step left of the cell, and exists only for an
      // item with children.
      const bool onButton = point.x() >= cell.left() - indentation() && pItem->childCount() > 0;
      flags = onButton ? TVHT_ONITEMBUTTON : TVHT_ONITEMINDENT;
    } else if (!m_imageSize.isEmpty() && point.x() <= image.right()) {
      // The tests run from left to right, each relying on the ones before it. The small gap
      // between image and label therefore counts as label.
      flags = TVHT_ONITEMICON;
    } else if (point.x() <= text.right()) {
      flags = TVHT_ONITEMLABEL;
    } else {
      flags = TVHT_ONITEMRIGHT;
    }
  }
  if (pFlags != nullptr) *pFlags = flags;
  return pItem;
}

QRect CVersatileTreeCtrl::RubberBandRect() const {
  // Normalizing covers a band dragged upwards or to the left, whose end lies before its start.
  return QRect(m_rubberStart, m_rubberEnd).normalized();
}

// ---- painting ---------------------------------------------------------------

QSize CVersatileTreeCtrl::ItemSizeHint(const QModelIndex& index) const {
  const QTreeWidgetItem* pItem = itemFromIndex(index);
  if (pItem == nullptr) return QSize();
  const QFontMetrics fm(ItemFont(pItem));
  const int label = TextWidth(pItem) + 2 * kTextPad;
  // The extra third of the label holds the highlight and the cleared area that PaintItem draws
  // past the text. A 56-pixel text and 32-pixel images give 1 + 32 + 2 + 60 + 20 + 1 = 116.
  const int width = kImageLeft + m_imageSize.width() + kTextGap + label + label / 3 + 1;
  return QSize(width, std::max(m_imageSize.height(), fm.height()) + kRowPad);
}

void CVersatileTreeCtrl::PaintItem(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
  const QTreeWidgetItem* pItem = itemFromIndex(index);
  if (pItem == nullptr) return;
  const TTreeItemData* pData = ItemData(pItem);
  const QColor background = ColorFromRef(m_bkColor);
  const QRect cell = option.rect;
  painter->save();
  painter->fillRect(cell, background);
  const QImage image = Image(ItemImage(pItem));
  if (!image.isNull()) painter->drawImage(ImageRectIn(cell), image);

  // The label: the area from the image's blank half (no check box) to a
  // third past the text is cleared, a selected or drop-highlighted item gets
  // its highlight box, and the text is drawn in the item's colour.
  const QRect text = TextRectIn(cell, pItem);
  // Items without data have no colour of their own and use the palette's text colour.
  QColor color = pData == nullptr        ? palette().color(QPalette::Text)
                 : pData->isEnabled != 0 ? ColorFromRef(pData->textColor)
                                         : GreyTextColor();
  const bool hasCheckBox = pData != nullptr && pData->isCheckBox != 0;
  // With a 32-pixel image and the cell at x = 0, the label starts at 35 and clearing starts at 19,
  // inside the blank half that begins at 17. With a check box that half holds the item's picture,
  // so nothing is widened.
  const int leftWiden = hasCheckBox ? 0 : m_imageSize.width() / 2;
  painter->fillRect(text.adjusted(-leftWiden, 0, text.width() / 3, 0), background);
  const bool highlighted = pItem->isSelected() || (m_isDragging != 0 && pItem == m_pDropTarget);
  bool drawText = true;
  if (highlighted) {
    const QColor highlight = palette().color(QPalette::Highlight);
    // The box is a quarter wider than the label: 60 pixels become 75.
    const QRect box(text.topLeft(), QSize(text.width() * 5 / 4, text.height()));
    painter->setPen(highlight);
    // Without focus the highlight is a bare outline, so the text keeps its own colour. The
    // highlighted text colour is used just on the filled box.
    painter->setBrush(hasFocus() ? QBrush(highlight) : QBrush(Qt::NoBrush));
    // A 1-pixel outline reaches one pixel past the rectangle's size on the right and bottom, hence
    // the trim.
    painter->drawRect(box.adjusted(0, 0, -1, -1));
    if (hasFocus()) color = palette().color(QPalette::HighlightedText);
    // While a label is being edited, the text of a highlighted item is left out so that it does
    // not show around the editor.
    drawText = !IsEditingLabel();
  }
  if (drawText) {
    painter->setFont(ItemFont(pItem));
    painter->setPen(color);
    const QRect area = text.adjusted(kTextPad, 0, text.width() / 4, 0);
    painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, pItem->text(0));
  }
  painter->restore();
}

void CVersatileTreeCtrl::paintEvent(QPaintEvent* event) {
  // The base class paints first, so the band lies over the items.
  QTreeWidget::paintEvent(event);
  // A band that has not moved from its starting point has no area and is not drawn.
  if (m_rubberBandActive == 0 || m_rubberStart == m_rubberEnd) return;
  QPainter p(viewport());
  QPen pen(ColorFromRef(kRubberBandColor), 1, Qt::DotLine);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawRect(RubberBandRect());
}
