// Per-item data of the device tree and the tree's slave records.
//
// One TTreeItemData belongs to each tree item; the tree control reads it to
// draw and to allow editing, dropping and expanding. One TSlaveTreeItem is made
// for each slave child of a device.
#pragma once

#include <cstdint>
#include <string>

#include "ui/UiColor.h"

struct TTreeItemData {
  std::int32_t nNormalBitmap;   // bitmap resource of the picture (-1: none)
  std::int32_t nOpenBitmap;     // picture while the item is expanded
  TColorRef maskColor;          // transparent colour of both bitmaps
  std::uint8_t isEditable;      // the label may be edited in place
  std::uint8_t isDropTarget;    // the item accepts dropped items
  std::uint8_t isCheckBox;      // the item shows a check box
  std::uint8_t isChecked;       // state of the check box
  TColorRef textColor;          // colour of the item's text
  std::uint8_t isBold;          // text drawn bold
  std::int32_t nPopupMenu;      // menu resource of a right click (-1: none)
  std::uint8_t isEnabled;       // a disabled item is greyed, cannot expand or be edited
  std::uint8_t wasExpanded;     // expansion remembered while disabled
  std::int32_t nUserValue;      // the device tree keeps the slave number here
  std::int32_t aImageIdx[6];    // indices in the tree's image list
  std::int32_t nGreyedImage;    // index of the greyed image once made
};

inline void InitTreeItemData(TTreeItemData* pData) {
  pData->nNormalBitmap = -1;
  pData->nOpenBitmap = -1;
  pData->maskColor = uicolor::kTreeMask;
  pData->isEditable = 1;
  pData->isDropTarget = 1;
  pData->isCheckBox = 0;
  pData->isChecked = 0;
  pData->textColor = uicolor::kTreeItemText;
  pData->isBold = 0;
  pData->nPopupMenu = -1;
  pData->isEnabled = 1;
  pData->wasExpanded = 0;
  pData->nUserValue = -1;
  for (std::int32_t& idx : pData->aImageIdx) idx = -1;
  pData->nGreyedImage = -1;
}

struct TSlaveTreeItem {
  std::string text;
  std::int32_t nSlaveNo;        // 1-based
  TTreeItemData* pItemData;     // set when the child is inserted
};

inline void InitSlaveTreeItem(TSlaveTreeItem* pItem) {
  pItem->text.clear();
  pItem->nSlaveNo = 0;
  pItem->pItemData = nullptr;
}
