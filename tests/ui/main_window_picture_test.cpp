// Renders the main window offscreen as a user sees it after logging in: the
// daemon in RUNTIME with its servers started, one master device connected and
// bound as device 0 with four slaves in OP, and a client library connected.
// The picture goes to $TAVI_MAIN_WINDOW_PNG when that is set
// (scripts/render-main-window.sh uses it for docs/main-window.png), else into
// a temporary folder; either way it must really show the populated window.

#include <gtest/gtest.h>

#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QTableWidget>
#include <QTreeWidget>

#include <cstdlib>
#include <cstring>

#include "daemon/TaviBoxEcatDaemon.h"
#include "record/MasterDevice.h"
#include "ui/TaviBoxEcatDaemonDlg.h"
#include "ui/UiLogList.h"
#include "ui_support.h"

namespace {

using Dlg = CTaviBoxEcatDaemonDlg;

void PutU32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

// A device record as a TM620 with two drives and two I/O terminals reports it.
void PrepareDevice0() {
  TMasterDevice& d = g_masterDevices[0];
  TDspImage& image = d.aDspImage[g_curDspIdx];
  struct TSlave {
    std::uint32_t station;
    std::uint32_t name;
  };
  const TSlave slaves[] = {{0x1001, 0x6010}, {0x1002, 0x6010}, {0x1003, 0x1100}, {0x1004, 0x1200}};
  d.DevId = 0;
  DspFlags_Set(image, DSPF_ACTIVE);
  image.SlaveCount = static_cast<std::uint16_t>(std::size(slaves));
  for (std::size_t k = 0; k < std::size(slaves); ++k) {
    image.aSlaves[k].nStatus = (slaves[k].station << SLVS_STATION_SHIFT) | (0x08u << SLVS_AL_SHIFT);
    image.aSlaves[k].nNameWord = slaves[k].name;
  }
  image.InUnitCount = 2;
  image.aInUnits[0] = TPdoUnit{0, {}, 10000, 64};
  image.aInUnits[1] = TPdoUnit{0, {}, 10000 + 64, 32};
  image.OutUnitCount = 2;
  image.aOutUnits[0] = TPdoUnit{0, {}, 0, 48};
  image.aOutUnits[1] = TPdoUnit{0, {}, 48, 32};
  d.anHeartbeatUs[g_curDspIdx] = 412;
  PutU32(d.StatusImage.aData + 4, 238);
  const struct {
    int offset;
    std::uint32_t value;
  } stats[] = {{0, 241}, {4, 57}, {8, 12}, {12, 9}, {16, 4}, {20, 18}, {28, 1000}};
  for (const auto& s : stats) PutU32(d.StatsImage.aData + s.offset, s.value);
  theApp.m_nCtrlProcUs = 35;
  theApp.m_nIoProcUs = 6;
}

TEST(MainWindowPicture, RendersTheLoggedInWindowIntoAPng) {
  uitest::EnsureQtApp();
  uitest::CDaemonEnv daemon(/*simulation=*/false);
  uitest::CScriptedPrompt prompt;
  Dlg dlg;
  theApp.SetLogList(dlg.LogSink());
  dlg.OnInitDialog();
  uitest::AnswerNextLogin("quillfernboxy", "quillfernboxy");
  dlg.OnTrayDaemon();
  ASSERT_TRUE(dlg.isVisible());

  // The servers as the network page starts them; a master device connects and
  // answers as device 0, and a client library connects.
  CDaemonServers& servers = theApp.m_servers;
  ASSERT_TRUE(servers.StartAllServers());
  const int listener = servers.MasterListenerIndex();
  uitest::CTcpClient device("127.0.0.1", daemon.Ports().masterPort);
  ASSERT_TRUE(device.IsConnected());
  ASSERT_TRUE(uitest::WaitFor([&] { return servers.MasterListenerIndex() != listener; }, 10000));
  ASSERT_TRUE(servers.SetMasterSocketDevId(listener, 0));
  PrepareDevice0();
  uitest::CTcpClient client("127.0.0.1", daemon.Ports().libraryPort);
  ASSERT_TRUE(client.IsConnected());
  ASSERT_TRUE(uitest::WaitFor(
      [&] { return !dlg.LogList()->findItems("Library Connected", Qt::MatchContains).isEmpty(); },
      10000));
  // Two ticks: the first rebuilds the tree and logs the slaves' states, the
  // second shows the process-data lengths worked out by the first.
  dlg.OnTimer(Dlg::kStatusTimerId);
  dlg.OnTimer(Dlg::kStatusTimerId);
  uitest::Pump(100);

  QTreeWidget* tree = dlg.DeviceTree();
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "00:TM620[127.0.0.1] ");
  EXPECT_EQ(tree->topLevelItem(0)->childCount(), 4);
  EXPECT_EQ(dlg.StatusList()->item(8, 2)->text(), "96 Bytes");
  EXPECT_EQ(dlg.StatusList()->item(9, 2)->text(), "80 Bytes");
  EXPECT_EQ(dlg.LogList()->findItems("Normal(AlState : 8)", Qt::MatchContains).size(), 4);

  const QPixmap picture = dlg.grab();
  theApp.SetLogList(nullptr);
  ASSERT_EQ(picture.size(), QSize(1024, 768));
  // Not a blank grab: the background colour, darker text and the device
  // tree's green root text all appear.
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
  const QRect rootRect = tree->visualItemRect(tree->topLevelItem(0))
                             .translated(tree->viewport()->mapTo(&dlg, QPoint(0, 0)));
  int green = 0;
  for (int y = rootRect.top(); y <= rootRect.bottom(); ++y) {
    for (int x = rootRect.left(); x <= rootRect.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.green() > 150 && c.red() < 150 && c.blue() < 120) ++green;
    }
  }
  EXPECT_GT(green, 20);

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
