// The network configuration page: the settings it shows, the connected-device
// list its 1 s timer keeps, the server buttons on the real servers, and the
// master-device configuration dialog it opens for a row.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/LibCfg.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "pages_support.h"
#include "record/MasterDevice.h"
#include "ui/MasterDeviceConfigDlg.h"
#include "ui/NetworkConfigDlg.h"
#include "ui/SlaveInfoDlg.h"
#include "ui/TaviBoxEcatDaemonDlg.h"
#include "ui_support.h"

namespace {

using Page = CNetworkConfigDlg;
using pagestest::TBytes;

// A device that never answers (the page itself sends nothing).
std::optional<TBytes> Silent(const TBytes&) { return std::nullopt; }

QStringList RowTexts(const QTableWidget* list, int row) {
  QStringList texts;
  for (int col = 0; col < list->columnCount(); ++col) {
    const QTableWidgetItem* item = list->item(row, col);
    texts << (item != nullptr ? item->text() : QStringLiteral("<none>"));
  }
  return texts;
}

// Holds a page of its own beside the daemon environment, so most tests drive the page without the
// main window. Two tests build the main window instead and use the pages inside it.
class NetworkPageTest : public ::testing::Test {
 protected:
  // Called by each test in place of SetUp, because the tests differ in the simulation setting. The
  // page's set-up comes last, since it copies the settings that the daemon environment has put in
  // place.
  void Start(bool simulation) {
    uitest::EnsureQtApp();
    LibCfg_ResetPathCache();
    m_daemon = std::make_unique<uitest::CDaemonEnv>(simulation);
    m_page = std::make_unique<Page>();
    m_page->OnInitDialog();
  }
  void TearDown() override {
    // Reverse order of creation: the page shows the daemon's devices and settings, and the fake
    // devices are connected to its server, so the daemon goes last.
    m_page.reset();
    m_devices.clear();
    m_daemon.reset();
    LibCfg_ResetPathCache();
  }

  // The returned pointer is borrowed; m_devices owns the device until TearDown. Null means that
  // connecting or binding failed. With fromPort left at 0 the test does not choose the local port
  // and reads it back with LocalPort().
  pagestest::CFakeMaster* Connect(int id, const std::string& from, int fromPort = 0) {
    auto device = pagestest::ConnectAndBind(id, from, m_daemon->Ports().masterPort, Silent, fromPort);
    if (device == nullptr) return nullptr;
    m_devices.push_back(std::move(device));
    return m_devices.back().get();
  }

  const uitest::TTestPorts& Ports() const { return m_daemon->Ports(); }

