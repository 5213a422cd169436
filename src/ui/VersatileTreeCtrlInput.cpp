// CVersatileTreeCtrl: selection, mouse and keyboard handling, drag and drop
// and label editing.
//
// The control does the standard tree's mouse and keyboard work itself, so
// that every change of the selected states passes the selection handlers
// below: a press on an item's image or label waits for the release (a click:
// the caret moves, or Ctrl deselects) or for a move past the drag distance (a
// drag); a press on the expand button toggles the branch; a press on the empty
// area starts a rubber band.

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "ui/VersatileTreeArt.h"
#include "ui/VersatileTreeCtrl.h"

namespace {

// A later dragged item wider than the drag picture widens it to its label
// width plus this.
constexpr int kDragWidthPad = 32;

// Compares addresses only and never reads the item, so a loop over a copied list can still ask
// about an item that was deleted after the copy was made.
bool Contains(const std::vector<QTreeWidgetItem*>& list, const QTreeWidgetItem* pItem) {
  return std::find(list.begin(), list.end(), pItem) != list.end();
}

int SelectVisitor(CVersatileTreeCtrl*, QTreeWidgetItem* pItem, QWidget*, void*) {
  pItem->setSelected(true);
  return 0;
}

}  // namespace

// ---- selection list ----------------------------------------------------------

void CVersatileTreeCtrl::RebuildSelectionList() {
  // The walk follows itemBelow, so the list runs from top to bottom as displayed, and a selected
  // item inside a collapsed branch does not get into it.
  m_selection.clear();
  for (QTreeWidgetItem* p = FirstItem(); p != nullptr; p = itemBelow(p)) {
    if (p->isSelected()) m_selection.push_back(p);
  }
}

// Clears the selected states but leaves the current item and m_selection alone; a caller that
// needs the list to match has to rebuild or assign it afterwards.
void CVersatileTreeCtrl::DeselectAll() { selectionModel()->clearSelection(); }

// Moves the caret in a fixed order: OnTreeSelChanging records whether the old item was selected,
// the old item is deselected, the current index moves, the new item is selected, and
// OnTreeSelChangedReflect settles the final selection from that record and the modifiers. A null
// pItem leaves the tree without a current item.
void CVersatileTreeCtrl::SelectCaret(QTreeWidgetItem* pItem, ESelAction action,
                                     Qt::KeyboardModifiers modifiers) {
  QTreeWidgetItem* pOld = currentItem();
  if (pOld == pItem) {
    // A click on the caret item selects it again if a Ctrl click had
    // deselected it.
    if (pItem != nullptr && !pItem->isSelected()) {
      pItem->setSelected(true);
      RebuildSelectionList();
      NotifySelection();
    }
    return;
  }
  if (!OnTreeSelChanging(pOld, pItem, action, modifiers)) return;
  if (pOld != nullptr) pOld->setSelected(false);
  // NoUpdate moves the current index without touching selected states; with a selecting flag the
  // model would change the selection beside the handlers here.
  selectionModel()->setCurrentIndex(pItem != nullptr ? indexFromItem(pItem) : QModelIndex(),
                                    QItemSelectionModel::NoUpdate);
  if (pItem != nullptr) {
    pItem->setSelected(true);
    scrollToItem(pItem);
  }
  OnTreeSelChangedReflect(pOld, pItem, action, modifiers);
}

bool CVersatileTreeCtrl::OnTreeSelChanging(QTreeWidgetItem* pOld, QTreeWidgetItem* pNew,
                                           ESelAction action, Qt::KeyboardModifiers modifiers) {
  // Has to be read now: SelectCaret deselects the old item right after this call, and
  // OnTreeSelChangedReflect could no longer tell.
  m_oldItemSelected = (pOld != nullptr && pOld->isSelected()) ? 1 : 0;
  const bool ctrl = modifiers.testFlag(Qt::ControlModifier);
  const bool shift = modifiers.testFlag(Qt::ShiftModifier);
  if (action == TVC_BYMOUSE && ctrl && pNew != nullptr && pNew->isSelected()) {
    pNew->setSelected(false);
  }
  if (action == TVC_BYKEYBOARD && shift && pNew != nullptr && pNew->isSelected()) {
    // Shift with an arrow key back onto a selected item shrinks the selection. With A, B and C
    // selected and the caret on C, Shift+Up goes to B, which is selected, so C is not selected
    // again and A and B remain.
    m_oldItemSelected = 0;
  }
  return true;
}

