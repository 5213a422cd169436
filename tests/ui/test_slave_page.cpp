// The slave information page over prepared device records: the rows a
// rebuild makes, the AL state, error counter and process-data bytes its
// 500 ms timer writes, the red rows of slaves in error, and its place in the
// main window.

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QTableWidget>
#include <QTreeWidget>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common/LibCfg.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "pages_support.h"
#include "record/MasterDevice.h"
#include "ui/ColorListCtrl.h"
#include "ui/SlaveInfoDlg.h"
#include "ui/TaviBoxEcatDaemonDlg.h"
#include "ui_support.h"

namespace {

using Page = SlaveInfoDlg;

// Looks up the current buffer index on each call, so a test writes into the same image the page
// reads. A reference kept from it stays on the old buffer if g_curDspIdx moves.
TDspImage& Image(int dev) { return g_masterDevices[dev].aDspImage[g_curDspIdx]; }

// Marks the device active and sets its slave count only. The slave entries are left as they are,
// so a test fills them with SetStatus before it expects anything in the rows.
void MakeActive(int dev, int slaveCount) {
  g_masterDevices[dev].DevId = dev;
  DspFlags_Set(Image(dev), DSPF_ACTIVE);
  Image(dev).SlaveCount = static_cast<std::uint16_t>(slaveCount);
}

// Word 0: station address, AL state and slave kind (non-zero: an axis slave).
void SetStatus(int dev, int k, std::uint32_t station, std::uint32_t al, std::uint32_t kind = 0) {
  // Writes the whole word, so a call without a kind also resets the kind to 0. The values are not
  // masked and must fit their own fields.
  Image(dev).aSlaves[k].nStatus = (station << SLVS_STATION_SHIFT) | (al << SLVS_AL_SHIFT) | kind;
}

// Replaces just the AL bits and keeps station and kind, so that a test can step a slave through
// states without changing the address its row shows.
void SetAl(int dev, int k, std::uint32_t al) {
  TSlaveStatusEntry& s = Image(dev).aSlaves[k];
  s.nStatus = (s.nStatus & ~SLVS_AL_MASK) | (al << SLVS_AL_SHIFT);
}

// DIR_BAD is a direction that is neither input nor output; with the valid bit set it shows that
// the page checks the direction too.
enum EDir : std::uint32_t { DIR_IN = 1, DIR_OUT = 2, DIR_BAD = 3 };

// Packs one unit word. The offset goes in as given, so a caller who wants input byte 40 passes
// 10000 + 40 = 10040 itself.
std::uint32_t UnitWord(std::uint32_t offset, std::uint32_t size, std::uint32_t dir, bool valid = true) {
  return offset | (size << SLVU_SIZE_SHIFT) | (dir << SLVU_DIR_SHIFT) | (valid ? SLVU_VALID : 0);
}

// Gives the two images different bytes at every offset: i * 3 + 1 and i * 5 + 2 differ by 2 * i +
// 1, which is odd and so never 0 modulo 256. Output byte 8 is 25 (0x19), input byte 100 is 502
// modulo 256 = 246 (0xf6). Reading the wrong image therefore always shows.
void FillImages(int dev) {
  for (int i = 0; i < PDO_IMAGE_SIZE; ++i) {
    g_masterDevices[dev].aOutImage[g_curDspIdx][i] = static_cast<std::uint8_t>(i * 3 + 1);
    g_masterDevices[dev].aInImage[g_curDspIdx][i] = static_cast<std::uint8_t>(i * 5 + 2);
  }
}

// The "%02x " text of image bytes [offset, offset + n).
QString Bytes(const std::uint8_t* image, int offset, int n) {
  QString text;
  // The space after the last byte stays, as the cells are compared with it.
  for (int i = 0; i < n; ++i) text += QString::asprintf("%02x ", image[offset + i]);
  return text;
}

QString Cell(const Page& page, int row, int col) {
  const QTableWidgetItem* item = page.SlaveList()->item(row, col);
  return item != nullptr ? item->text() : QStringLiteral("<none>");
}

class SlavePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureQtApp();
    LibCfg_ResetPathCache();
    m_daemon = std::make_unique<uitest::CDaemonEnv>(/*simulation=*/false);
    // The previous AL states outlive a page and are shared by all pages, so without this a row's
    // colour would depend on the test that ran before.
    Page::ResetPrevAlStates();
  }
  void TearDown() override {
    // The page goes first, while the daemon environment it was opened in still stands.
    m_page.reset();
    m_devices.clear();
    m_daemon.reset();
    LibCfg_ResetPathCache();
  }

  // The device number is set before OnInitDialog because that call already builds the rows. A
  // second call destroys the earlier page, and references to it with it.
  Page& OpenPage(int dev) {
    m_page = std::make_unique<Page>();
    m_page->m_nDevice = dev;
    m_page->OnInitDialog();
    return *m_page;
  }

  std::unique_ptr<uitest::CDaemonEnv> m_daemon;
  std::unique_ptr<Page> m_page;
  std::vector<std::unique_ptr<pagestest::CFakeMaster>> m_devices;
};

