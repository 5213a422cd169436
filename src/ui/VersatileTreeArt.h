// The pictures of the versatile tree control: the three check-box bitmaps, the
// item bitmaps by resource number, and the operations that turn them into the
// tree's item images (a check box joined with an item bitmap, the greyed copy
// of a disabled item) and the composite drag picture.
//
// Every picture is a 32-bit image with an alpha channel. Pixels of the mask
// colour (0x808000) in a bitmap count as transparent, as in the tree's image
// list.
#pragma once

#include <QColor>
#include <QImage>
#include <QString>

#include "ui/UiColor.h"

namespace treeart {

// Resource numbers of the check-box bitmaps.
enum ECheckBitmap : int {
  IDB_TREE_CHECKED = 134,    // a checked box
  IDB_TREE_BLANK = 135,      // an empty area of the same size (no check box)
  IDB_TREE_UNCHECKED = 136,  // an empty box
};

// Side of the check-box bitmaps: the height of the item bitmaps.
constexpr int kCheckBitmapSide = 16;

// The picture of bitmap resource nBitmapId, with mask-colour pixels made
// transparent; a null image when the program has no bitmap of that number.
QImage LoadTreeBitmap(int nBitmapId);

// Joins a check bitmap with an item bitmap: twice the item bitmap's width, as
// high as it; a check bitmap of another size is stretched to the item's size
// first. With a real check bitmap the box is the left half and the item the
// right half; with the blank bitmap the item comes first. Null when either
// picture is null.
QImage JoinCheckBitmap(const QImage& check, bool checkIsBlank, const QImage& item);

// The greyed copy of an image: every pixel that is not transparent (not the
// mask colour) becomes the grey colour.
QImage GreyedImage(const QImage& image, const QColor& grey);

// Every pixel of exactly the given colour becomes transparent.
QImage KeyOutColor(const QImage& image, TColorRef key);

}  // namespace treeart
