// Renders the main window offscreen as a user sees it after logging in: the
// daemon in SIMULATION with its library server started and a client
// connected. The picture goes to $TAVI_MAIN_WINDOW_PNG when that is set
// (scripts/render-main-window.sh uses it for docs/main-window.png), else into
// a temporary folder; either way it must really show the window.

#include <gtest/gtest.h>

#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QTableWidget>

#include <cstdlib>

#include "daemon/TaviBoxEcatDaemon.h"
#include "ui/TaviBoxEcatDaemonDlg.h"
#include "ui/UiLogList.h"
#include "ui_support.h"

namespace {

TEST(MainWindowPicture, RendersTheLoggedInWindowIntoAPng) {
  uitest::EnsureQtApp();
  uitest::CDaemonEnv daemon(/*simulation=*/true);
  uitest::CScriptedPrompt prompt;
  CTaviBoxEcatDaemonDlg dlg;
  theApp.SetLogList(dlg.LogSink());
  dlg.OnInitDialog();
  uitest::AnswerNextLogin("quillfernboxy", "quillfernboxy");
  dlg.OnTrayDaemon();
  ASSERT_TRUE(dlg.isVisible());
  dlg.OnScanDevices();
  ASSERT_TRUE(uitest::WaitFor([&] { return dlg.ServersStarted(); }, 15000));
  uitest::CTcpClient client("127.0.0.1", daemon.Ports().libraryPort);
  ASSERT_TRUE(client.IsConnected());
  ASSERT_TRUE(uitest::WaitFor([&] { return dlg.LogList()->count() >= 1; }, 10000));
  dlg.OnTimer(CTaviBoxEcatDaemonDlg::kStatusTimerId);
  uitest::Pump(100);

  const QPixmap picture = dlg.grab();
  theApp.SetLogList(nullptr);
  ASSERT_EQ(picture.size(), QSize(1024, 768));
  // Not a blank grab: the background colour and darker text both appear.
  const QImage image = picture.toImage();
  int background = 0;
  int dark = 0;
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4) {
      const QColor c = image.pixelColor(x, y);
      if (c == QColor(79, 128, 189)) ++background;
      if (c.lightness() < 60) ++dark;
    }
  }
  EXPECT_GT(background, 1000);
  EXPECT_GT(dark, 100);

  tavitest::TempDir tmp;
  const char* target = std::getenv("TAVI_MAIN_WINDOW_PNG");
  const QString path = QString::fromUtf8(target != nullptr && target[0] != '\0'
                                             ? target
                                             : tmp.File("main-window.png").c_str());
  ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
  QImage reread(path);
  EXPECT_EQ(reread.size(), QSize(1024, 768));
}

}  // namespace