TEST_F(SlavePageTest, RebuildMakesOneRowPerSlaveOfAnActiveDevice) {
  MakeActive(3, 3);
  SetStatus(3, 0, 0x1001, 0x08);
  SetStatus(3, 1, 0x1002, 0x04);
  SetStatus(3, 2, 0xABCD, 0x02);
  // The name words cover one, four and eight hex digits; they appear in lower case without leading
  // zeros.
  Image(3).aSlaves[0].nNameWord = 0x2;
  Image(3).aSlaves[1].nNameWord = 0x4411;
  Image(3).aSlaves[2].nNameWord = 0xDEADBEEF;
  Page& page = OpenPage(3);
  QTableWidget* list = page.SlaveList();

  struct TColumn {
    const char* heading;
    int width;
  };
  const TColumn columns[] = {{"ID", 40},        {"NAME", 100},   {"Phy. Addr", 60}, {"AlStatus", 60},
                             {"RX Error", 150}, {"OutPDO", 150}, {"InPDO", 150}};
  ASSERT_EQ(list->columnCount(), 7);
  for (int col = 0; col < 7; ++col) {
    EXPECT_EQ(list->horizontalHeaderItem(col)->text(), columns[col].heading);
    EXPECT_EQ(list->columnWidth(col), columns[col].width);
  }
  EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_TRUE(list->showGrid());

  // The ID is the row number plus one. The last four columns stay empty here because only a timer
  // tick writes them.
  const QStringList rows[] = {{"1", "0x2", "0x1001", "", "", "", ""},
                              {"2", "0x4411", "0x1002", "", "", "", ""},
                              {"3", "0xdeadbeef", "0xabcd", "", "", "", ""}};
  ASSERT_EQ(list->rowCount(), 3);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 7; ++c) EXPECT_EQ(Cell(page, r, c), rows[r][c]) << r << "," << c;
  }
  EXPECT_EQ(list->item(0, Page::COL_NAME)->textAlignment(), Qt::AlignLeft | Qt::AlignVCenter);
  EXPECT_EQ(list->item(0, Page::COL_ID)->textAlignment(), Qt::AlignCenter);

  // Another device that is not active: an empty list.
  page.m_nDevice = 4;
  // Assigning m_nDevice alone does not touch the list; the explicit refresh makes the change
  // visible.
  page.RefreshSlaveRows();
  EXPECT_EQ(list->rowCount(), 0);
}

