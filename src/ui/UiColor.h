// Colours of the user interface. The window's colours are given as Windows
// COLORREF values (0x00BBGGRR); this is the one place they become QColor.
#pragma once

#include <QColor>

#include <cstdint>

using TColorRef = std::uint32_t;

constexpr TColorRef MakeColorRef(int r, int g, int b) {
  return static_cast<TColorRef>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}

inline QColor ColorFromRef(TColorRef ref) {
  return QColor(static_cast<int>(ref & 0xFF), static_cast<int>((ref >> 8) & 0xFF),
                static_cast<int>((ref >> 16) & 0xFF));
}

// The colours the main window and the device tree use.
namespace uicolor {
constexpr TColorRef kDialogBackground = MakeColorRef(79, 128, 189);  // 0xBD804F
constexpr TColorRef kSplitter = 0xFF0000;                             // blue
constexpr TColorRef kButtonHoverText = MakeColorRef(0, 255, 0);
constexpr TColorRef kLinkHoverText = MakeColorRef(255, 255, 255);
constexpr TColorRef kButtonText = MakeColorRef(0, 0, 0);
constexpr TColorRef kClockText = MakeColorRef(255, 255, 255);
constexpr TColorRef kBitmapTransparent = MakeColorRef(255, 0, 255);
constexpr TColorRef kDeviceItemText = MakeColorRef(103, 199, 71);  // 0x47C767
constexpr TColorRef kSlaveItemText = MakeColorRef(128, 0, 255);    // 0xFF0080
constexpr TColorRef kTreeMask = 0x808000;
constexpr TColorRef kTreeItemText = 0xFFFFFF;
constexpr TColorRef kTreeBackground = MakeColorRef(255, 255, 255);
}  // namespace uicolor

static_assert(uicolor::kDialogBackground == 0xBD804F);
static_assert(uicolor::kDeviceItemText == 0x47C767);
static_assert(uicolor::kSlaveItemText == 0xFF0080);