// Decides what stays selected after the caret moved. Ctrl with the mouse or Shift with the
// keyboard adds the new item to the rest, Shift with the mouse adds the range between old and new,
// and a plain move leaves the new item alone. The list is rebuilt only after that, so
// NotifySelection follows the settled state.
void CVersatileTreeCtrl::OnTreeSelChangedReflect(QTreeWidgetItem* pOld, QTreeWidgetItem* pNew,
                                                 ESelAction action,
                                                 Qt::KeyboardModifiers modifiers) {
  const bool ctrl = modifiers.testFlag(Qt::ControlModifier);
  const bool shift = modifiers.testFlag(Qt::ShiftModifier);
  const bool keepOld = m_oldItemSelected != 0 && pOld != nullptr;
  if ((action == TVC_BYMOUSE && ctrl) || (action == TVC_BYKEYBOARD && shift)) {
    if (keepOld) pOld->setSelected(true);
  } else if (action == TVC_BYMOUSE && shift) {
    if (pOld != nullptr && pNew != nullptr) {
      // The range is handed over with the upper row first, whichever way the user clicked. Nothing
      // is deselected here, so items outside the range keep their state.
      const bool oldAbove = visualItemRect(pOld).top() <= visualItemRect(pNew).top();
      TraverseTreeItems(&SelectVisitor, oldAbove ? pOld : pNew, oldAbove ? pNew : pOld);
    }
  } else if (!ctrl && !shift && pNew != nullptr) {
    DeselectAll();
    pNew->setSelected(true);
  } else if (keepOld) {
    // Reached by a keyboard move with Ctrl alone, for instance, or by a move to no item: an old
    // item that was selected gets its state back.
    pOld->setSelected(true);
  }
  viewport()->update();
  RebuildSelectionList();
  NotifySelection();
}

// Returns true when a Ctrl click has deselected the item. OnLButtonUp then skips SelectCaret,
// which would select the same item again.
bool CVersatileTreeCtrl::OnTreeClick(QTreeWidgetItem* pItem, Qt::KeyboardModifiers modifiers) {
  bool handled = false;
  if (modifiers.testFlag(Qt::ControlModifier) && pItem != nullptr && pItem->isSelected()) {
    pItem->setSelected(false);
    RebuildSelectionList();
    NotifySelection();
    handled = true;
  }
  viewport()->update();
  return handled;
}

// ---- expanding ----------------------------------------------------------------

bool CVersatileTreeCtrl::OnTreeItemExpanding(QTreeWidgetItem* pItem, bool bExpand,
                                             ESelAction action) {
  // The second click of a double click on a check box: Qt delivers that click
  // as a press too, which toggled the box already; the branch stays as it is.
  if (action == TVC_BYMOUSE && m_pressedOnItem == 0) return false;
  const TTreeItemData* pData = ItemData(pItem);
  // A disabled item refuses to open but may still be closed; an item without data is not
  // restricted.
  if (bExpand && pData != nullptr && pData->isEnabled == 0) return false;
  return true;
}

// Common path for the expand button, the double click and the keys. Requests that would change
// nothing end before OnTreeItemExpanding is asked.
void CVersatileTreeCtrl::RequestExpand(QTreeWidgetItem* pItem, bool bExpand, ESelAction action) {
  if (pItem == nullptr || pItem->childCount() == 0 || pItem->isExpanded() == bExpand) return;
  if (!OnTreeItemExpanding(pItem, bExpand, action)) return;
  pItem->setExpanded(bExpand);
}