  std::unique_ptr<uitest::CDaemonEnv> m_daemon;
  std::vector<std::unique_ptr<pagestest::CFakeMaster>> m_devices;
  pagestest::CPagePrompt m_prompt;
  std::unique_ptr<Page> m_page;
};

TEST_F(NetworkPageTest, ShowsTheSettingsAsCopiedOnceAndTheListColumns) {
  Start(/*simulation=*/false);
  struct TEdit {
    int id;
    std::string text;
  };
  // The port texts come from Ports() and not from constants, because the environment decides which
  // ports a run uses.
  const TEdit edits[] = {
      {Page::IDC_LOCAL_IP, "127.0.0.1"},
      {Page::IDC_LIBRARY_PORT, std::to_string(Ports().libraryPort)},
      {Page::IDC_MASTER_PORT, std::to_string(Ports().masterPort)},
      {Page::IDC_IN_PORT, std::to_string(Ports().inPort)},
      {Page::IDC_OUT_PORT, std::to_string(Ports().outPort)},
  };
  for (const TEdit& e : edits) {
    SCOPED_TRACE(e.id);
    ASSERT_NE(m_page->Edit(e.id), nullptr);
    EXPECT_EQ(m_page->Edit(e.id)->text().toStdString(), e.text);
    EXPECT_TRUE(m_page->Edit(e.id)->isReadOnly());
  }

  struct TColumn {
    const char* heading;
    int width;
  };
  // In display order, which is also the order of the texts that RowTexts returns and the other
  // tests compare.
  const TColumn columns[] = {{"Index", 50},           {"Device Id", 70},        {"IP Address", 130},
                             {"Ctrl. Msg. Port", 110}, {"IO Msg. In Port", 110}, {"IO Msg. Out Port", 110},
                             {"IO Msg. Frame Rate", 110}};
  QTableWidget* list = m_page->DeviceList();
  ASSERT_EQ(list->columnCount(), 7);
  for (int col = 0; col < 7; ++col) {
    EXPECT_EQ(list->horizontalHeaderItem(col)->text(), columns[col].heading);
    EXPECT_EQ(list->columnWidth(col), columns[col].width);
  }
  EXPECT_EQ(list->verticalHeader()->defaultSectionSize(), Page::kRowHeight);
  EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_TRUE(list->showGrid());

  struct TButton {
    int id;
    const char* text;
  };
  const TButton buttons[] = {{Page::IDC_SET_DEVICE_ADDRESS, "Set Device Adrress"},
                             {Page::IDC_START_LIBRARY_SERVER, "Start\nLibrary Server"},
                             {Page::IDC_STOP_LIBRARY_SERVER, "Stop\nLibrary Server"},
                             {Page::IDC_START_MASTER_SERVER, "Start\nMaster Server"},
                             {Page::IDC_STOP_MASTER_SERVER, "Stop\nMaster Server"}};
  for (const TButton& b : buttons) EXPECT_EQ(m_page->Button(b.id)->text(), b.text);

  // A later change of the settings is not shown.
  std::string ini = tavitest::ReadFile(m_daemon->SettingsPath());
  const std::size_t at = ini.find("DAEMON_IP=127.0.0.1");
  ASSERT_NE(at, std::string::npos);
  ini.replace(at, 19, "DAEMON_IP=127.0.0.9");
  ASSERT_TRUE(tavitest::WriteFile(m_daemon->SettingsPath(), ini));
  theApp.m_servers.LoadSettings();
  // Makes sure that the daemon itself has taken the new address; otherwise the unchanged text on
  // the page would prove nothing.
  ASSERT_EQ(theApp.m_servers.DaemonIp(), "127.0.0.9");
  EXPECT_EQ(m_page->Edit(Page::IDC_LOCAL_IP)->text(), "127.0.0.1");
}

TEST_F(NetworkPageTest, TimerListsTheActiveDevicesWithTheirConnections) {
  Start(/*simulation=*/false);
  ASSERT_TRUE(theApp.m_servers.StartMasterServer());
  // Device 2 gets a port known in advance and device 5 any port, so the port column is checked
  // against the real local port of each connection.
  const int fixedPort = tavitest::FreeTcpPort();
  pagestest::CFakeMaster* two = Connect(2, "127.0.0.2", fixedPort);
  pagestest::CFakeMaster* five = Connect(5, "127.0.0.5");
  ASSERT_NE(two, nullptr);
  ASSERT_NE(five, nullptr);
  ASSERT_EQ(two->LocalPort(), fixedPort);
  // Different rates for the two devices, so that a value shown in the wrong row is noticed.
  g_masterDevices[2].anDatagramRate[g_curDspIdx] = 480;
  g_masterDevices[5].anDatagramRate[g_curDspIdx] = 7;

  QTableWidget* list = m_page->DeviceList();
  // Set-up alone does not start the timer. The show and hide events are passed by direct calls, so
  // the page need not be visible in this test.
  EXPECT_FALSE(m_page->IsTimerActive());
  m_page->OnShowWindow(true);
  EXPECT_TRUE(m_page->IsTimerActive());
  // The real 1 s timer fills the list.
  ASSERT_TRUE(uitest::WaitFor([&] { return list->rowCount() == 2; }, 10000));
  const QString in = QString::number(Ports().inPort);
  const QString out = QString::number(Ports().outPort);
  // The first column numbers the rows from 1, while the second holds the device id. Rows follow
  // ascending ids, so device 2 comes before device 5.
  EXPECT_EQ(RowTexts(list, 0), QStringList({"1", "2", "127.0.0.2", QString::number(fixedPort), in, out, "480"}));
  EXPECT_EQ(RowTexts(list, 1),
            QStringList({"2", "5", "127.0.0.5", QString::number(five->LocalPort()), in, out, "7"}));
  EXPECT_EQ(list->item(0, Page::COL_INDEX)->textAlignment(), Qt::AlignLeft | Qt::AlignVCenter);
  EXPECT_EQ(list->item(0, Page::COL_DEVICE_ID)->textAlignment(), Qt::AlignCenter);

  // An active device without a master connection (the emulated one) has no
  // address or port; port texts that are no numbers show as 0; a device that
  // stops being active leaves the list at the next refresh.
  DspFlags_Set(g_masterDevices[0].aDspImage[g_curDspIdx], DSPF_ACTIVE);
  // Only the flag is cleared and the connection of device 5 stays open, which shows that the
  // active flag decides about a row and not the connection.
  DspFlags_Clear(g_masterDevices[5].aDspImage[g_curDspIdx], DSPF_ACTIVE);
  m_page->m_inPort = "in";
  // Starts with digits but must still show as 0: the whole text has to be a number, not just its
  // beginning.
  m_page->m_outPort = "56001x";
  // Calls the refresh directly, so the changes above are seen at once without waiting for the next
  // tick.
  m_page->OnTimer(Page::kTimerId);
  ASSERT_EQ(list->rowCount(), 2);
  EXPECT_EQ(RowTexts(list, 0), QStringList({"1", "0", "", "", "0", "0", "0"}));
  EXPECT_EQ(RowTexts(list, 1), QStringList({"2", "2", "127.0.0.2", QString::number(fixedPort), "0", "0", "480"}));

  m_page->OnShowWindow(false);
  EXPECT_FALSE(m_page->IsTimerActive());
  // With device 0 cleared, a refresh would shrink the list to one row. Waiting 1500 ms covers more
  // than one period of the 1 s timer, so a timer still running would be noticed.
  DspFlags_Clear(g_masterDevices[0].aDspImage[g_curDspIdx], DSPF_ACTIVE);
  uitest::Pump(1500);
  EXPECT_EQ(list->rowCount(), 2);  // no refresh while hidden
}

TEST_F(NetworkPageTest, ServerButtonsStartAndStopTheRealServers) {
  Start(/*simulation=*/false);
  struct TStep {
    int button;
    bool libraryUp;
    bool masterUp;
  };
  // The steps run in order on the same servers, each starting from the state the last one left.
  // Both servers are checked after every step, so a button that touches the other server fails.
  // Starting a running library server or stopping a stopped one must change nothing.
  const TStep steps[] = {
      {Page::IDC_START_LIBRARY_SERVER, true, false}, {Page::IDC_START_LIBRARY_SERVER, true, false},
      {Page::IDC_STOP_LIBRARY_SERVER, false, false}, {Page::IDC_START_LIBRARY_SERVER, true, false},
      {Page::IDC_START_MASTER_SERVER, true, true},   {Page::IDC_STOP_MASTER_SERVER, true, false},
      {Page::IDC_STOP_LIBRARY_SERVER, false, false}, {Page::IDC_STOP_LIBRARY_SERVER, false, false},
      {Page::IDC_START_MASTER_SERVER, false, true},
  };
  // A probe connection is accepted by the listener, and the next object
  // starts listening a moment later: "up" waits for that, "down" must hold at
  // once, since a stop is complete when the button returns.
  auto state = [](int port, bool up) {
    if (!up) return !uitest::CanConnect("127.0.0.1", port, 300);
    return uitest::WaitFor([port] { return uitest::CanConnect("127.0.0.1", port, 500); }, 10000);
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.button);
    m_page->Button(s.button)->click();
    // The message names the state that was found, the opposite of the expected one: if the server
    // should be up, the failure reads "down".
    EXPECT_TRUE(state(Ports().libraryPort, s.libraryUp)) << "library server " << (s.libraryUp ? "down" : "up");
    EXPECT_TRUE(state(Ports().masterPort, s.masterUp)) << "master server " << (s.masterUp ? "down" : "up");
  }
  EXPECT_TRUE(m_prompt.Asked().empty());  // nothing is reported here
}

