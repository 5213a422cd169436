// Renders the window offscreen as a user sees it after logging in, into the
// README's pictures:
//   main-window.png   a SIMULATION daemon (the real start-up through the Qt
//                     host) with a client library that reads device 0's
//                     emulated network and switches it to OP: slave rows,
//                     status rows and log lines;
//   network-page.png  a RUNTIME daemon with one master device connected and
//                     bound as device 0, on the "Network Config." tab;
//   slave-page.png    the same device on the "Slaves Info." tab, one of its
//                     slaves reporting an error (its row red).
// The pictures go to $TAVI_PICTURE_DIR when that is set
// (scripts/render-main-window.sh points it at docs/), else into a temporary
// folder; either way each must really show what it is meant to.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "daemon/TaviBoxEcatDaemon.h"
#include "record/MasterDevice.h"
#include "support/test_client.h"
#include "ui/ColorListCtrl.h"
#include "ui/NetworkConfigDlg.h"
#include "ui/SlaveInfoDlg.h"
#include "ui/TaviBoxEcatDaemonDlg.h"
#include "ui/UiMain.h"
#include "ui_support.h"

namespace {

using Dlg = CTaviBoxEcatDaemonDlg;

constexpr int kGiveUpMs = 60000;
constexpr int kPollMs = 50;
constexpr QSize kWindowSize(1024, 768);
// Device commands a client library sends to learn the network of device 0.
constexpr std::uint16_t kGetSysConfig = 4;
constexpr std::uint16_t kGetOutUnit = 6;
constexpr std::uint16_t kGetInUnit = 8;
constexpr std::uint16_t kGetSlave = 10;
constexpr std::uint16_t kSetNetState = 20;
constexpr std::uint16_t kGetSlaveCount = 22;
constexpr std::uint8_t kNetStateOp = 8;
constexpr int kObjIdxShift = 16;
constexpr int kEmulatedSlaves = 4;

void PutU32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

QString PicturePath(const tavitest::TempDir& tmp, const char* name) {
  const char* dir = std::getenv("TAVI_PICTURE_DIR");
  if (dir != nullptr && dir[0] != '\0') return QString::fromUtf8(dir) + QLatin1Char('/') + QString::fromUtf8(name);
  return QString::fromStdString(tmp.File(name));
}

void Save(const QPixmap& picture, const QString& path) {
  ASSERT_EQ(picture.size(), kWindowSize);
  ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
  EXPECT_EQ(QImage(path).size(), kWindowSize);
}

// Pixels (every fourth row and column) of a picture that match.
int CountPixels(const QImage& image, const QRect& area, const std::function<bool(const QColor&)>& match) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); y += 4) {
    for (int x = area.left(); x <= area.right(); x += 4) n += match(image.pixelColor(x, y)) ? 1 : 0;
  }
  return n;
}

// Not a blank grab: the dialog's background colour and dark text appear.
void ExpectAWindow(const QImage& image) {
  EXPECT_GT(CountPixels(image, image.rect(), [](const QColor& c) { return c == QColor(79, 128, 189); }), 1000);
  EXPECT_GT(CountPixels(image, image.rect(), [](const QColor& c) { return c.lightness() < 60; }), 100);
}

// The rectangle of a widget inside the window.
QRect AreaOf(const QWidget* w, const QWidget* window) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

int CountLines(const QListWidget* list, const QString& part) {
  return static_cast<int>(list->findItems(part, Qt::MatchContains).size());
}

// A client library on its own thread: it reads device 0's emulated
// configuration (which the daemon mirrors into the device record) and
// switches the network to OP.
class CFeedingClient {
 public:
  explicit CFeedingClient(int port) : m_thread([this, port] { m_ok = Run(port); m_done = true; }) {}
  ~CFeedingClient() {
    if (m_thread.joinable()) m_thread.join();
  }
  bool Done() const { return m_done; }
  bool Ok() const { return m_ok; }
  // What went wrong (read once Done()).
  const std::string& Failure() const { return m_failure; }

 private:
  bool Call(std::uint16_t cmdId, std::uint16_t objIdx = 0, const tavitest::Bytes& data = {}) {
    tavitest::DspCmd c{.devId = 0, .ctrl = static_cast<std::uint32_t>(objIdx) << kObjIdxShift, .cmdId = cmdId,
                       .data = data};
    const auto reply = m_client.CallReply(tavitest::DspRequest(c));
    if (reply.has_value() && reply->status >= 0) return true;  // a negative status is a failure
    m_failure = "command " + std::to_string(cmdId) + (reply.has_value() ? " answered " + std::to_string(reply->status)
                                                                        : std::string(" not answered"));
    return false;
  }
  bool Run(int port) {
    if (!m_client.ConnectServed(port)) {
      m_failure = "no connection";
      return false;
    }
    bool ok = Call(kGetSysConfig) && Call(kGetSlaveCount) && Call(kGetOutUnit) && Call(kGetInUnit);
    for (int k = 0; ok && k < kEmulatedSlaves; ++k) ok = Call(kGetSlave, static_cast<std::uint16_t>(k));
    return ok && Call(kSetNetState, 0, {kNetStateOp});
  }