// ---- mouse ----------------------------------------------------------------------

void CVersatileTreeCtrl::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    OnLButtonDown(event);
  } else if (event->button() == Qt::RightButton) {
    OnRButtonDown(event);
  }
  event->accept();
}

void CVersatileTreeCtrl::mouseMoveEvent(QMouseEvent* event) {
  OnMouseMove(event);
  event->accept();
}

void CVersatileTreeCtrl::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) OnLButtonUp(event);
  event->accept();
}

void CVersatileTreeCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  unsigned flags = 0;
  QTreeWidgetItem* pItem = HitTest(event->position().toPoint(), &flags);
  if (pItem == nullptr || (flags & (TVHT_ONITEMICON | TVHT_ONITEMLABEL)) == 0) return;
  // No pending press is recorded for a double click, so the release that follows it neither moves
  // the caret nor deselects. m_pressedOnItem still holds the value of the last press handled by
  // OnLButtonDown.
  RequestExpand(pItem, !pItem->isExpanded(), TVC_BYMOUSE);
  emit doubleClicked(indexFromItem(pItem));
}

void CVersatileTreeCtrl::OnLButtonDown(QMouseEvent* event) {
  const QPoint point = event->position().toPoint();
  unsigned flags = 0;
  QTreeWidgetItem* pItem = HitTest(point, &flags);
  m_pressedOnItem = 1;
  TTreeItemData* pData = ItemData(pItem);
  if (pItem != nullptr && pData != nullptr && pData->isCheckBox != 0 && pData->isEnabled != 0 &&
      flags == TVHT_ONITEMICON) {
    const QRect image = ItemImageRect(pItem);
    // Only the left half of the image acts as the check box. With an image 32 pixels wide starting
    // at x = 20, a press at x = 35 toggles it, while one at x = 36 goes on as an ordinary press on
    // the item.
    if (point.x() < image.left() + image.width() / 2) {
      m_pressedOnItem = 0;
      emit checkBoxClicked(pItem, pData);
      return;
    }
  }
  constexpr unsigned kOnItem =
      TVHT_ONITEMICON | TVHT_ONITEMLABEL | TVHT_ONITEMSTATEICON | TVHT_ONITEMBUTTON;
  // The flags decide, not the item alone: a hit that carries none of them counts as empty area and
  // goes on to the rubber band.
  if (pItem != nullptr && (flags & kOnItem) != 0) {
    viewport()->update();
    emit pressed(indexFromItem(pItem));
    if (flags == TVHT_ONITEMBUTTON) {
      RequestExpand(pItem, !pItem->isExpanded(), TVC_BYMOUSE);
      return;
    }
    // The modifiers are kept from the press, so releasing Ctrl or Shift before the button does not
    // change what the click does.
    m_press = TPendingPress{true, pItem, point, event->modifiers()};
    return;
  }
  if (IsEditingLabel()) return;
  m_rubberStart = point;
  m_rubberEnd = point;
  m_rubberBandActive = 1;
  const TTreeSelection selected = m_selection;
  // The items are deselected before SelectCaret runs. If the old caret item were still selected at
  // that point, OnTreeSelChangedReflect would select it again.
  for (QTreeWidgetItem* p : selected) p->setSelected(false);
  SelectCaret(nullptr, TVC_UNKNOWN, event->modifiers());
  // SelectCaret returns without a notification when there was no current item, so the list is
  // rebuilt and reported here as well.
  RebuildSelectionList();
  NotifySelection();
}