TEST_F(NetworkPageTest, LibraryServerStoppedHereStaysStoppedUntilStartedHere) {
  Start(/*simulation=*/true);
  CTaviBoxEcatDaemonDlg dlg;
  dlg.OnInitDialog();
  // By the end of this first status tick the servers have to be started; the assertion below makes
  // sure of it before the stop button is tried.
  dlg.OnTimer(CTaviBoxEcatDaemonDlg::kStatusTimerId);
  ASSERT_TRUE(dlg.ServersStarted());
  // The page inside the main window, not the fixture's m_page, so the button and the status timer
  // belong to the same window.
  Page* page = dlg.NetworkConfigPage();
  ASSERT_NE(page, nullptr);
  page->Button(Page::IDC_STOP_LIBRARY_SERVER)->click();
  // The tick that started the servers must not bring the stopped library server back. Two further
  // ticks are run, as a restart might come only with the second.
  for (int i = 0; i < 2; ++i) dlg.OnTimer(CTaviBoxEcatDaemonDlg::kStatusTimerId);
  EXPECT_FALSE(uitest::CanConnect("127.0.0.1", Ports().libraryPort, 300));
  page->Button(Page::IDC_START_LIBRARY_SERVER)->click();
  EXPECT_TRUE(uitest::CanConnect("127.0.0.1", Ports().libraryPort, 2000));
}

