// The 1 s status tick: the server start in each run mode, the device tree, the
// 14 status rows, the AL-state lines, the log-list trim and the clock.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QListWidget>
#include <QTableWidget>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "daemon/TaviBoxEcatDaemon.h"
#include "platform/adapters.h"
#include "record/MasterDevice.h"
#include "support/debug_capture.h"
#include "ui/LogListBox.h"
#include "ui/TaviBoxEcatDaemonDlg.h"
#include "ui/UiBitmapButton.h"
#include "ui_support.h"

namespace {

using Dlg = CTaviBoxEcatDaemonDlg;

// Copies bytes because the record images are plain byte arrays, where a field's offset need not
// suit a direct integer write.
void PutU32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
void PutU16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }

// Looks up g_curDspIdx on each call, so a test writes to the image that is current at that moment.
TDspImage& Image(int dev) { return g_masterDevices[dev].aDspImage[g_curDspIdx]; }

// Besides filling the record, this changes the number of active devices, which makes the next tick
// rebuild the status rows and the tree.
void MakeActive(int dev, int slaveCount) {
  g_masterDevices[dev].DevId = dev;
  DspFlags_Set(Image(dev), DSPF_ACTIVE);
  Image(dev).SlaveCount = static_cast<std::uint16_t>(slaveCount);
}

void SetSlave(int dev, int k, std::uint32_t station, std::uint32_t al, std::uint32_t name = 0) {
  TSlaveStatusEntry& s = Image(dev).aSlaves[k];
  // Station and AL state share one word. The whole word is replaced, so any other bits in it
  // become zero.
  s.nStatus = (station << SLVS_STATION_SHIFT) | (al << SLVS_AL_SHIFT);
  s.nNameWord = name;
}

std::vector<std::string> LogLines(const Dlg& dlg) {
  std::vector<std::string> lines;
  for (int i = 0; i < dlg.LogList()->count(); ++i) lines.push_back(dlg.LogList()->item(i)->text().toStdString());
  return lines;
}

// The part of a log-list line after its "[date time] " stamp.
std::string Body(const std::string& line) {
  // The first "] " closes the stamp, so later brackets survive: "[date time] [DevId : 7] ..."
  // gives "[DevId : 7] ...". A line without a stamp comes back whole.
  const std::size_t end = line.find("] ");
  return end == std::string::npos ? line : line.substr(end + 2);
}

// Holds the daemon environment and the dialog under test. Each test calls Start itself, because
// the run mode and the daemon address differ between tests, and then drives the dialog by calling
// OnTimer or by letting the real timer run.
class StatusTimerTest : public ::testing::Test {
 protected:
  void Start(bool simulation, const std::string& daemonIp = "127.0.0.1") {
    uitest::EnsureQtApp();
    m_daemon = std::make_unique<uitest::CDaemonEnv>(simulation, daemonIp);
    // Built after the Qt application and the daemon environment, both of which it relies on. It is
    // initialised here but not shown; a test that needs a visible window calls show itself.
    m_dlg = std::make_unique<Dlg>();
    m_dlg->OnInitDialog();
  }
  void TearDown() override {
    // The dialog goes before the environment it was built on. Both pointers may still be null when
    // a test was skipped before Start, and resetting them is then harmless.
    m_dlg.reset();
    m_daemon.reset();
  }
  std::unique_ptr<uitest::CDaemonEnv> m_daemon;
  uitest::CScriptedPrompt m_prompt;
  std::unique_ptr<Dlg> m_dlg;
};