void CVersatileTreeCtrl::OnMouseMove(QMouseEvent* event) {
  const QPoint point = event->position().toPoint();
  if (m_press.active && event->buttons().testFlag(Qt::LeftButton) &&
      (point - m_press.point).manhattanLength() >= QApplication::startDragDistance()) {
    // The press is cleared before the drag starts, so the release cannot also count as a click.
    // The drag begins at the point of the press, not where the cursor is by now.
    const TPendingPress press = m_press;
    m_press = TPendingPress{};
    OnTreeBeginDrag(press.pItem, press.point);
  }
  // Without a drag picture the window stays hidden, no drop target is ever set, and the release
  // drops nothing.
  if (m_isDragging != 0 && m_pDragWindow != nullptr && m_pDragWindow->isVisible()) {
    m_pDragWindow->move(viewport()->mapToGlobal(point));
    UpdateDragTarget(point);
  }
  if (m_rubberBandActive != 0) {
    m_rubberEnd = point;
    viewport()->update();
  }
}

void CVersatileTreeCtrl::UpdateDragTarget(const QPoint& point) {
  unsigned flags = 0;
  QTreeWidgetItem* pTarget = HitTest(point, &flags);
  m_pDropTarget = pTarget;
  const TTreeItemData* pData = ItemData(pTarget);
  // The refusal only changes the cursor; the target is stored all the same, and OnLButtonUp checks
  // it again before dropping.
  const bool refused =
      pTarget != nullptr && (pTarget == m_pDragged || pData == nullptr || pData->isDropTarget == 0);
  viewport()->setCursor(refused ? Qt::ForbiddenCursor : Qt::ArrowCursor);
  // Hovering over an enabled branch opens it, so that its children can be reached as targets. This
  // bypasses RequestExpand and its checks.
  if (pTarget != nullptr && pData != nullptr && pData->isEnabled != 0 && pTarget->childCount() > 0) {
    pTarget->setExpanded(true);
  }
  viewport()->update();
}

void CVersatileTreeCtrl::OnLButtonUp(QMouseEvent* event) {
  const QPoint point = event->position().toPoint();
  if (m_press.active) {
    const TPendingPress press = m_press;
    m_press = TPendingPress{};
    emit clicked(indexFromItem(press.pItem));
    if (!OnTreeClick(press.pItem, press.modifiers)) {
      SelectCaret(press.pItem, TVC_BYMOUSE, press.modifiers);
    }
  }
  if (m_isDragging != 0) {
    EndDragImage();
    const TTreeItemData* pData = ItemData(m_pDropTarget);
    // A target that is itself among the dragged items is turned down here, before any item is
    // handled.
    if (m_pDropTarget != nullptr && pData != nullptr && pData->isDropTarget != 0 &&
        !Contains(m_dragList, m_pDropTarget)) {
      DropDraggedItems();
    }
  }
  if (m_rubberBandActive != 0) {
    m_rubberBandActive = 0;
    m_rubberEnd = point;
    viewport()->update();
    // A press and release at the same point is no band; the press has already cleared the
    // selection.
    if (m_rubberEnd != m_rubberStart) SelectByRubberBand();
  }
  EndDragImage();
  m_isDragging = 0;
  m_pDropTarget = nullptr;
  viewport()->unsetCursor();
  viewport()->update();
}

void CVersatileTreeCtrl::OnRButtonDown(QMouseEvent* event) {
  unsigned flags = 0;
  QTreeWidgetItem* pItem = HitTest(event->position().toPoint(), &flags);
  m_pRightClicked = pItem;
  if (pItem == nullptr) return;
  // A right click on a selected item keeps the whole selection, so a menu can apply to several
  // items. Otherwise the clicked item becomes the only one, and DeselectAll comes first so that
  // SelectCaret does not restore the old caret item.
  if (!pItem->isSelected()) {
    DeselectAll();
    SelectCaret(nullptr, TVC_UNKNOWN, Qt::NoModifier);
    pItem->setSelected(true);
    m_selection.assign(1, pItem);
    NotifySelection();
  }
  const TTreeItemData* pData = ItemData(pItem);
  if (pData == nullptr || pData->nPopupMenu == -1) return;
  QMenu* pMenu = m_popupMenus.value(pData->nPopupMenu);
  if (pMenu == nullptr) return;
  pMenu->popup(viewport()->mapToGlobal(ItemTextRect(pItem).bottomRight()));
}