  tavitest::LibClient m_client;
  std::atomic<bool> m_done{false};
  std::atomic<bool> m_ok{false};
  std::string m_failure;
  std::thread m_thread;
};

// Runs the daemon's whole start-up with the Qt host; step() is called on the
// user-interface thread every kPollMs until it answers true (or the time is
// up), then EXIT is confirmed.
void RunDaemon(uitest::CScriptedPrompt& prompt, const std::function<bool(Dlg*)>& step) {
  CQtMainWindowHost host(/*showLoginAtStart=*/false);
  theApp.SetMainWindowHost(&host);
  int waited = 0;
  std::function<void()> poll = [&]() {
    Dlg* dlg = host.Dialog();
    if (dlg == nullptr) return;
    waited += kPollMs;
    if (!step(dlg) && waited < kGiveUpMs) {
      QTimer::singleShot(kPollMs, poll);
      return;
    }
    // A login left open (a failed run) would keep the modal run going.
    if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget()); modal != nullptr && modal != dlg) {
      modal->reject();
      QTimer::singleShot(kPollMs, poll);
      return;
    }
    prompt.QueueAnswer(MSG_IDYES);
    dlg->ConfirmExit();
  };
  QTimer::singleShot(kPollMs, poll);
  theApp.InitInstance();
  theApp.ExitInstance();
  theApp.SetMainWindowHost(nullptr);
}

TEST(MainWindowPicture, ASimulationDaemonWithAClientFeedingDevice0) {
  uitest::EnsureQtApp();
  uitest::CDaemonEnv daemon(/*simulation=*/true);
  uitest::CScriptedPrompt prompt;
  tavitest::TempDir tmp;
  std::unique_ptr<CFeedingClient> client;
  bool loginAsked = false;
  bool rendered = false;
  QPixmap picture;
  RunDaemon(prompt, [&](Dlg* dlg) {
    if (!loginAsked) {
      loginAsked = true;
      uitest::AnswerNextLogin("quillfernboxy", "quillfernboxy");
      QTimer::singleShot(0, dlg, [dlg]() { dlg->TrayAction(Dlg::ID_TRAY_DAEMON)->trigger(); });
      return false;
    }
    if (!dlg->isVisible() || !dlg->ServersStarted()) return false;
    if (!client) client = std::make_unique<CFeedingClient>(daemon.Ports().libraryPort);
    if (!client->Done()) return false;
    EXPECT_TRUE(client->Ok()) << client->Failure();
    if (!client->Ok()) return true;
    // The tick has seen the slaves in OP and logged them; the slave page shows
    // them.
    if (CountLines(dlg->LogList(), "Normal(AlState : 8)") < kEmulatedSlaves) return false;
    const CColorListCtrl* slaves = dlg->SlaveInfoPage()->SlaveList();
    if (slaves->rowCount() != kEmulatedSlaves || slaves->item(0, SlaveInfoDlg::COL_AL_STATUS) == nullptr ||
        slaves->item(0, SlaveInfoDlg::COL_AL_STATUS)->text() != "0x8") {
      return false;
    }
    picture = dlg->grab();
    rendered = true;
    return true;
  });
  ASSERT_TRUE(rendered) << "the window never showed the fed device";
  ExpectAWindow(picture.toImage());
  Save(picture, PicturePath(tmp, "main-window.png"));
}