TEST_F(StatusTimerTest, SimulationStartsTheLibraryServerWithoutAnyLogin) {
  Start(/*simulation=*/true);
  const int port = m_daemon->Ports().libraryPort;
  // The port must be closed beforehand, or the successful connection further down would prove
  // nothing about the tick.
  EXPECT_FALSE(uitest::CanConnect("127.0.0.1", port, 200));
  const auto start = std::chrono::steady_clock::now();
  // The real 1 s timer of the hidden window does it: no tick is called here.
  ASSERT_TRUE(uitest::WaitFor([&] { return m_dlg->ServersStarted(); }, 15000));
  EXPECT_TRUE(uitest::CanConnect("127.0.0.1", port, 2000));
  // Taken after the connection succeeded, so the recorded time covers the wait for the timer, the
  // start and the first connect.
  const auto took = std::chrono::steady_clock::now() - start;
  RecordProperty("server_start_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_FALSE(m_dlg->isVisible());
  // Only the library server starts in SIMULATION.
  EXPECT_FALSE(uitest::CanConnect("127.0.0.1", m_daemon->Ports().masterPort, 200));
}

// ServersStarted tells that a start once succeeded, not that the server is still running. Stopping
// the server by hand must therefore not lead a later tick to start it again.
TEST_F(StatusTimerTest, StartLatchStaysSetAfterTheServerIsStopped) {
  Start(/*simulation=*/true);
  m_dlg->OnTimer(Dlg::kStatusTimerId);
  ASSERT_TRUE(m_dlg->ServersStarted());
  theApp.m_servers.StopLibraryServer();
  // Two more ticks give a wrongly cleared latch the chance to show up as a restarted server.
  for (int i = 0; i < 2; ++i) m_dlg->OnTimer(Dlg::kStatusTimerId);
  EXPECT_TRUE(m_dlg->ServersStarted());
  EXPECT_FALSE(uitest::CanConnect("127.0.0.1", m_daemon->Ports().libraryPort, 300));
}

TEST_F(StatusTimerTest, FailedSimulationStartIsRetriedEachTick) {
  Start(/*simulation=*/true);
  // Someone else holds the library port: the start fails silently.
  const int port = m_daemon->Ports().libraryPort;
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Asserted, not just expected: without the blocker in place the start would succeed and the rest
  // of the test would mean nothing.
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  // Capture begins before the first tick, since only the first of the three failures writes the
  // message.
  tavitest::DebugCapture debug;
  for (int i = 0; i < 3; ++i) {
    m_dlg->OnTimer(Dlg::kStatusTimerId);
    EXPECT_FALSE(m_dlg->ServersStarted());
  }
  // The first failure says so once on standard error (the debug output);
  // the retries are silent.
  const auto said = debug.Lines("the library server cannot listen on 127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].back(), '\n');
  // The first newline is also the last character, so the message has no inner line break.
  EXPECT_EQ(said[0].find('\n'), said[0].size() - 1);  // one line
  // Frees the port, so the very next tick must succeed without any reset of the dialog.
  close(blocker);
  m_dlg->OnTimer(Dlg::kStatusTimerId);
  EXPECT_TRUE(m_dlg->ServersStarted());
  EXPECT_TRUE(uitest::CanConnect("127.0.0.1", port, 2000));
}

TEST_F(StatusTimerTest, RuntimeWithoutAMatchingAdapterStartsNothingAndLogsNothing) {
  // DAEMON_IP is the loopback address, which the adapter list never holds.
  Start(/*simulation=*/false);
  // Repeated ticks show that entries left over from one pass do not pile up in the next.
  for (int i = 0; i < 3; ++i) {
    m_dlg->OnTimer(Dlg::kStatusTimerId);
    EXPECT_FALSE(m_dlg->ServersStarted());
    // Every entry was walked past and removed; the lists never grow.
    EXPECT_TRUE(m_dlg->AdapterAddresses().empty());
    EXPECT_TRUE(m_dlg->AdapterMacs().empty());
    EXPECT_EQ(m_dlg->LogList()->count(), 0);
  }
  EXPECT_FALSE(uitest::CanConnect("127.0.0.1", m_daemon->Ports().libraryPort, 200));
}

TEST_F(StatusTimerTest, RuntimeStartsAllServersOnTheAdapterThatCarriesDaemonIp) {
  // A private network gives the test an adapter with a known address. A non-empty result is the
  // reason this could not be set up, and the test is then skipped instead of failed.
  const std::string why = uitest::EnterNetworkNamespace("192.0.2.1");
  if (!why.empty()) GTEST_SKIP() << why;
  Start(/*simulation=*/false, "192.0.2.1");
  const std::vector<std::string> adapters = plat::ListAdapterAddresses();
  // A precondition for the rest: with exactly one adapter, the log line must name it as number 01
  // and both lists must hold one entry.
  ASSERT_EQ(adapters, std::vector<std::string>{"192.0.2.1"});
  m_dlg->OnTimer(Dlg::kStatusTimerId);
  ASSERT_TRUE(m_dlg->ServersStarted());
  EXPECT_TRUE(uitest::CanConnect("192.0.2.1", m_daemon->Ports().libraryPort, 2000));
  EXPECT_TRUE(uitest::CanConnect("192.0.2.1", m_daemon->Ports().masterPort, 2000));
  ASSERT_EQ(m_dlg->AdapterAddresses().size(), 1u);
  EXPECT_EQ(m_dlg->AdapterMacs().size(), 1u);
  // Six pairs of hex digits and five colons: 12 + 5 = 17.
  EXPECT_EQ(m_dlg->AdapterMacs()[0].size(), 17u);  // "%02X:%02X:..."
  bool found = false;
  for (const std::string& line : LogLines(*m_dlg)) {
    // The doubled "is" belongs to the text as the dialog writes it, so the comparison must keep it
    // letter for letter.
    if (Body(line) == "Network Adapter 01(192.0.2.1) is  is waiting for Standalone EtherCAT Master.") {
      found = true;
    }
  }
  EXPECT_TRUE(found);
  // Started once: later ticks do not list the adapters again.
  const std::size_t lines = LogLines(*m_dlg).size();
  m_dlg->OnTimer(Dlg::kStatusTimerId);
  // An unchanged line count shows that the second tick neither listed the adapter nor reported a
  // start again.
  EXPECT_EQ(LogLines(*m_dlg).size(), lines);
}

// Unlike in simulation, every failed tick adds a log line here, while the adapter lists must stay
// at one entry instead of gaining one per retry.
TEST_F(StatusTimerTest, RuntimeStartFailureIsLoggedAndRetriedWithoutGrowingTheLists) {
  const std::string why = uitest::EnterNetworkNamespace("192.0.2.1");
  if (!why.empty()) GTEST_SKIP() << why;
  Start(/*simulation=*/false, "192.0.2.1");
  // Another program holds the library port on that address.
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(m_daemon->Ports().libraryPort));
  inet_pton(AF_INET, "192.0.2.1", &addr.sin_addr);
  // Only the library port is taken. The master port stays free, so a master server left running
  // after the failure would be noticed below.
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  for (int tick = 1; tick <= 4; ++tick) {
    SCOPED_TRACE(tick);
    m_dlg->OnTimer(Dlg::kStatusTimerId);
    EXPECT_FALSE(m_dlg->ServersStarted());
    EXPECT_EQ(m_dlg->AdapterAddresses().size(), 1u);
    EXPECT_EQ(m_dlg->AdapterMacs().size(), 1u);
    int notStarted = 0;
    for (const std::string& line : LogLines(*m_dlg)) {
      if (Body(line) == "Network Adapter 01(192.0.2.1) is not started.") ++notStarted;
    }
    // The log is not cleared between ticks, so the count adds up: after the third tick there are
    // three such lines.
    EXPECT_EQ(notStarted, tick);
  }
  // The master server was stopped with the rest: nothing half-started stays.
  EXPECT_FALSE(uitest::CanConnect("192.0.2.1", m_daemon->Ports().masterPort, 300));
  close(blocker);
  // The fifth tick finds the port free, which shows that four failures leave nothing behind that
  // blocks a start.
  m_dlg->OnTimer(Dlg::kStatusTimerId);
  EXPECT_TRUE(m_dlg->ServersStarted());
  EXPECT_TRUE(uitest::CanConnect("192.0.2.1", m_daemon->Ports().libraryPort, 2000));
}

TEST_F(StatusTimerTest, StatusRowsShowThePreparedDeviceRecord) {
  Start(/*simulation=*/true);
  TMasterDevice& d = g_masterDevices[0];
  d.anHeartbeatUs[g_curDspIdx] = 111;
  PutU32(d.StatusImage.aData + 4, 222);
  // Each value is different, so a row that reads the wrong offset shows a wrong number. Offsets
  // and rows do not run in step: 20 feeds the Ctrl row (777) and 16 the IO row (888) after it.
  const struct {
    int offset;
    std::uint32_t value;
  } stats32[] = {{0, 333}, {4, 444}, {8, 555}, {12, 666}, {16, 888}, {20, 777}, {28, 1234}};
  for (const auto& s : stats32) PutU32(d.StatsImage.aData + s.offset, s.value);
  // These two counters are 16 bits wide and share the four bytes between offsets 20 and 28 that
  // the table leaves out, so PutU32 would overwrite its neighbour.
  PutU16(d.StatsImage.aData + 24, 55);
  PutU16(d.StatsImage.aData + 26, 99);
  d.nDisconnectCount = 3;
  theApp.m_nCtrlProcUs = 12;
  theApp.m_nIoProcUs = 34;
  MakeActive(0, 0);
  Image(0).InUnitCount = 2;
  // Input addresses start at 10000, so this unit ends at 100 + 28 = 128, the expected size. It
  // sits in slot 1, hence the count of 2.
  Image(0).aInUnits[1] = TPdoUnit{0, {}, 10000 + 100, 28};
  Image(0).OutUnitCount = 1;
  // Output addresses have no such base: 0 + 64 = 64.
  Image(0).aOutUnits[0] = TPdoUnit{0, {}, 0, 64};

  // The lengths are worked out after the rows are written, so the second tick
  // shows them.
  m_dlg->OnTimer(Dlg::kStatusTimerId);
  // Proves the one-tick delay: row 8 still shows the length from before this tick.
  EXPECT_EQ(m_dlg->StatusList()->item(8, 2)->text().toStdString(), "0 Bytes");
  m_dlg->OnTimer(Dlg::kStatusTimerId);
  const char* const expected[Dlg::kStatusRowCount][2] = {
      {"Heartbeat Process Time", "111 usec"},
      {"Core0 Cycle Process Time", "222 usec"},
      {"Core1 Cycle Process Time", "333 usec"},
      {"MainTaskProcessTime", "444 usec"},
      {"Task_IPC_MastCmdAns", "555 usec"},
      {"Task_M2ASyncCmdRcv", "666 usec"},
      {"Ctrl Msg Process Time D/M", "12 / 777 usec"},
      {"IO Msg Process Time D/M", "34 / 888 usec"},
      {"Cfg. InPDO Size", "128 Bytes"},
      {"Cfg. OutPDO Size", "64 Bytes"},
      {"Ctrl Msg Reset Count", "99"},
      {"DC ISR Interval", "1234"},
      {"Master Disconnection Count", "3"},
      {"W5100 Reset Count", "55"},
  };
  // The active-device count changed, so the tick rebuilt the rows itself.
  ASSERT_EQ(m_dlg->StatusList()->rowCount(), Dlg::kStatusRowCount);
  for (int row = 0; row < Dlg::kStatusRowCount; ++row) {
    SCOPED_TRACE(row);
    // Column 0 holds the row number, column 1 the label and column 2 the value.
    EXPECT_EQ(m_dlg->StatusList()->item(row, 0)->text().toStdString(), std::to_string(row));
    EXPECT_EQ(m_dlg->StatusList()->item(row, 1)->text().toStdString(), expected[row][0]);
    EXPECT_EQ(m_dlg->StatusList()->item(row, 2)->text().toStdString(), expected[row][1]);
  }
  // The lengths went into the record too.
  EXPECT_EQ(d.anInLength[g_curDspIdx].load(), 128u);
  EXPECT_EQ(d.anOutLength[g_curDspIdx].load(), 64u);
  // The clock shows the local time.
  EXPECT_NE(m_dlg->ClockButton()->text(), "2017.01.03 00:00:00");
  // The pattern "YYYY.MM.DD hh:mm:ss" is 19 characters long.
  EXPECT_EQ(m_dlg->ClockButton()->text().size(), 19);
}

// Covers both kinds of count, PDO units (16 entries) and slaves (1000 entries). The slots just
// inside each limit hold telling values, so reading too few entries shows as well as reading too
// many.
TEST_F(StatusTimerTest, CountsFromTheRecordAreClampedToTheirTables) {
  Start(/*simulation=*/true);
  struct TCase {
    const char* name;
    std::uint8_t inUnits;
    std::uint8_t outUnits;
    std::uint32_t expectedIn;
    std::uint32_t expectedOut;
  };
  // Unit 15 is the last of each table; what lies past it must never be read.
  Image(7).aInUnits[15] = TPdoUnit{0, {}, 10000 + 40, 8};
  Image(7).aOutUnits[15] = TPdoUnit{0, {}, 500, 12};
  Image(7).aInUnits[0] = TPdoUnit{0, {}, 10000, 16};
  Image(7).aOutUnits[0] = TPdoUnit{0, {}, 0, 20};
  std::memset(Image(7).aSlaves, 0xFF, sizeof Image(7).aSlaves);  // what an overrun would read
  const TCase cases[] = {
      {"no units", 0, 0, 0, 0},
      {"one unit", 1, 1, 16, 20},
      {"all sixteen", 16, 16, 48, 512},
      {"too many", 200, 255, 48, 512},
  };
  // A slave count of 0 keeps the AL-state check away from the entries just filled with 0xFF.
  MakeActive(7, 0);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Image(7).InUnitCount = c.inUnits;
    Image(7).OutUnitCount = c.outUnits;
    m_dlg->OnTimer(Dlg::kStatusTimerId);
    EXPECT_EQ(g_masterDevices[7].anInLength[g_curDspIdx].load(), c.expectedIn);
    EXPECT_EQ(g_masterDevices[7].anOutLength[g_curDspIdx].load(), c.expectedOut);
  }

  // A slave count past the 1000 entries: only the entries that exist are
  // looked at (what follows them is filled with non-zero states here).
  std::memset(Image(7).aSlaves, 0, sizeof Image(7).aSlaves);
  std::memset(Image(7).aAuxTable0, 0xFF, sizeof Image(7).aAuxTable0);
  // The last two valid entries. All before them are zero and log nothing, so exactly two lines are
  // due although SlaveCount says 5000.
  SetSlave(7, 998, 0x1001, 0x02);
  SetSlave(7, 999, 0x1002, 0x08);
  Image(7).SlaveCount = 5000;
  m_dlg->LogList()->clear();
  m_dlg->OnTimer(Dlg::kStatusTimerId);
  const std::vector<std::string> lines = LogLines(*m_dlg);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Body(lines[0]), "[DevId : 7] [Slave Addr. : 0x1001] [Normal(AlState : 2)]");
  EXPECT_EQ(Body(lines[1]), "[DevId : 7] [Slave Addr. : 0x1002] [Normal(AlState : 8)]");
}