// ---- rubber band ----------------------------------------------------------------

void CVersatileTreeCtrl::SelectByRubberBand() {
  DeselectAll();
  viewport()->update();
  m_hitList.clear();
  const QRect band = RubberBandRect();
  for (QTreeWidgetItem* p = FirstItem(); p != nullptr; p = itemBelow(p)) {
    const QRect row = visualItemRect(p);
    // A row counts only if its full height lies inside the band; the horizontal extent is ignored.
    // With rows at 0..19, 20..39 and 40..59, a band from 15 to 60 takes the second and third.
    if (row.top() >= band.top() && row.bottom() <= band.bottom()) m_hitList.push_back(p);
  }
  for (QTreeWidgetItem* p : m_hitList) p->setSelected(true);
  RebuildSelectionList();
  NotifySelection();
}

// ---- drag and drop ----------------------------------------------------------------

void CVersatileTreeCtrl::OnTreeBeginDrag(QTreeWidgetItem* pItem, const QPoint& point) {
  RebuildSelectionList();
  m_dragList.clear();
  // Rows are compared by height only. If the press lies on the row of a selected item the whole
  // selection is dragged, otherwise just the pressed item, and the selection itself does not
  // change.
  const bool onSelected = std::any_of(m_selection.begin(), m_selection.end(),
                                      [&](QTreeWidgetItem* p) {
                                        const QRect row = visualItemRect(p);
                                        return point.y() >= row.top() && point.y() <= row.bottom();
                                      });
  if (onSelected) {
    m_dragList = m_selection;
  } else {
    m_dragList.assign(1, pItem);
  }
  m_pDragged = pItem;
  m_pDropTarget = nullptr;
  m_isDragging = 1;
  EndDragImage();
  MakeDragImage();
  if (m_dragImage.isNull()) return;
  if (m_pDragWindow == nullptr) {
    // Created on the first drag, owned by the control as its parent and reused later. It sits at
    // the cursor, so it must let input through and must not take the activation.
    m_pDragWindow = new QLabel(this, Qt::ToolTip | Qt::FramelessWindowHint |
                                         Qt::WindowTransparentForInput);
    m_pDragWindow->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_pDragWindow->setAttribute(Qt::WA_TranslucentBackground);
    m_pDragWindow->setAttribute(Qt::WA_ShowWithoutActivating);
  }
  m_pDragWindow->setPixmap(QPixmap::fromImage(m_dragImage));
  m_pDragWindow->resize(m_dragImage.size());
  m_pDragWindow->move(viewport()->mapToGlobal(point));
  m_pDragWindow->show();
}

void CVersatileTreeCtrl::MakeDragImage() {
  m_dragImage = QImage();
  if (m_dragList.empty()) return;
  const int imageWidth = m_imageSize.width();
  const int imageHeight = m_imageSize.height();
  // The first row is as high as the item image, later rows as high as in the tree; heights runs
  // parallel to m_dragList. With images 16 wide, a first label of 60 gives width 76; a later label
  // of 100 needs 116, so the width becomes 100 + 32 = 132.
  int width = imageWidth + ItemTextRect(m_dragList.front()).width();
  int height = imageHeight;
  std::vector<int> heights(1, imageHeight);
  for (std::size_t i = 1; i < m_dragList.size(); ++i) {
    const int label = ItemTextRect(m_dragList[i]).width();
    if (label + imageWidth > width) width = label + kDragWidthPad;
    heights.push_back(visualItemRect(m_dragList[i]).height());
    height += heights.back();
  }
  if (width <= 0 || height <= 0) return;
  QImage picture(width, height, QImage::Format_ARGB32);
  picture.fill(ColorFromRef(kDragTransparent));
  QPainter p(&picture);
  int y = 0;
  for (std::size_t i = 0; i < m_dragList.size(); ++i) {
    QTreeWidgetItem* pItem = m_dragList[i];
    const QImage image = Image(ItemImage(pItem));
    if (!image.isNull()) p.drawImage(0, y, image);
    p.setFont(ItemFont(pItem));
    p.setPen(palette().color(QPalette::Text));
    p.drawText(QRect(imageWidth, y, width - imageWidth, heights[i]),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, pItem->text(0));
    y += heights[i];
  }
  // The painter has to let go of the picture before it is processed further; the fill colour from
  // above is the key handed over here.
  p.end();
  m_dragImage = treeart::KeyOutColor(picture, kDragTransparent);
}

