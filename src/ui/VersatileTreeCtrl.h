// CVersatileTreeCtrl: the program's own tree control (the main window's
// device tree is one).
//
// Every item carries a TTreeItemData record of its inserter (DeviceTreeData.h)
// with its bitmaps, text colour, bold text, an optional check box, a popup
// menu, the editable, drop-target and enabled flags. The control builds the
// item images itself by joining a check-box bitmap with the item's bitmap and
// caches them per bitmap; disabled items are drawn greyed and cannot expand.
//
// On top of the standard tree it keeps a multi-selection (Ctrl and Shift
// clicks, Shift with the arrow keys, a rubber band drawn on the empty area),
// a set of checked items, drag and drop of the selected items onto another
// item (the branch is copied, then the dragged items are deleted), label
// editing (F2), Delete, and the per-item popup menu. Changes of the selection
// list and of the checked set are reported by the signals
// selectionListChanged and checkedSetChanged, sent synchronously.
//
// The data records are owned by the inserter: the control never frees them,
// not even for items it deletes. User-interface thread only.
#pragma once

#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QTreeWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "ui/DeviceTreeData.h"
#include "ui/UiColor.h"

class CVersatileTreeCtrl;
class QLabel;
class QMenu;

// The standard part of the insert record: which fields count (mask), the
// text, the image and selected image, and the state bits.
struct TTreeItemInfo {
  enum EMask : unsigned {
    TVIF_TEXT = 0x0001,
    TVIF_IMAGE = 0x0002,
    TVIF_STATE = 0x0008,
    TVIF_SELECTEDIMAGE = 0x0020,
  };
  enum EState : unsigned {
    TVIS_SELECTED = 0x0002,
    TVIS_EXPANDED = 0x0020,
  };
  unsigned mask = TVIF_TEXT;
  QString text;
  std::int32_t iImage = -1;
  std::int32_t iSelectedImage = -1;
  unsigned state = 0;
  unsigned stateMask = 0;
};

// Where a new item goes and what it carries.
struct TTreeInsertItem {
  QTreeWidgetItem* hParent = nullptr;       // null: a root item
  QTreeWidgetItem* hInsertAfter = nullptr;  // null (or not a sibling): last
  TTreeItemInfo item;
  TTreeItemData* pItemData = nullptr;       // owned by the inserter
};

// The selected items in display order, and the checked items.
using TTreeSelection = std::vector<QTreeWidgetItem*>;
using TTreeCheckedSet = std::set<QTreeWidgetItem*>;

// A traversal visitor: (tree, item, parent window, data); answering 1 ends
// the walk.
using TTreeVisitor =
    std::function<int(CVersatileTreeCtrl* pTree, QTreeWidgetItem* pItem, QWidget* pParent,
                      void* pData)>;

class CVersatileTreeCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  // Roles of column 0 under which an item keeps its data record and images.
  static constexpr int kItemDataRole = Qt::UserRole + 1;
  static constexpr int kImageRole = Qt::UserRole + 2;
  static constexpr int kSelectedImageRole = Qt::UserRole + 3;

  static constexpr TColorRef kMaskColor = uicolor::kTreeMask;        // 0x808000
  static constexpr TColorRef kRubberBandColor = MakeColorRef(49, 106, 197);
  static constexpr TColorRef kDragTransparent = MakeColorRef(0, 255, 0);
  // Copies of a branch keep at most this many characters of each text.
  static constexpr int kCopyTextMax = 128;

  // The six image slots of an item, then the greyed image.
  enum EImageSlot : int {
    SLOT_NORMAL = 0,
    SLOT_OPEN = 1,
    SLOT_NORMAL_CHECKED = 2,
    SLOT_NORMAL_UNCHECKED = 3,
    SLOT_OPEN_CHECKED = 4,
    SLOT_OPEN_UNCHECKED = 5,
    SLOT_GREYED = 6,
    SLOT_COUNT = 7,
  };

  // Where a point lies relative to the items.
  enum EHitFlags : unsigned {
    TVHT_NOWHERE = 0x0001,
    TVHT_ONITEMICON = 0x0002,
    TVHT_ONITEMLABEL = 0x0004,
    TVHT_ONITEMINDENT = 0x0008,
    TVHT_ONITEMBUTTON = 0x0010,
    TVHT_ONITEMRIGHT = 0x0020,
    TVHT_ONITEMSTATEICON = 0x0040,
  };

  // How the caret (current item) was moved.
  enum ESelAction : int { TVC_UNKNOWN = 0, TVC_BYMOUSE = 1, TVC_BYKEYBOARD = 2 };

  explicit CVersatileTreeCtrl(QWidget* parent = nullptr);
  ~CVersatileTreeCtrl() override;
  CVersatileTreeCtrl(const CVersatileTreeCtrl&) = delete;
  CVersatileTreeCtrl& operator=(const CVersatileTreeCtrl&) = delete;
  using QTreeWidget::edit;

  // ---- items, images, enabling, check boxes --------------------------------
  void SetBkColor(TColorRef color);
  TColorRef BkColor() const { return m_bkColor; }
  // Builds the item's images, inserts it, attaches the data record, adds a
  // checked item to the checked set (and reports the set for an item with a
  // check box) and shows its image. Null for a null record.
  QTreeWidgetItem* InsertTreeItemEx(TTreeInsertItem* pInsert);
  // Removes the item (with its children) from the selection list and the
  // checked set, reporting each list that changed, then deletes it with its
  // children. The data records are not freed.
  void DeleteTreeItemEx(QTreeWidgetItem* pItem);
  // Copies the source's branch as the last child of the target (sharing the
  // data records); the target's own children are never copied into it. The
  // new item, or null.
  QTreeWidgetItem* CopyTreeBranch(QTreeWidgetItem* pSource, QTreeWidgetItem* pTarget);
  void EnableTreeItem(QTreeWidgetItem* pItem, bool bEnable);
  void ExpandTreeBranch(QTreeWidgetItem* pItem, bool bExpand);
  void SetItemTextColor(QTreeWidgetItem* pItem, TColorRef color);
  void SetItemCheckBox(QTreeWidgetItem* pItem, bool bCheckBox);
  void SetItemChecked(QTreeWidgetItem* pItem, bool bChecked);
  void ExpandItem(QTreeWidgetItem* pItem);
  // Walks every item depth-first in display order (children right after
  // their parent, expanded or not) and calls the visitor for the items from
  // pFirst (null: the first root) to pLast (null: the end).
  void TraverseTreeItems(const TTreeVisitor& visitor, QTreeWidgetItem* pFirst = nullptr,
                         QTreeWidgetItem* pLast = nullptr, void* pData = nullptr);
  // Writes the image as a 24-bit .bmp file; false when the file cannot be
  // written or the image is empty.
  static bool SaveBitmapToFile(const QImage& bitmap, const QString& path);

  // Visitor data of FindDataVisitor: the record looked for and the item found.
  struct TFindData {
    const TTreeItemData* pKey = nullptr;
    QTreeWidgetItem* pFound = nullptr;
  };
  static int FindDataVisitor(CVersatileTreeCtrl* pTree, QTreeWidgetItem* pItem, QWidget* pParent,
                             void* pData);
  // The first item whose data record is pKey, or null.
  QTreeWidgetItem* FindItemByData(const TTreeItemData* pKey);
  // Shows the item's text in a message box.
  void ShowItemText(QTreeWidgetItem* pItem);
  void SetMoveOnDrop(bool bMove) { m_moveOnDrop = bMove ? 1 : 0; }
  // The menu shown for items whose data names nMenuId (the control does not
  // own it; its actions reach whoever connected to them).
  void SetPopupMenu(int nMenuId, QMenu* pMenu);

  // ---- state ---------------------------------------------------------------
  static TTreeItemData* ItemData(const QTreeWidgetItem* pItem);
  const TTreeSelection& SelectionList() const { return m_selection; }
  const TTreeCheckedSet& CheckedSet() const { return m_checked; }
  // The image the item shows (-1: none).
  static int ItemImage(const QTreeWidgetItem* pItem);
  static int ItemSelectedImage(const QTreeWidgetItem* pItem);
  int ImageCount() const { return static_cast<int>(m_images.size()); }
  QImage Image(int nIndex) const;
  QSize ImageSize() const { return m_imageSize; }
  // The images made for a normal bitmap, by slot (-1 where none was made).
  std::array<int, SLOT_COUNT> CachedImages(int nBitmapId) const;
  QTreeWidgetItem* DraggedItem() const { return m_pDragged; }
  QTreeWidgetItem* DropTarget() const { return m_pDropTarget; }
  const TTreeSelection& DragList() const { return m_dragList; }
  bool IsDragging() const { return m_isDragging != 0; }
  bool IsRubberBandActive() const { return m_rubberBandActive != 0; }
  QRect RubberBandRect() const;
  // The composite picture of the running drag (null when none).
  QImage DragImage() const { return m_dragImage; }
  QTreeWidgetItem* RightClickedItem() const { return m_pRightClicked; }
  bool IsEditingLabel() const { return state() == QAbstractItemView::EditingState; }

  // Geometry in viewport coordinates.
  QTreeWidgetItem* HitTest(const QPoint& point, unsigned* pFlags) const;
  QRect ItemImageRect(const QTreeWidgetItem* pItem) const;
  QRect ItemTextRect(const QTreeWidgetItem* pItem) const;
  QRect ItemRowRect(const QTreeWidgetItem* pItem) const;

  // ---- selection and editing -----------------------------------------------
  // Rebuilds the selection list from the selected visible items.
  void RebuildSelectionList();
  // Starts editing the item's label (refused as a begin-edit is).
  bool EditLabel(QTreeWidgetItem* pItem);
  // What the check-box click does: no record → 1; no check box → 0;
  // otherwise the box toggles, the checked set is reported; 0.
  int OnTreeCheckClick(QTreeWidgetItem* pItem);

  // Used by the item delegate.
  void PaintItem(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const;
  QSize ItemSizeHint(const QModelIndex& index) const;
  QRect EditorRect(const QModelIndex& index) const;
  void OnTreeEndLabelEdit(QTreeWidgetItem* pItem, const QString& text);

 signals:
  // The selection list changed.
  void selectionListChanged(const TTreeSelection& selection);
  // The checked set changed.
  void checkedSetChanged(const TTreeCheckedSet& checked);
  // A press on an item's check box (the control answers it itself).
  void checkBoxClicked(QTreeWidgetItem* pItem, TTreeItemData* pData);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;

 private:
  using TImageEntry = std::array<int, SLOT_COUNT>;

  // Images.
  int AddImage(const QImage& image);
  int MakeJoinedImage(int nItemBitmap, int nCheckBitmap);
  TImageEntry& BuildItemImages(TTreeItemData* pData);
  void BuildCheckImages(const TTreeItemData* pData, TImageEntry& entry);
  void RefreshItemImage(QTreeWidgetItem* pItem);
  void MakeGreyedImage(TTreeItemData* pData, int nCurrentImage);
  void SetItemImage(QTreeWidgetItem* pItem, int nImage, int nSelectedImage);
  bool ShowsOpenPicture(const QTreeWidgetItem* pItem) const;
  QColor GreyTextColor() const;

  // Lists.
  void NotifySelection();
  void NotifyChecked();
  void ForgetItem(QTreeWidgetItem* pItem, bool* pSelectionChanged, bool* pCheckedChanged);
  void SetChecked(QTreeWidgetItem* pItem, TTreeItemData* pData, bool bChecked);
  QTreeWidgetItem* CopyBranch(QTreeWidgetItem* pSource, QTreeWidgetItem* pTarget);
  QTreeWidgetItem* FirstItem() const;
  static QTreeWidgetItem* NextInTraversal(QTreeWidgetItem* pItem);
  static QTreeWidgetItem* NextAfterBranch(QTreeWidgetItem* pItem);
  static bool IsInBranch(const QTreeWidgetItem* pItem, const QTreeWidgetItem* pBranch);

  // Geometry.
  int TextWidth(const QTreeWidgetItem* pItem) const;
  QFont ItemFont(const QTreeWidgetItem* pItem) const;
  QRect ImageRectIn(const QRect& cell) const;
  QRect TextRectIn(const QRect& cell, const QTreeWidgetItem* pItem) const;

  // Interaction (VersatileTreeCtrlInput.cpp).
  void OnLButtonDown(QMouseEvent* event);
  void OnLButtonUp(QMouseEvent* event);
  void OnRButtonDown(QMouseEvent* event);
  void OnMouseMove(QMouseEvent* event);
  bool OnTreeItemExpanding(QTreeWidgetItem* pItem, bool bExpand, ESelAction action);
  bool OnTreeClick(QTreeWidgetItem* pItem, Qt::KeyboardModifiers modifiers);
  bool OnTreeSelChanging(QTreeWidgetItem* pOld, QTreeWidgetItem* pNew, ESelAction action,
                         Qt::KeyboardModifiers modifiers);
  void OnTreeSelChangedReflect(QTreeWidgetItem* pOld, QTreeWidgetItem* pNew, ESelAction action,
                               Qt::KeyboardModifiers modifiers);
  void OnTreeBeginDrag(QTreeWidgetItem* pItem, const QPoint& point);
  void OnTreeKeyDown(int nKey);
  bool OnTreeBeginLabelEdit(QTreeWidgetItem* pItem);
  // The standard tree's caret move: the old caret loses its selected state,
  // the new one gets it, with the selection-changing and -changed handlers.
  void SelectCaret(QTreeWidgetItem* pItem, ESelAction action, Qt::KeyboardModifiers modifiers);
  void RequestExpand(QTreeWidgetItem* pItem, bool bExpand, ESelAction action);
  void DeselectAll();
  void DropDraggedItems();
  void DropOne(QTreeWidgetItem* pItem);
  void SelectByRubberBand();
  void MakeDragImage();
  void EndDragImage();
  void UpdateDragTarget(const QPoint& point);
  bool HandleNavigationKey(QKeyEvent* event);

  // The control's own state.
  std::uint8_t m_rubberBandActive = 0;
  QTreeWidgetItem* m_pDragged = nullptr;
  QTreeWidgetItem* m_pDropTarget = nullptr;
  std::uint8_t m_moveOnDrop = 1;
  QTreeWidgetItem* m_pCopyStop = nullptr;
  QPoint m_rubberStart;
  QPoint m_rubberEnd;
  std::vector<QTreeWidgetItem*> m_hitList;
  TTreeSelection m_selection;
  TTreeSelection m_dragList;
  TTreeCheckedSet m_checked;
  std::uint8_t m_oldItemSelected = 0;
  std::vector<QImage> m_images;  // the image list
  QSize m_imageSize;             // empty until the first image makes the list
  QImage m_dragImage;            // the drag image list's one picture
  std::map<int, TImageEntry> m_imageCache;
  std::uint8_t m_traversalRunning = 1;
  std::uint8_t m_traversalInRange = 0;
  std::uint8_t m_pressedOnItem = 0;
  QTreeWidgetItem* m_pRightClicked = nullptr;
  TColorRef m_maskColor = kMaskColor;

  // Qt counterparts of the standard tree's own state.
  TColorRef m_bkColor;
  std::uint8_t m_isDragging = 0;
  QLabel* m_pDragWindow = nullptr;  // shows the drag image next to the pointer
  QHash<int, QPointer<QMenu>> m_popupMenus;
  // A left press on an item's image or label waits for the release (a click)
  // or a move past the drag distance (a drag).
  struct TPendingPress {
    bool active = false;
    QTreeWidgetItem* pItem = nullptr;
    QPoint point;
    Qt::KeyboardModifiers modifiers;
  } m_press;
};