// Each step is compared with the state the step before it left in the dialog, so the order of the
// table matters and a step cannot be moved or run alone.
TEST_F(StatusTimerTest, AlStateChangesAreLoggedOnceAndUnchangedStatesNotAtAll) {
  Start(/*simulation=*/true);
  MakeActive(2, 2);
  struct TStep {
    const char* name;
    std::uint32_t al0;
    std::uint32_t al1;
    std::vector<std::string> expected;
  };
  // Bit 0x10 marks an error: 0x18 is state 8 with that bit set. It is logged as Error, and the
  // state is printed in hex with the bit included.
  const TStep steps[] = {
      {"first sight of non-zero states", 0x08, 0x04,
       {"[DevId : 2] [Slave Addr. : 0x1001] [Normal(AlState : 8)]",
        "[DevId : 2] [Slave Addr. : 0x1002] [Normal(AlState : 4)]"}},
      {"unchanged", 0x08, 0x04, {}},
      {"error indication", 0x18, 0x04, {"[DevId : 2] [Slave Addr. : 0x1001] [Error(AlState : 18)]"}},
      {"still in error", 0x18, 0x04, {}},
      {"back to normal", 0x08, 0x04, {"[DevId : 2] [Slave Addr. : 0x1001] [Normal(AlState : 8)]"}},
      {"fell to zero", 0x08, 0x00, {"[DevId : 2] [Slave Addr. : 0x1002] [Normal(AlState : 0)]"}},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.name);
    SetSlave(2, 0, 0x1001, s.al0);
    SetSlave(2, 1, 0x1002, s.al1);
    // Leaves only this tick's lines in the list; the remembered AL states are not affected, as the
    // "unchanged" step shows.
    m_dlg->LogList()->clear();
    m_dlg->OnTimer(Dlg::kStatusTimerId);
    std::vector<std::string> bodies;
    for (const std::string& line : LogLines(*m_dlg)) {
      EXPECT_EQ(line.rfind("[", 0), 0u);
      // The bracket is at index 0 and the year at 1 to 4, so the first dash falls on index 5.
      EXPECT_EQ(line[5], '-');  // "[YYYY-MM-DD hh:mm:ss:mmm] "
      bodies.push_back(Body(line));
    }
    EXPECT_EQ(bodies, s.expected);
  }
  // An inactive device is not looked at.
  DspFlags_Clear(Image(2), DSPF_ACTIVE);
  // Differs from the last state seen, 0x08, so an active device would log it. The silence below
  // therefore comes from the cleared flag.
  SetSlave(2, 0, 0x1001, 0x02);
  m_dlg->LogList()->clear();
  m_dlg->OnTimer(Dlg::kStatusTimerId);
  EXPECT_EQ(m_dlg->LogList()->count(), 0);
}