// Hides the window only. m_isDragging, the drag list and the target stay, so OnLButtonUp can call
// this first and still carry out the drop.
void CVersatileTreeCtrl::EndDragImage() {
  if (m_pDragWindow != nullptr) m_pDragWindow->hide();
}

void CVersatileTreeCtrl::DropDraggedItems() {
  // Handled in list order; an item that went with the branch of one before it
  // has left the drag list and is skipped.
  const TTreeSelection items = m_dragList;
  for (QTreeWidgetItem* pItem : items) {
    // DropOne reads the target without a null check of its own and may shorten m_dragList, hence
    // the loop over a copy and both tests before each item.
    if (!Contains(m_dragList, pItem) || m_pDropTarget == nullptr) continue;
    DropOne(pItem);
  }
  NotifySelection();
}

void CVersatileTreeCtrl::DropOne(QTreeWidgetItem* pItem) {
  QTreeWidgetItem* pTarget = m_pDropTarget;
  if (pItem->parent() == nullptr) {
    // A root item is not moved; it is no longer selected (its check box, and
    // so its place in the checked set, stays as it is).
    pItem->setSelected(false);
    m_selection.erase(std::remove(m_selection.begin(), m_selection.end(), pItem),
                      m_selection.end());
    return;
  }
  // Nothing to do for a drop on itself or on the present parent, and a drop on a direct child is
  // refused in copy mode too.
  if (pItem == pTarget->parent() || pItem == pTarget || pItem->parent() == pTarget) return;
  if (ItemData(pItem) == nullptr || ItemData(pTarget) == nullptr) return;
  // Moving an item into its own branch would delete the target with it.
  if (m_moveOnDrop != 0 && IsInBranch(pTarget, pItem)) return;
  m_dragImage = QImage();
  QTreeWidgetItem* pSavedStop = m_pCopyStop;
  // Set for this one copy and put back afterwards, so a value from before the drop survives it.
  m_pCopyStop = pTarget;
  CopyTreeBranch(pItem, pTarget);
  m_pCopyStop = pSavedStop;
  // A move is a copy followed by deleting the source. The item leaves the drag list first, and
  // pItem must not be used after the deletion.
  if (m_moveOnDrop != 0) {
    m_dragList.erase(std::remove(m_dragList.begin(), m_dragList.end(), pItem), m_dragList.end());
    DeleteTreeItemEx(pItem);
  }
  viewport()->update();
}

// ---- keyboard ----------------------------------------------------------------------

void CVersatileTreeCtrl::keyPressEvent(QKeyEvent* event) {
  // The base class is not called, so its own key handling, such as the search by typed letters,
  // does not run. Keys not used here are ignored and go on to the parent widget.
  OnTreeKeyDown(event->key());
  if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_F2 ||
      HandleNavigationKey(event)) {
    event->accept();
    return;
  }
  event->ignore();
}