// A device record as a TM620 with two drives and two I/O terminals reports
// it; slave 3 reports an error.
void PrepareBoundDevice0() {
  TMasterDevice& d = g_masterDevices[0];
  TDspImage& image = d.aDspImage[g_curDspIdx];
  struct TSlave {
    std::uint32_t station;
    std::uint32_t name;
    std::uint32_t al;
  };
  const TSlave slaves[] = {{0x1001, 0x6010, 0x08}, {0x1002, 0x6010, 0x08}, {0x1003, 0x1100, 0x08},
                           {0x1004, 0x1200, 0x14}};
  d.DevId = 0;
  DspFlags_Set(image, DSPF_ACTIVE);
  image.SlaveCount = static_cast<std::uint16_t>(std::size(slaves));
  // Each slave: 4 output bytes and 6 input bytes (input offsets biased).
  const auto unitWord = [](std::uint32_t offset, std::uint32_t size, std::uint32_t dir) {
    return offset | (size << 14) | (dir << 28) | 0x40000000u;
  };
  for (std::size_t k = 0; k < std::size(slaves); ++k) {
    image.aSlaves[k].nStatus = (slaves[k].station << SLVS_STATION_SHIFT) | (slaves[k].al << SLVS_AL_SHIFT);
    image.aSlaves[k].nNameWord = slaves[k].name;
    const auto n = static_cast<std::uint32_t>(k);
    image.aSlaves[k].aUnitWords[0] = unitWord(8 * n, 4, 2);
    image.aSlaves[k].aUnitWords[1] = unitWord(10000 + 8 * n, 6, 1);
  }
  for (int i = 0; i < 32; ++i) {
    d.aOutImage[g_curDspIdx][i] = static_cast<std::uint8_t>(0x10 + i);
    d.aInImage[g_curDspIdx][i] = static_cast<std::uint8_t>(0xA0 + i);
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

TEST(MainWindowPicture, TheNetworkAndSlavePagesOfABoundDeviceWithASlaveInError) {
  uitest::EnsureQtApp();
  uitest::CDaemonEnv daemon(/*simulation=*/false);
  uitest::CScriptedPrompt prompt;
  tavitest::TempDir tmp;
  Dlg dlg;
  theApp.SetLogList(dlg.LogSink());
  dlg.OnInitDialog();
  uitest::AnswerNextLogin("quillfernboxy", "quillfernboxy");
  dlg.ShowFromTray();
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
  PrepareBoundDevice0();
  uitest::CTcpClient library("127.0.0.1", daemon.Ports().libraryPort);
  ASSERT_TRUE(library.IsConnected());
  ASSERT_TRUE(uitest::WaitFor([&] { return CountLines(dlg.LogList(), "Library Connected") > 0; }, 10000));
  // Two ticks: the first rebuilds the tree and logs the slaves' states, the
  // second shows the process-data lengths worked out by the first.
  dlg.OnTimer(Dlg::kStatusTimerId);
  dlg.OnTimer(Dlg::kStatusTimerId);
  QTreeWidget* tree = dlg.DeviceTree();
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "00:TM620[127.0.0.1] ");
  EXPECT_EQ(tree->topLevelItem(0)->childCount(), 4);
  EXPECT_EQ(dlg.StatusList()->item(8, 2)->text(), "96 Bytes");
  EXPECT_EQ(CountLines(dlg.LogList(), "[Error(AlState : 14)]"), 1);

  // The network page lists the device with its connection.
  dlg.Tabs()->setCurrentIndex(Dlg::TAB_NETWORK);
  dlg.NetworkConfigPage()->OnTimer(0);
  uitest::Pump(100);
  const QTableWidget* devices = dlg.NetworkConfigPage()->DeviceList();
  ASSERT_EQ(devices->rowCount(), 1);
  EXPECT_EQ(devices->item(0, 2)->text(), "127.0.0.1");
  const QPixmap network = dlg.grab();
  ExpectAWindow(network.toImage());
  Save(network, PicturePath(tmp, "network-page.png"));

  // The slave page, with the slave in error in red.
  dlg.Tabs()->setCurrentIndex(Dlg::TAB_SLAVES);
  tree->setCurrentItem(tree->topLevelItem(0));
  dlg.OnTimer(Dlg::kStatusTimerId);
  dlg.SlaveInfoPage()->OnTimer(SlaveInfoDlg::kTimerId);
  uitest::Pump(100);
  SlaveInfoDlg* page = dlg.SlaveInfoPage();
  ASSERT_EQ(page->SlaveList()->rowCount(), 4);
  EXPECT_TRUE(page->HasRowColor(3));
  EXPECT_FALSE(page->HasRowColor(0));
  const QPixmap slaves = dlg.grab();
  theApp.SetLogList(nullptr);
  const QImage image = slaves.toImage();
  ExpectAWindow(image);
  const CColorListCtrl* list = page->SlaveList();
  const QRect redRow = list->visualRect(list->model()->index(3, 0))
                           .united(list->visualRect(list->model()->index(3, SlaveInfoDlg::COL_COUNT - 1)))
                           .translated(list->viewport()->mapTo(&dlg, QPoint(0, 0)));
  const auto red = [](const QColor& c) { return c == QColor(200, 0, 0); };
  EXPECT_GT(CountPixels(image, redRow, red), 20);
  // Only the slave in error is red: nothing above or below its row.
  const QRect view = AreaOf(list->viewport(), &dlg);
  EXPECT_EQ(CountPixels(image, QRect(view.left(), view.top(), view.width(), redRow.top() - view.top()), red), 0);
  EXPECT_EQ(CountPixels(image, QRect(view.left(), redRow.bottom() + 1, view.width(), view.bottom() - redRow.bottom()), red),
            0);
  EXPECT_EQ(list->item(0, SlaveInfoDlg::COL_OUT_PDO)->text(), "10 11 12 13 ");
  Save(slaves, PicturePath(tmp, "slave-page.png"));
}

}  // namespace
