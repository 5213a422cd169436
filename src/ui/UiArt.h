// The pictures of the user interface, drawn by the program itself: the
// application icon, the bitmap of the main window's buttons and of the
// home-page link, the device-tree pictures and the login background.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>

namespace uiart {

// Resource numbers the pictures stand for.
enum EResource : int {
  IDR_MAINFRAME = 128,   // application icon
  IDB_LINK = 161,        // home-page link button
  IDB_BUTTON = 163,      // main window buttons
  IDB_DEVICE = 150,      // device tree: master device
  IDB_SLAVE = 152,       // device tree: slave
  IDB_LOGIN_BACK = 145,  // login dialog background
};

QIcon AppIcon();
QPixmap ButtonBitmap(const QSize& size);
QPixmap LinkBitmap(const QSize& size);
QPixmap DeviceItemBitmap();
QPixmap SlaveItemBitmap();
QPixmap LoginBackground(const QSize& size);

}  // namespace uiart