TEST_F(StatusTimerTest, LogListIsEmptiedWhenATickFindsAThousandLines) {
  Start(/*simulation=*/true);
  m_dlg->AutoScrollBox()->setChecked(true);
  struct TCase {
    int lines;
    int left;
  };
  // 999 and 1000 lie on either side of the limit. At the limit the whole list goes, not just its
  // oldest lines.
  const TCase cases[] = {{999, 999}, {1000, 0}, {1500, 0}, {1, 1}, {40, 40}};
  // The row lookup by position below needs a list that is laid out on screen.
  m_dlg->show();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.lines);
    m_dlg->LogList()->clear();
    for (int i = 0; i < c.lines; ++i) m_dlg->LogList()->addItem(QString::number(i));
    m_dlg->OnTimer(Dlg::kStatusTimerId);
    EXPECT_EQ(m_dlg->LogList()->count(), c.left);
    // Auto Scroll made the last line the top line (before the trim).
    if (c.left > 0) {
      // With 40 lines the top index is 39, so the list must be able to scroll until only its last
      // line is left at the top.
      EXPECT_EQ(m_dlg->LogListBox()->TopIndex(), c.left - 1);
      // Asks the view itself which row lies at its upper edge, as a check on what TopIndex
      // reports.
      EXPECT_EQ(m_dlg->LogList()->indexAt(QPoint(5, 2)).row(), c.left - 1);
    }
  }
  // Without Auto Scroll the top line stays where it is.
  m_dlg->AutoScrollBox()->setChecked(false);
  // The last case left 40 lines in the list, so index 3 exists and is far from the end, where Auto
  // Scroll would put it.
  m_dlg->LogListBox()->SetTopIndex(3);
  m_dlg->OnTimer(Dlg::kStatusTimerId);
  EXPECT_EQ(m_dlg->LogListBox()->TopIndex(), 3);
}