TEST_F(SlavePageTest, TickShowsStateErrorsAndTheBytesWhereEachSlavesDataLie) {
  constexpr int kDev = 2;
  FillImages(kDev);
  // The axis entries point to offsets 100 and 300, far from those in the axis slaves' own input
  // words, so the bytes shown tell which of the two was used.
  Image(kDev).aAxes[2].nInStatusOffset = 100;
  Image(kDev).aAxes[5].nInStatusOffset = 300;
  struct TSlave {
    const char* what;
    std::uint32_t station;
    std::uint32_t kind;
    // Words a case leaves out are zero, so they lack the valid bit and count for nothing.
    std::uint32_t words[8];
    std::uint16_t rxErrors;
    int outOffset;  // -1: column 5 stays empty
    int outSize;
    int inOffset;   // -1: column 6 stays empty
    int inSize;
  };
  // The axis entry is the station's low byte minus one: 0x0003 gives 2, 0x1206 gives 6 - 1 = 5. It
  // supplies the input address, while the size is still the sum of the input words, 4 + 2 = 6 in
  // the first case. For plain slaves the first valid word gives the address and the sizes add up,
  // even when the second word lies elsewhere. In the last case 2040 + 16 = 2056 runs over the end,
  // while 2047 + 1 = 2048 still fits.
  const TSlave slaves[] = {
      {"axis slave at station 0x0003 reads axis entry 2", 0x0003, 1,
       {UnitWord(10000 + 40, 4, DIR_IN), UnitWord(10000 + 60, 2, DIR_IN), UnitWord(8, 2, DIR_OUT)}, 0,
       8, 2, 100, 6},
      {"drive whose station's low byte is 6 reads axis entry 5", 0x1206, 2, {UnitWord(10000 + 1, 3, DIR_IN)}, 1,
       -1, 0, 300, 3},
      {"two output words of 4 and 2 bytes: six bytes from the first", 0x1001, 0,
       {UnitWord(10, 4, DIR_OUT), UnitWord(50, 2, DIR_OUT)}, 0x12, 10, 6, -1, 0},
      {"input offsets are stored with 10000 added", 0x1002, 0,
       {UnitWord(77, 1, DIR_OUT, false), UnitWord(10000 + 20, 3, DIR_IN)}, 0xFFFF, -1, 0, 20, 3},
      {"words without the valid bit or with another direction count for nothing", 0x1003, 0,
       {UnitWord(10, 4, DIR_OUT, false), UnitWord(10000 + 5, 4, DIR_IN, false), UnitWord(30, 2, DIR_BAD)}, 0,
       -1, 0, -1, 0},
      {"an input offset without the 10000 is none", 0x1004, 0, {UnitWord(200, 2, DIR_IN)}, 0, -1, 0, -1, 0},
      {"an axis slave at station 0 has no axis entry", 0x0000, 1, {UnitWord(4, 1, DIR_OUT)}, 0, 4, 1, -1, 0},
      {"a range running past the image end is not shown", 0x1005, 0,
       {UnitWord(2040, 16, DIR_OUT), UnitWord(10000 + 2047, 1, DIR_IN)}, 0, -1, 0, 2047, 1},
  };
  const int n = static_cast<int>(std::size(slaves));
  MakeActive(kDev, n);
  for (int k = 0; k < n; ++k) {
    SetStatus(kDev, k, slaves[k].station, 0x08, slaves[k].kind);
    // Copies all eight words, the zero ones included, so nothing of an earlier entry remains.
    std::memcpy(Image(kDev).aSlaves[k].aUnitWords, slaves[k].words, sizeof slaves[k].words);
    Image(kDev).aSlaveRxErrors[k] = slaves[k].rxErrors;
  }
  Page& page = OpenPage(kDev);
  page.OnTimer(Page::kTimerId);
  page.OnTimer(Page::kTimerId);  // a second pass changes nothing

  // Taken from the same buffer index the page uses, so the addresses it returns can be compared as
  // pointers and not just by content.
  const std::uint8_t* out = g_masterDevices[kDev].aOutImage[g_curDspIdx];
  const std::uint8_t* in = g_masterDevices[kDev].aInImage[g_curDspIdx];
  for (int k = 0; k < n; ++k) {
    const TSlave& s = slaves[k];
    SCOPED_TRACE(s.what);
    EXPECT_EQ(Cell(page, k, Page::COL_AL_STATUS), "0x8");
    EXPECT_EQ(Cell(page, k, Page::COL_RX_ERROR), QStringLiteral("0x%1").arg(s.rxErrors, 0, 16));
    EXPECT_EQ(Cell(page, k, Page::COL_OUT_PDO), s.outOffset < 0 ? QString() : Bytes(out, s.outOffset, s.outSize));
    EXPECT_EQ(Cell(page, k, Page::COL_IN_PDO), s.inOffset < 0 ? QString() : Bytes(in, s.inOffset, s.inSize));
    // Starts at a value other than success, so the 0 expected below must have been written by the
    // call.
    int err = 1;
    const std::uint8_t* pOut = page.GetSlaveOutPdoAddr(k, &err);
    if (s.outOffset >= 0) {
      EXPECT_EQ(pOut, out + s.outOffset);
      EXPECT_EQ(err, 0);
      EXPECT_EQ(page.GetSlaveOutPdoSize(k), s.outSize);
    }
    // Having no input data is reported twice over: a null pointer and the code -60.
    const std::uint8_t* pIn = page.GetSlaveInPdoAddr(k, &err);
    if (s.inOffset >= 0) {
      EXPECT_EQ(pIn, in + s.inOffset);
      EXPECT_EQ(err, 0);
      EXPECT_EQ(page.GetSlaveInPdoSize(k), s.inSize);
    } else {
      EXPECT_EQ(pIn, nullptr);
      EXPECT_EQ(err, -60);
    }
  }
  // Slave 0 is the axis slave at station 3, slave 6 the one at station 0, where the low byte minus
  // one leaves no valid entry.
  EXPECT_EQ(page.GetSlaveAxisEntryIndex(0), 2);
  EXPECT_EQ(page.GetSlaveAxisEntryIndex(6), -1);
  // Bytes are shown as found at each tick.
  g_masterDevices[kDev].aOutImage[g_curDspIdx][10] = 0xA5;
  // Slave 2's output starts at byte 10, the byte just changed, so its cell must now begin with a5.
  page.OnTimer(Page::kTimerId);
  EXPECT_TRUE(Cell(page, 2, Page::COL_OUT_PDO).startsWith("a5 "));
}