// Returns true for every key it knows, even if there is nothing to do, so that such a key does not
// travel on to the parent. Right and Plus open a closed branch, Left and Minus close an open one;
// only the arrows go on to the first child or the parent.
bool CVersatileTreeCtrl::HandleNavigationKey(QKeyEvent* event) {
  QTreeWidgetItem* pCurrent = currentItem();
  const Qt::KeyboardModifiers modifiers = event->modifiers();
  CursorAction move = MoveDown;
  switch (event->key()) {
    case Qt::Key_Up: move = MoveUp; break;
    case Qt::Key_Down: move = MoveDown; break;
    case Qt::Key_Home: move = MoveHome; break;
    case Qt::Key_End: move = MoveEnd; break;
    case Qt::Key_PageUp: move = MovePageUp; break;
    case Qt::Key_PageDown: move = MovePageDown; break;
    case Qt::Key_Right:
    case Qt::Key_Plus:
      if (pCurrent == nullptr || pCurrent->childCount() == 0) return true;
      if (!pCurrent->isExpanded()) {
        RequestExpand(pCurrent, true, TVC_BYKEYBOARD);
      } else if (event->key() == Qt::Key_Right) {
        SelectCaret(pCurrent->child(0), TVC_BYKEYBOARD, modifiers);
      }
      return true;
    case Qt::Key_Left:
    case Qt::Key_Minus:
      if (pCurrent == nullptr) return true;
      if (pCurrent->isExpanded() && pCurrent->childCount() > 0) {
        RequestExpand(pCurrent, false, TVC_BYKEYBOARD);
      } else if (event->key() == Qt::Key_Left && pCurrent->parent() != nullptr) {
        SelectCaret(pCurrent->parent(), TVC_BYKEYBOARD, modifiers);
      }
      return true;
    default: return false;
  }
  // moveCursor only works out the target index; the move itself goes through SelectCaret. At
  // either end of the tree the target is the current item, and the selection is left alone.
  QTreeWidgetItem* pNext = itemFromIndex(moveCursor(move, modifiers));
  if (pNext != nullptr && pNext != pCurrent) SelectCaret(pNext, TVC_BYKEYBOARD, modifiers);
  return true;
}

void CVersatileTreeCtrl::OnTreeKeyDown(int nKey) {
  // Delete and F2 work on m_selection, so it is first brought in line with the selected states.
  RebuildSelectionList();
  if (nKey == Qt::Key_Delete) {
    // An item that went with the branch of one deleted before it has left
    // the list already.
    const TTreeSelection items = m_selection;
    for (QTreeWidgetItem* pItem : items) {
      if (!Contains(m_selection, pItem)) continue;
      pItem->setData(0, kItemDataRole, QVariant::fromValue(static_cast<void*>(nullptr)));
      DeleteTreeItemEx(pItem);
    }
  } else if (nKey == Qt::Key_F2 && m_selection.size() == 1) {
    EditLabel(m_selection.front());
  }
  viewport()->update();
}

// ---- label editing ----------------------------------------------------------------

bool CVersatileTreeCtrl::OnTreeBeginLabelEdit(QTreeWidgetItem* pItem) {
  const TTreeItemData* pData = ItemData(pItem);
  if (pData == nullptr || pData->isEditable == 0 || pData->isEnabled == 0) return false;
  viewport()->update();
  return true;
}

// Qt's own edit triggers and EditLabel both come through here, so an item that is disabled, not
// editable or without data never gets an editor.
bool CVersatileTreeCtrl::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  if (!OnTreeBeginLabelEdit(itemFromIndex(index))) return false;
  return QTreeWidget::edit(index, trigger, event);
}

bool CVersatileTreeCtrl::EditLabel(QTreeWidgetItem* pItem) {
  if (pItem == nullptr || pItem->treeWidget() != this) return false;
  // AllEditTriggers makes Qt open the editor whatever triggers are set on the view; the item's own
  // flags still apply.
  return edit(indexFromItem(pItem), QAbstractItemView::AllEditTriggers, nullptr);
}

void CVersatileTreeCtrl::OnTreeEndLabelEdit(QTreeWidgetItem* pItem, const QString& text) {
  if (pItem == nullptr) return;
  pItem->setText(0, text);
  m_selection.assign(1, pItem);
  NotifySelection();
}