TEST_F(StatusTimerTest, TimerIdsOtherThanZeroOnlyFollowTheTree) {
  Start(/*simulation=*/true);
  m_dlg->LogList()->clear();
  // More than the 1000 lines at which a status tick would empty the list. The list, the servers
  // and the clock each show that this work was skipped.
  for (int i = 0; i < 1200; ++i) m_dlg->LogList()->addItem("x");
  m_dlg->OnTimer(5);
  EXPECT_EQ(m_dlg->LogList()->count(), 1200);
  EXPECT_FALSE(m_dlg->ServersStarted());
  EXPECT_EQ(m_dlg->ClockButton()->text(), "2017.01.03 00:00:00");
}

TEST_F(StatusTimerTest, TreeShowsBoundDevicesWithTheirSlavesAndFollowsTheSelection) {
  Start(/*simulation=*/true);
  CDaemonServers& servers = theApp.m_servers;
  // The tick starts only the library server in simulation, so the test starts the master server
  // itself.
  ASSERT_TRUE(servers.StartMasterServer());
  // Must be read before the client connects: the accept moves the listener on, and the old index
  // then refers to the new connection.
  const int listener = servers.MasterListenerIndex();
  uitest::CTcpClient device("127.0.0.1", m_daemon->Ports().masterPort);
  ASSERT_TRUE(device.IsConnected());
  ASSERT_TRUE(uitest::WaitFor([&] { return servers.MasterListenerIndex() != listener; }, 10000));
  ASSERT_TRUE(servers.SetMasterSocketDevId(listener, 3));
  MakeActive(3, 3);
  SetSlave(3, 0, 0x1001, 0x08, 0xAB);
  SetSlave(3, 1, 0x1002, 0x08, 0xCD);
  // The name word is shown in lower-case hex without padding and is followed by the station:
  // 0x12EF and 0x1003 give "0x12ef(0x1003)".
  SetSlave(3, 2, 0x1003, 0x08, 0x12EF);

  m_dlg->OnTimer(Dlg::kStatusTimerId);  // the active count changed: rebuilt
  QTreeWidget* tree = m_dlg->DeviceTree();
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  QTreeWidgetItem* root = tree->topLevelItem(0);
  EXPECT_EQ(root->text(0), "03:TM620[127.0.0.1] ");
  EXPECT_TRUE(root->isExpanded());
  EXPECT_FALSE(root->isDisabled());
  const TTreeItemData* rootData = Dlg::ItemData(root);
  ASSERT_NE(rootData, nullptr);
  EXPECT_EQ(rootData->textColor, 0x47C767u);
  EXPECT_EQ(rootData->isBold, 1);
  EXPECT_EQ(rootData->isEditable, 0);
  ASSERT_EQ(root->childCount(), 3);
  const char* const children[] = {"0xab(0x1001)", "0xcd(0x1002)", "0x12ef(0x1003)"};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(root->child(k)->text(0), children[k]);
    const TTreeItemData* data = Dlg::ItemData(root->child(k));
    ASSERT_NE(data, nullptr);
    // Slave numbers count from 1 while the record's entries count from 0.
    EXPECT_EQ(data->nUserValue, k + 1);
    EXPECT_EQ(data->textColor, 0xFF0080u);
  }
  ASSERT_NE(m_dlg->LastSlaveItem(), nullptr);
  EXPECT_EQ(m_dlg->LastSlaveItem()->nSlaveNo, 3);
  // Points at the data of the last child, index 2, which is slave number 3.
  EXPECT_EQ(m_dlg->LastSlaveItem()->pItemData, Dlg::ItemData(root->child(2)));

  // Selecting a slave child leaves the selected device alone; the root selects 3.
  EXPECT_EQ(m_dlg->SelectedDevice(), 0);
  // Device 0 is selected from the start, so an unchanged 0 after this tick shows that the child
  // was ignored.
  tree->setCurrentItem(root->child(1));
  m_dlg->OnTimer(Dlg::kStatusTimerId);
  EXPECT_EQ(m_dlg->SelectedDevice(), 0);
  // Also needed for the last part, where only the slave count of the selected device is watched
  // for a change.
  tree->setCurrentItem(root);
  m_dlg->OnTimer(Dlg::kStatusTimerId);
  EXPECT_EQ(m_dlg->SelectedDevice(), 3);

  // A change of the selected device's slave count rebuilds the tree.
  Image(3).SlaveCount = 2;
  // The number of active devices is still one, so the changed slave count alone has to cause this
  // rebuild.
  m_dlg->OnTimer(Dlg::kStatusTimerId);
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  // The item is fetched anew because the rebuild replaces the items, and root must not be used
  // after it.
  EXPECT_EQ(tree->topLevelItem(0)->childCount(), 2);
}

}  // namespace