// A row's colour follows changes of state, not the state itself: a change to a state with the 0x10
// bit set colours it, a change to one without clears it, and an unchanged state leaves the row as
// it is.
TEST_F(SlavePageTest, RowsOfSlavesInErrorTurnRedUntilTheStateClears) {
  constexpr int kDev = 1;
  MakeActive(kDev, 2);
  SetStatus(kDev, 0, 0x1001, 0x08);
  SetStatus(kDev, 1, 0x1002, 0x08);
  Page& page = OpenPage(kDev);
  struct TStep {
    const char* what;
    std::uint32_t al;       // AL state of slave 0 before the tick
    bool rebuildFirst;
    bool red;
  };
  // The steps build on each other: each starts from the colour and the previous state the last one
  // left, so their order matters. In the rebuild step the stored state is already 0x18, so the
  // tick sees no change and the new row stays plain.
  const TStep steps[] = {
      {"a normal state", 0x08, false, false},
      {"0x08 to 0x18 turns red", 0x18, false, true},
      {"still the same error", 0x18, false, true},
      {"another error state", 0x14, false, true},
      {"back to 0x08 clears it", 0x08, false, false},
      {"an error again", 0x18, false, true},
      {"a rebuild drops the colour; the state has not changed", 0x18, true, false},
      {"and it stays uncoloured at the next tick", 0x18, false, false},
      {"a change to another error colours it again", 0x11, false, true},
      {"0x11 to 0x01 clears it", 0x01, false, false},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.what);
    SetAl(kDev, 0, s.al);
    // The rebuild comes before the tick, so the tick must decide on the fresh, uncoloured row.
    if (s.rebuildFirst) page.RefreshSlaveRows();
    page.OnTimer(Page::kTimerId);
    EXPECT_EQ(page.HasRowColor(0), s.red);
    EXPECT_FALSE(page.HasRowColor(1));
    EXPECT_EQ(Cell(page, 0, Page::COL_AL_STATUS), QStringLiteral("0x%1").arg(s.al, 0, 16));
    // One row entry at most, whatever the sequence of error states.
    EXPECT_EQ(page.SlaveList()->RowEntries().size(), s.red ? 1u : 0u);
    for (int col = 0; col < Page::COL_COUNT; ++col) {
      // A row without a colour of its own falls back to the list's background.
      EXPECT_EQ(page.SlaveList()->CellBackground(0, col),
                s.red ? MakeColorRef(200, 0, 0) : page.SlaveList()->BkColor());
    }
  }
}

// The previous states are kept by row number alone. Switching devices thus compares the new
// device's slave with whatever was last shown at that row.
TEST_F(SlavePageTest, PreviousStatesAreSharedByAllDevices) {
  MakeActive(1, 2);
  MakeActive(6, 2);
  SetStatus(1, 0, 0x1001, 0x18);
  SetStatus(1, 1, 0x1002, 0x08);
  SetStatus(6, 0, 0x2001, 0x18);  // the same state device 1 showed at row 0
  SetStatus(6, 1, 0x2002, 0x12);
  Page& page = OpenPage(1);
  page.OnTimer(Page::kTimerId);
  EXPECT_TRUE(page.HasRowColor(0));
  EXPECT_FALSE(page.HasRowColor(1));

  page.m_nDevice = 6;
  page.RefreshSlaveRows();
  // Row 0 goes from 0x18 to 0x18 and stays plain; row 1 goes from 0x08 to 0x12 and turns red.
  page.OnTimer(Page::kTimerId);
  EXPECT_EQ(Cell(page, 0, Page::COL_PHY_ADDR), "0x2001");
  EXPECT_FALSE(page.HasRowColor(0));  // last seen 0x18 at this row: no change
  EXPECT_TRUE(page.HasRowColor(1));
  // A second page of the program shares the table too.
  Page other;
  other.m_nDevice = 1;
  other.OnInitDialog();
  // Row 0 still finds 0x18 stored, although this page has never shown it.
  other.OnTimer(Page::kTimerId);
  EXPECT_FALSE(other.HasRowColor(0));
  EXPECT_FALSE(other.HasRowColor(1));  // 0x08 after 0x12: uncoloured
}