TEST_F(NetworkPageTest, RowsOpenTheMasterDeviceDialogForTheirDevice) {
  Start(/*simulation=*/false);
  ASSERT_TRUE(theApp.m_servers.StartMasterServer());
  ASSERT_NE(Connect(2, "127.0.0.2"), nullptr);
  ASSERT_NE(Connect(5, "127.0.0.5"), nullptr);
  m_page->resize(900, 500);
  m_page->show();
  // The clicks below go to positions in the list's viewport, so the window has to be on screen and
  // laid out before item rectangles are taken.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(m_page.get()));
  m_page->OnTimer(Page::kTimerId);
  uitest::Pump(50);
  QTableWidget* list = m_page->DeviceList();
  ASSERT_EQ(list->rowCount(), 2);

  // Copies of what the dialog showed, because the dialog is closed before the test compares them.
  // The defaults stand for a click that opened nothing: device -1 and an empty address.
  struct TSeen {
    bool opened = false;
    int device = -1;
    QString address;
    QString curIdText;
    QWidget* parent = nullptr;
  };
  auto open = [&](const std::function<void()>& act) {
    TSeen seen;
    // Set before the action, because a modal dialog keeps the action from returning until it is
    // closed. The callback runs while the dialog is open, records its state and rejects it, which
    // lets the action return.
    const pagestest::TWatch watch = pagestest::OnNextModal<CMasterDeviceConfigDlg>([&](CMasterDeviceConfigDlg* d) {
      seen = {true, d->m_nCurDevice, d->m_curAddress, d->CurIdBox()->currentText(), d->parentWidget()};
      d->reject();
    });
    act();
    // Leaves time for a dialog that opens late while the watch is still on. The watch is then
    // switched off, so a case that opens nothing cannot catch the dialog of the next one.
    uitest::Pump(100);
    *watch = false;
    return seen;
  };
  // A double click as the window system delivers it: press, release, then
  // the second press as a double click, and its release.
  auto doubleClick = [&](QPoint at) {
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
  };

  struct TCase {
    const char* what;
    std::function<void()> act;
    bool opens;
    int device;
    const char* address;
  };
  // The double clicks land in different columns, 3 and 0, as any cell of a row has to open its
  // device. The third one hits the viewport 30 pixels below the last row, where there is no item.
  // The button then opens device 2, whose row was the last one double-clicked.
  const TCase cases[] = {
      {"second row", [&] { doubleClick(list->visualItemRect(list->item(1, 3)).center()); }, true, 5, "127.0.0.5"},
      {"first row", [&] { doubleClick(list->visualItemRect(list->item(0, 0)).center()); }, true, 2, "127.0.0.2"},
      {"below the last row",
       [&] { doubleClick(QPoint(20, list->visualItemRect(list->item(1, 0)).bottom() + 30)); }, false, -1, ""},
      {"Set Device Adrress", [&] { QTest::mouseClick(m_page->Button(Page::IDC_SET_DEVICE_ADDRESS), Qt::LeftButton); },
       true, 2, "127.0.0.2"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TSeen seen = open(c.act);
    ASSERT_EQ(seen.opened, c.opens);
    // Nothing was recorded when no dialog opened, so there is nothing further to compare.
    if (!c.opens) continue;
    EXPECT_EQ(seen.device, c.device);
    EXPECT_EQ(seen.address, c.address);
    EXPECT_EQ(seen.curIdText, QString::number(c.device));  // the dialog ran its set-up
    EXPECT_EQ(seen.parent, m_page.get());
  }

  // With no rows the button opens the dialog for device 0 with no address.
  for (int id : {2, 5}) DspFlags_Clear(g_masterDevices[id].aDspImage[g_curDspIdx], DSPF_ACTIVE);
  m_page->OnTimer(Page::kTimerId);
  ASSERT_EQ(list->rowCount(), 0);
  const TSeen empty = open([&] { m_page->Button(Page::IDC_SET_DEVICE_ADDRESS)->click(); });
  ASSERT_TRUE(empty.opened);
  EXPECT_EQ(empty.device, 0);
  EXPECT_EQ(empty.address, "");
}

TEST_F(NetworkPageTest, MainWindowTabsRunTheTimerOfTheSelectedPageOnly) {
  // Needed for the daemon environment. The page it creates plays no part here, as the test looks
  // only at the two pages owned by the main window.
  Start(/*simulation=*/true);
  CTaviBoxEcatDaemonDlg dlg;
  dlg.OnInitDialog();
  SlaveInfoDlg* slaves = dlg.SlaveInfoPage();
  Page* network = dlg.NetworkConfigPage();
  ASSERT_NE(slaves, nullptr);
  ASSERT_NE(network, nullptr);
  EXPECT_EQ(dlg.Tabs()->widget(CTaviBoxEcatDaemonDlg::TAB_SLAVES), slaves);
  EXPECT_EQ(dlg.Tabs()->widget(CTaviBoxEcatDaemonDlg::TAB_NETWORK), network);
  // The hidden window's selected page counts as shown from start-up on.
  EXPECT_FALSE(dlg.isVisible());
  struct TStep {
    int tab;
    bool slaveTimer;
    bool networkTimer;
  };
  // The step with -1 selects no tab and checks the state right after set-up, where the slave
  // page's timer runs. The later steps go to the network page, back and there again, so a timer
  // that fails to stop or to start a second time is found.
  const TStep steps[] = {{-1, true, false},
                         {CTaviBoxEcatDaemonDlg::TAB_NETWORK, false, true},
                         {CTaviBoxEcatDaemonDlg::TAB_SLAVES, true, false},
                         {CTaviBoxEcatDaemonDlg::TAB_NETWORK, false, true}};
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.tab);
    if (s.tab >= 0) dlg.Tabs()->setCurrentIndex(s.tab);
    EXPECT_EQ(slaves->IsTimerActive(), s.slaveTimer);
    EXPECT_EQ(network->IsTimerActive(), s.networkTimer);
  }
  // The page shows the settings the daemon loaded.
  EXPECT_EQ(network->Edit(Page::IDC_LIBRARY_PORT)->text(), QString::number(Ports().libraryPort));
}

}  // namespace