TEST_F(SlavePageTest, AnotherDeviceWithTheSameSlaveCountRebuildsTheRows) {
  MakeActive(2, 2);
  MakeActive(3, 2);
  SetStatus(2, 0, 0x1001, 0x08);
  SetStatus(2, 1, 0x1002, 0x18);
  SetStatus(3, 0, 0x2001, 0x08);
  SetStatus(3, 1, 0x2002, 0x08);
  Image(3).aSlaves[0].nNameWord = 0x7777;
  Page& page = OpenPage(2);
  page.OnTimer(Page::kTimerId);
  ASSERT_TRUE(page.HasRowColor(1));

  // Both devices have two slaves, so the slave count cannot reveal the switch. No tick runs before
  // the checks, so SetDevice itself must rebuild the rows.
  page.SetDevice(3);
  EXPECT_EQ(page.m_nDevice, 3);
  ASSERT_EQ(page.SlaveList()->rowCount(), 2);
  EXPECT_EQ(Cell(page, 0, Page::COL_NAME), "0x7777");
  EXPECT_EQ(Cell(page, 0, Page::COL_PHY_ADDR), "0x2001");
  EXPECT_EQ(Cell(page, 1, Page::COL_PHY_ADDR), "0x2002");
  // The rebuild takes the previous device's colour with its rows.
  EXPECT_FALSE(page.HasRowColor(1));

  // The same device again changes nothing: the rows and colours stay.
  page.OnTimer(Page::kTimerId);
  SetAl(3, 0, 0x18);
  page.OnTimer(Page::kTimerId);
  ASSERT_TRUE(page.HasRowColor(0));
  // The red row is the witness: a rebuild would have dropped its colour, and with the state
  // unchanged no tick would bring it back.
  page.SetDevice(3);
  EXPECT_TRUE(page.HasRowColor(0));
}

TEST_F(SlavePageTest, OnlyRowsOfTheLastRebuildAreWrittenAndAnInactiveDeviceEmptiesTheList) {
  constexpr int kDev = 5;
  MakeActive(kDev, 2);
  // Fills one entry more than the count covers, so the third slave has its data ready when the
  // count is raised.
  for (int k = 0; k < 3; ++k) SetStatus(kDev, k, 0x1000 + k, 0x02);
  Page& page = OpenPage(kDev);
  ASSERT_EQ(page.SlaveList()->rowCount(), 2);

  // A tick never adds rows; the new slave appears only after RefreshSlaveRows.
  Image(kDev).SlaveCount = 3;  // a slave more since the rebuild
  page.OnTimer(Page::kTimerId);
  EXPECT_EQ(page.SlaveList()->rowCount(), 2);
  EXPECT_EQ(Cell(page, 1, Page::COL_AL_STATUS), "0x2");
  page.RefreshSlaveRows();
  page.OnTimer(Page::kTimerId);
  ASSERT_EQ(page.SlaveList()->rowCount(), 3);
  EXPECT_EQ(Cell(page, 2, Page::COL_AL_STATUS), "0x2");

  Image(kDev).SlaveCount = 1;  // fewer slaves: the rows past them stand still
  // The state behind row 1 changes, but the count is now 1, so the old 0x2 must remain in the
  // cell.
  SetAl(kDev, 1, 0x08);
  page.OnTimer(Page::kTimerId);
  EXPECT_EQ(Cell(page, 1, Page::COL_AL_STATUS), "0x2");

  Image(kDev).SlaveCount = 60000;  // a count beyond the table is held to it
  page.RefreshSlaveRows();
  EXPECT_EQ(page.SlaveList()->rowCount(), 1000);
  // The tick must keep to the same limit of 1000 while the image still claims 60000 slaves.
  page.OnTimer(Page::kTimerId);

  DspFlags_Clear(Image(kDev), DSPF_ACTIVE);
  // For an inactive device the tick itself removes the rows, without a call to RefreshSlaveRows.
  page.OnTimer(Page::kTimerId);
  EXPECT_EQ(page.SlaveList()->rowCount(), 0);
  DspFlags_Set(Image(kDev), DSPF_ACTIVE);
  Image(kDev).SlaveCount = 2;
  page.OnTimer(Page::kTimerId);
  EXPECT_EQ(page.SlaveList()->rowCount(), 0);  // back only after a rebuild
  page.RefreshSlaveRows();
  EXPECT_EQ(page.SlaveList()->rowCount(), 2);
}

// The only test here that lets the page's real timer run; the others call OnTimer themselves.
TEST_F(SlavePageTest, TimerRefreshesEvery500msWhileShown) {
  MakeActive(0, 1);
  SetStatus(0, 0, 0x1001, 0x02);
  Page& page = OpenPage(0);
  EXPECT_FALSE(page.IsTimerActive());
  // Showing the page starts the timer; OnInitDialog alone does not.
  page.OnShowWindow(true);
  EXPECT_TRUE(page.IsTimerActive());
  // The text can only come from the timer, as nothing here calls OnTimer. The 10 seconds are an
  // upper limit for slow machines, not a wait.
  ASSERT_TRUE(uitest::WaitFor([&] { return Cell(page, 0, Page::COL_AL_STATUS) == "0x2"; }, 10000));
  SetAl(0, 0, 0x18);
  ASSERT_TRUE(uitest::WaitFor([&] { return page.HasRowColor(0); }, 10000));
  page.OnShowWindow(false);
  EXPECT_FALSE(page.IsTimerActive());
  SetAl(0, 0, 0x08);
  // 1200 ms spans two periods of 500 ms. A timer still running would see 0x18 change to 0x08 and
  // clear the red row.
  uitest::Pump(1200);
  EXPECT_TRUE(page.HasRowColor(0));  // no refresh while hidden
}

TEST_F(SlavePageTest, MainWindowFeedsThePageTheSelectedDeviceAndItsRebuilds) {
  // The server must listen before the fake master below connects to its port.
  ASSERT_TRUE(theApp.m_servers.StartMasterServer());
  // The handler returns no value for any message. Number 4 is the device the tree later lists as
  // "04:".
  auto device = pagestest::ConnectAndBind(4, "127.0.0.1", m_daemon->Ports().masterPort,
                                          [](const pagestest::TBytes&) { return std::nullopt; });
  ASSERT_NE(device, nullptr);
  MakeActive(4, 2);
  SetStatus(4, 0, 0x1001, 0x08);
  SetStatus(4, 1, 0x1002, 0x18);
  CTaviBoxEcatDaemonDlg dlg;
  dlg.OnInitDialog();
  Page* page = dlg.SlaveInfoPage();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->m_nDevice, 0);
  EXPECT_EQ(page->SlaveList()->rowCount(), 0);

  dlg.OnScanDevices();
  ASSERT_EQ(dlg.DeviceTree()->topLevelItemCount(), 1);
  QTreeWidgetItem* root = dlg.DeviceTree()->topLevelItem(0);
  ASSERT_TRUE(root->text(0).startsWith("04:TM620["));
  // A slave child selects nothing; the root selects device 4.
  dlg.DeviceTree()->setCurrentItem(root->child(0));
  // The selection is checked after the status tick, which passes the chosen device on to the page.
  dlg.OnTimer(CTaviBoxEcatDaemonDlg::kStatusTimerId);
  EXPECT_EQ(page->m_nDevice, 0);
  ASSERT_EQ(dlg.DeviceTree()->topLevelItemCount(), 1);
  root = dlg.DeviceTree()->topLevelItem(0);  // the tick may have rebuilt the tree
  // Uses the root fetched again just above, because a rebuilt tree would have deleted the earlier
  // item.
  dlg.DeviceTree()->setCurrentItem(root);
  dlg.OnTimer(CTaviBoxEcatDaemonDlg::kStatusTimerId);
  EXPECT_EQ(page->m_nDevice, 4);
  // The tick rebuilt the tree for the new selection, and with it the page.
  ASSERT_EQ(page->SlaveList()->rowCount(), 2);
  EXPECT_EQ(Cell(*page, 1, Page::COL_PHY_ADDR), "0x1002");
  // The page's tick is called by hand, as its colours do not come from the main window's tick.
  page->OnTimer(Page::kTimerId);
  EXPECT_TRUE(page->HasRowColor(1));
  // The scan rebuilds the page's rows as well; with the count unchanged at 2, the lost colour is
  // what proves it.
  dlg.OnScanDevices();
  EXPECT_EQ(page->SlaveList()->rowCount(), 2);
  EXPECT_FALSE(page->HasRowColor(1));
}

}  // namespace
