// The main window's 1 s status tick, the device tree and the status list.

#include <QCheckBox>
#include <QHeaderView>
#include <QListWidget>
#include <QTableWidget>
#include <QTreeWidget>

#include <cstdarg>
#include <cstdio>

#include "daemon/Servers.h"
#include "platform/adapters.h"
#include "platform/debug_output.h"
#include "ui/DaemonLink.h"
#include "ui/LogListBox.h"
#include "ui/SlaveInfoDlg.h"
#include "ui/TaviBoxEcatDaemonDlg.h"
#include "ui/UiArt.h"
#include "ui/UiBitmapButton.h"
#include "ui/UiColor.h"

namespace {

constexpr int kItemDataRole = Qt::UserRole + 1;
// LogSlaveStates tests this bit in the AL byte it cuts out of the status word: 0x14 & 0x10 is not
// zero and logs "Error", while 0x04 logs "Normal".
constexpr std::uint32_t kAlErrorBit = 0x10;

enum EStatusColumn : int { COL_ROW = 0, COL_NAME = 1, COL_VALUE = 2 };
// InitStatusList reads this with the column number as index for columns 0 to 2, so a new column
// needs a width here as well.
constexpr int kStatusColumnWidths[] = {30, 200, 100};

// The index is the row number and has to agree with the case labels of StatusValue. A caption
// moved or inserted here without the same change there would put a wrong figure beside the name.
constexpr const char* kStatusCaptions[CTaviBoxEcatDaemonDlg::kStatusRowCount] = {
    "Heartbeat Process Time", "Core0 Cycle Process Time", "Core1 Cycle Process Time",
    "MainTaskProcessTime",    "Task_IPC_MastCmdAns",      "Task_M2ASyncCmdRcv",
    "Ctrl Msg Process Time D/M", "IO Msg Process Time D/M", "Cfg. InPDO Size",
    "Cfg. OutPDO Size",       "Ctrl Msg Reset Count",     "DC ISR Interval",
    "Master Disconnection Count", "W5100 Reset Count",
};

// The format attribute lets the compiler check the arguments against the format string. Text is
// built in a fixed buffer, so a result holds at most 511 characters.
__attribute__((format(printf, 1, 2))) std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  // vsnprintf returns the length the whole text would have had, not the length it stored. A
  // 600-character result returns 600, and the minimum cuts that to 511 so the string never reads
  // past the buffer; a negative value is a formatting error and gives an empty string.
  if (n < 0) return std::string();
  return std::string(buf, static_cast<std::size_t>(std::min<int>(n, sizeof(buf) - 1)));
}

// Fields are padded with zeros, so month 3 is written 03 and millisecond 7 is written 007. The
// stamp ends with a blank because the callers append the message straight after it.
std::string LogStamp(const plat::LocalTime& t) {
  return Format("[%d-%02d-%02d %02d:%02d:%02d:%03d] ", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.millisecond);
}

// An adapter without a MAC gives an empty string rather than being left out, so that
// UpdateAdapterList still stores one MAC entry for each address.
std::string MacText(const plat::AdapterInfo& adapter) {
  if (!adapter.hasMac) return std::string();
  const auto& m = adapter.mac;
  return Format("%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// The flags leave out ItemIsEditable, so the cell can be selected but not typed into. The caller
// passes the item to setItem, after which the table owns it.
QTableWidgetItem* CentredItem(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setTextAlignment(Qt::AlignCenter);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  return item;
}

// The value column of the status list for device d.
std::string StatusValue(int row, int d) {
  using namespace uilink;
  // The unsigned counters are cast to int to match %d, so a value of 2^31 or more would be shown
  // as negative.
  switch (row) {
    case 0: return Format("%d usec", static_cast<int>(HeartbeatUs(d)));
    case 1: return Format("%d usec", static_cast<int>(StatusU32(d, 4)));
    case 2: return Format("%d usec", static_cast<int>(StatsU32(d, 0)));
    case 3: return Format("%d usec", static_cast<int>(StatsU32(d, 4)));
    case 4: return Format("%d usec", static_cast<int>(StatsU32(d, 8)));
    case 5: return Format("%d usec", static_cast<int>(StatsU32(d, 12)));
    // The first figure takes no device argument and is therefore the same whichever device is
    // selected; the second belongs to device d. The record offsets of this row and the next run
    // against the row order: 20 here, 16 there.
    case 6: return Format("%d / %d usec", CtrlProcUs(), static_cast<int>(StatsU32(d, 20)));
    case 7: return Format("%d / %d usec", IoProcUs(), static_cast<int>(StatsU32(d, 16)));
    // OnTimer fills the list before UpdateProcessDataLengths runs, so a length newly computed in
    // this tick reaches this row and the next one a tick later.
    case 8: return Format("%d Bytes", static_cast<int>(InputLength(d)));
    case 9: return Format("%d Bytes", static_cast<int>(OutputLength(d)));
    case 10: return Format("%d", static_cast<int>(StatsU16(d, 26)));
    case 11: return Format("%d", static_cast<int>(StatsU32(d, 28)));
    case 12: return Format("%d", static_cast<int>(DisconnectCount(d)));
    case 13: return Format("%d", static_cast<int>(StatsU16(d, 24)));
    default: return std::string();
  }
}

}  // namespace

// Before the first InitStatusList or OnTimer there is no tick state, and the answer is false.
bool CTaviBoxEcatDaemonDlg::ServersStarted() const { return m_pTick && m_pTick->starter.Started(); }

int CTaviBoxEcatDaemonDlg::GetMasterDeviceId(int nDev) { return uilink::DeviceDevId(nDev); }

void CTaviBoxEcatDaemonDlg::InitStatusList() {
  // OnTimer creates the same state if it runs first. The test keeps the starter and the remembered
  // counts when this is called again.
  if (!m_pTick) m_pTick = std::make_unique<TTickState>();
  m_pStatusList->setColumnCount(3);
  m_pStatusList->setHorizontalHeaderLabels({QString(), QStringLiteral("Name"),
                                            QStringLiteral("Value")});
  m_pStatusList->verticalHeader()->hide();
  m_pStatusList->setShowGrid(true);
  m_pStatusList->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_pStatusList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_pStatusList->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
  for (int col = 0; col < 3; ++col) m_pStatusList->setColumnWidth(col, kStatusColumnWidths[col]);
  // Rows are made as high as one text line plus 4 pixels. No rows exist yet; RebuildDeviceTree
  // adds them.
  m_pStatusList->verticalHeader()->setDefaultSectionSize(m_pStatusList->fontMetrics().height() + 4);
}

void CTaviBoxEcatDaemonDlg::SetTreeBkColor() { m_pTree->SetBkColor(uicolor::kTreeBackground); }

TTreeItemData* CTaviBoxEcatDaemonDlg::ItemData(const QTreeWidgetItem* pItem) {
  return CVersatileTreeCtrl::ItemData(pItem);
}

// The tree item gets a bare pointer to pData. The callers keep the object alive in m_treeItemData
// until DeleteAllRoots. A null pParent makes a top-level item.
QTreeWidgetItem* CTaviBoxEcatDaemonDlg::InsertTreeItem(const QString& text, TTreeItemData* pData,
                                                       QTreeWidgetItem* pParent) {
  TTreeInsertItem insert;
  insert.hParent = pParent;
  insert.item.mask = TTreeItemInfo::TVIF_TEXT;
  insert.item.text = text;
  insert.pItemData = pData;
  return m_pTree->InsertTreeItemEx(&insert);
}

void CTaviBoxEcatDaemonDlg::EnableTreeItem(QTreeWidgetItem* pItem) {
  m_pTree->EnableTreeItem(pItem, true);
}

void CTaviBoxEcatDaemonDlg::DeleteAllRoots() {
  // After each deletion the next root moves up to index 0, so the loop takes the first one until
  // none is left.
  while (m_pTree != nullptr && m_pTree->topLevelItemCount() > 0) {
    m_pTree->DeleteTreeItemEx(m_pTree->topLevelItem(0));
  }
  // The items are gone by now, so nothing in the tree still points at the records released here.
  // m_pLastSlaveItem points into m_slaveItems and is reset before that list is emptied.
  m_pLastSlaveItem = nullptr;
  m_slaveItems.clear();
  m_treeItemData.clear();
}

// Throws away the whole tree, the status rows and the slave page's rows and makes them again from
// the current device data. It returns 0 in every case.
int CTaviBoxEcatDaemonDlg::RebuildDeviceTree() {
  DeleteAllRoots();
  for (int nDev = 0; nDev < uilink::kDeviceCount; ++nDev) {
    // A device without a master socket returns an index outside the valid range and gets no root,
    // so a root's position in the tree need not equal its device number.
    const int nSock = uilink::FindMasterSocketByDevId(nDev);
    if (nSock < 0 || nSock >= uilink::kMasterSocketCount) continue;
    std::array<std::uint8_t, 4> ip{};
    uilink::MasterPeerAddress(nSock, &ip);
    // FollowTreeSelection reads the device number back from the first two characters of this text.
    // Device 3 must therefore start with "03"; another prefix or width would break the selection.
    const std::string text = Format("%02d:TM620[%d.%d.%d.%d] ", nDev, ip[0], ip[1], ip[2], ip[3]);
    InsertDeviceItem(nDev, QString::fromStdString(text), uilink::SlaveCount(nDev));
  }
  m_pStatusList->DeleteAllItems();
  m_pStatusList->setRowCount(kStatusRowCount);
  for (int row = 0; row < kStatusRowCount; ++row) {
    m_pStatusList->setItem(row, COL_ROW, CentredItem(QString::number(row)));
    m_pStatusList->setItem(row, COL_NAME, CentredItem(QString::fromUtf8(kStatusCaptions[row])));
    // The value cells start empty and are filled by the next FillStatusValues.
    m_pStatusList->setItem(row, COL_VALUE, CentredItem(QString()));
  }
  // The page is created in InitTabPages, after the status list, so it may not exist yet.
  if (m_pSlavePage != nullptr) m_pSlavePage->RefreshSlaveRows();
  return 0;
}

void CTaviBoxEcatDaemonDlg::InsertDeviceItem(int nDevId, const QString& text, int nSlaveCount) {
  SetTreeBkColor();
  auto data = std::make_unique<TTreeItemData>();
  InitTreeItemData(data.get());
  data->nNormalBitmap = uiart::IDB_DEVICE;
  data->nOpenBitmap = uiart::IDB_DEVICE;
  data->textColor = uicolor::kDeviceItemText;
  data->isBold = 1;
  data->isEditable = 0;
  data->isCheckBox = 0;
  QTreeWidgetItem* root = InsertTreeItem(text, data.get(), nullptr);
  // Moving the unique_ptr into the list moves the pointer and not the object, so the address
  // already given to the tree item stays valid, even when the vector grows.
  m_treeItemData.push_back(std::move(data));
  EnableTreeItem(root);
  // The count comes from the device data, so it is held between 0 and kMaxSlaves before it drives
  // reads of the status words.
  const int nSlaves = std::clamp(nSlaveCount, 0, uilink::kMaxSlaves);
  for (int k = 0; k < nSlaves; ++k) {
    auto slave = std::make_unique<TSlaveTreeItem>();
    InitSlaveTreeItem(slave.get());
    // Slaves are numbered from 1 for the tree, while the status words below are indexed from 0.
    slave->nSlaveNo = k + 1;
    const std::uint32_t w0 = uilink::SlaveStatusWord(nDevId, k, 0);
    const std::uint32_t w2 = uilink::SlaveStatusWord(nDevId, k, 2);
    // The upper 16 bits of word 0 are the station address. With w2 = 0x1234 and w0 = 0x03E90080
    // the text is "0x1234(0x3e9)".
    slave->text = Format("0x%x(0x%x)", w2, w0 >> 16);
    m_pLastSlaveItem = slave.get();
    InsertSlaveItem(slave.get(), root);
    m_slaveItems.push_back(std::move(slave));
  }
  // Expanded last, when the slave items are already below the root.
  m_pTree->ExpandTreeBranch(root, true);
}

// A null slave or parent inserts nothing. Otherwise the slave record and the tree item both point
// to the same item data, which m_treeItemData owns.
void CTaviBoxEcatDaemonDlg::InsertSlaveItem(TSlaveTreeItem* pSlave, QTreeWidgetItem* pParent) {
  if (pSlave == nullptr || pParent == nullptr) return;
  auto data = std::make_unique<TTreeItemData>();
  InitTreeItemData(data.get());
  data->nNormalBitmap = uiart::IDB_SLAVE;
  data->textColor = uicolor::kSlaveItemText;
  data->nUserValue = pSlave->nSlaveNo;
  pSlave->pItemData = data.get();
  InsertTreeItem(QString::fromStdString(pSlave->text), data.get(), pParent);
  m_treeItemData.push_back(std::move(data));
}

// Returns 1 even when no adapter has an IPv4 address; the lists are then simply empty, and the
// caller's test for 0 does not stop it.
int CTaviBoxEcatDaemonDlg::UpdateAdapterList() {
  // Rebuilt from scratch at every listing, the MAC of each address from the
  // same adapter, so the two lists stay in step and never grow.
  m_adapterAddresses.clear();
  m_adapterMacs.clear();
  for (const plat::AdapterInfo& adapter : plat::ListAdapters()) {
    // Skipped before either list is touched, so index i means the same adapter in both.
    if (adapter.ipv4.empty()) continue;
    m_adapterAddresses.push_back(adapter.ipv4);
    m_adapterMacs.push_back(MacText(adapter));
  }
  return 1;
}

// The selection is followed first, so that RebuildTreeOnChange compares the slave count of the
// device just chosen. These two steps run for any timer id, the rest only for the status timer.
void CTaviBoxEcatDaemonDlg::OnTimer(int nIdEvent) {
  if (!m_pTick) m_pTick = std::make_unique<TTickState>();
  FollowTreeSelection();
  RebuildTreeOnChange();
  if (nIdEvent != kStatusTimerId) return;
  const plat::LocalTime now = plat::GetLocalTime();
  // Tried again at every tick until the starter reports success, but not before the application is
  // ready.
  if (!m_pTick->starter.Started() && uilink::IsAppReady()) StartServersOnTick(now);
  // Comes after the server start, which may have rebuilt the tree with fresh items.
  EnableActiveRoots();
  FillStatusValues();
  // Painting is held back while lines are added and trimmed, so the list is drawn once per tick
  // instead of once per line.
  m_pLogList->setUpdatesEnabled(false);
  ScanActiveDevices(now);
  ScrollAndTrimLog();
  m_pLogList->setUpdatesEnabled(true);
  m_pLogList->viewport()->update();
  m_pClock->setText(QString::fromStdString(Format("%d-%02d-%02d %02d:%02d:%02d", now.year,
                                                  now.month, now.day, now.hour, now.minute,
                                                  now.second)));
}

void CTaviBoxEcatDaemonDlg::FollowTreeSelection() {
  QTreeWidgetItem* item = m_pTree->currentItem();
  // Only a selected root changes the device. Selecting a slave item, or having no selection after
  // a rebuild, keeps the previous one.
  if (item == nullptr || !item->isSelected() || item->parent() != nullptr) return;
  bool ok = false;
  // "03:TM620[...]" gives "03" and so 3. Base 10 is named so that a leading zero is not read as
  // octal.
  const int nDev = item->text(0).left(2).toInt(&ok, 10);
  if (!ok || !uilink::IsValidDevId(nDev)) return;
  m_nSelectedDevice = nDev;
  if (m_pSlavePage != nullptr) m_pSlavePage->SetDevice(nDev);
}

// Compares the slave count of the selected device and the number of active devices with those of
// the last rebuild. Choosing a device with 5 slaves after one with 3 therefore rebuilds the tree
// too.
void CTaviBoxEcatDaemonDlg::RebuildTreeOnChange() {
  const int nSlaves = uilink::SlaveCount(m_nSelectedDevice);
  const int nActive = uilink::CountActiveDevices();
  if (nSlaves == m_pTick->nRememberedSlaveCount && nActive == m_pTick->nRememberedActiveCount) {
    return;
  }
  RebuildDeviceTree();
  // The counts read before the rebuild are stored, so a change that arrives during it still
  // differs at the next tick.
  m_pTick->nRememberedSlaveCount = nSlaves;
  m_pTick->nRememberedActiveCount = nActive;
}

void CTaviBoxEcatDaemonDlg::AddOwnLogLine(const std::string& line) {
  CUiLogList::AddToList(m_pLogList, QString::fromStdString(line), /*select=*/false);
}

void CTaviBoxEcatDaemonDlg::StartServersOnTick(const plat::LocalTime& now) {
  const int nMode = uilink::GetRunMode();
  // Simulation needs no network adapter, so the listing is skipped and the starter gets the
  // address list as it stands.
  if (nMode != uilink::kRunModeSimulation && UpdateAdapterList() == 0) return;
  const TServerStartTick tick = m_pTick->starter.Tick(uilink::Servers(), nMode, m_adapterAddresses);
  if (nMode == uilink::kRunModeSimulation) return;
  // The adapters before the one that carries DAEMON_IP leave the lists (all
  // of them when none carries it), as the lists have always been kept.
  const std::size_t nDrop = tick.nAdapterIndex < 0 ? m_adapterAddresses.size()
                                                   : static_cast<std::size_t>(tick.nAdapterIndex);
  m_adapterAddresses.erase(m_adapterAddresses.begin(), m_adapterAddresses.begin() + static_cast<std::ptrdiff_t>(nDrop));
  m_adapterMacs.erase(m_adapterMacs.begin(), m_adapterMacs.begin() + static_cast<std::ptrdiff_t>(nDrop));
  if (!tick.bTried) return;
  // The position counts from 1 in the list before the cut, so index 2 is logged as adapter 03. The
  // cut has moved that adapter to the front, where its address is read.
  const int nPosition = tick.nAdapterIndex + 1;
  const char* address = m_adapterAddresses.front().c_str();
  if (tick.bStarted) {
    RebuildDeviceTree();
    AddOwnLogLine(LogStamp(now) + Format("Network Adapter %02d(%s) is  is waiting for Standalone EtherCAT Master.",
                                         nPosition, address));
  } else {
    AddOwnLogLine(LogStamp(now) + Format("Network Adapter %02d(%s) is not started.", nPosition, address));
  }
}

// Pairs by position: with devices 1 and 4 active, the first enables root 0 and the second root 1.
// It relies on RebuildDeviceTree inserting roots in ascending device order.
void CTaviBoxEcatDaemonDlg::EnableActiveRoots() {
  int nRoot = 0;
  for (int nDev = 0; nDev < uilink::kDeviceCount; ++nDev) {
    if (nRoot >= m_pTree->topLevelItemCount()) return;
    if (!uilink::IsDeviceActive(uilink::DeviceDevId(nDev))) continue;
    EnableTreeItem(m_pTree->topLevelItem(nRoot));
    ++nRoot;
  }
}

void CTaviBoxEcatDaemonDlg::FillStatusValues() {
  m_pStatusList->setUpdatesEnabled(false);
  // Until the first rebuild the list has no rows, and the loop does nothing.
  const int nRows = std::min(m_pStatusList->rowCount(), kStatusRowCount);
  for (int row = 0; row < nRows; ++row) {
    const QString text = QString::fromStdString(StatusValue(row, m_nSelectedDevice));
    QTableWidgetItem* item = m_pStatusList->item(row, COL_VALUE);
    if (item == nullptr) {
      m_pStatusList->setItem(row, COL_VALUE, CentredItem(text));
    } else if (item->text() != text) {
      item->setText(text);
    }
  }
  m_pStatusList->setUpdatesEnabled(true);
  m_pStatusList->viewport()->update();
}

void CTaviBoxEcatDaemonDlg::ScanActiveDevices(const plat::LocalTime& now) {
  for (int nDev = 0; nDev < uilink::kDeviceCount; ++nDev) {
    if (!uilink::IsDeviceActive(uilink::DeviceDevId(nDev))) continue;
    UpdateProcessDataLengths(nDev);
    LogSlaveStates(nDev, now);
  }
}

// Takes the last unit's offset plus its size as the length: a last unit at 16 with 8 bytes gives
// 24. This relies on the last unit being the one that reaches farthest. Input and output offsets
// are converted by different functions and must not be swapped.
void CTaviBoxEcatDaemonDlg::UpdateProcessDataLengths(int nDev) {
  // The end of the last unit; a device without units has no process data.
  const int nIn = uilink::InUnitCount(nDev);
  std::uint32_t inLength = 0;
  if (nIn > 0) {
    const uilink::TUnitView unit = uilink::InUnit(nDev, nIn - 1);
    inLength = static_cast<std::uint32_t>(uilink::InUnitOffsetDecode(unit.offset) + unit.size);
  }
  const int nOut = uilink::OutUnitCount(nDev);
  std::uint32_t outLength = 0;
  if (nOut > 0) {
    const uilink::TUnitView unit = uilink::OutUnit(nDev, nOut - 1);
    outLength = static_cast<std::uint32_t>(uilink::OutUnitOffsetToImage(unit.offset) + unit.size);
  }
  uilink::SetInputLength(nDev, inLength);
  uilink::SetOutputLength(nDev, outLength);
}

void CTaviBoxEcatDaemonDlg::LogSlaveStates(int nDev, const plat::LocalTime& now) {
  const int nDevId = uilink::DeviceDevId(nDev);
  const int nSlaves = uilink::SlaveCount(nDev);
  for (int k = 0; k < nSlaves; ++k) {
    const std::uint32_t w0 = uilink::SlaveStatusWord(nDev, k, 0);
    // Bits 4 to 11 hold the AL state. For w0 = 0x03E90140 the shift and mask give 0x14, which has
    // the error bit set, and w0 >> 16 gives address 0x3e9.
    const std::int32_t al = static_cast<std::int32_t>((w0 >> 4) & 0xFF);
    // A reference into the table that outlives the tick, so the assignment at the end of the loop
    // is what keeps an unchanged state from being logged every second.
    std::int32_t& prev = m_pTick->aPrevAlState[nDev][k];
    if (al == prev) continue;
    const char* kind = (static_cast<std::uint32_t>(al) & kAlErrorBit) != 0 ? "Error" : "Normal";
    const std::string body = Format("[DevId : %d] [Slave Addr. : 0x%x] [%s(AlState : %x)]", nDevId,
                                    w0 >> 16, kind, static_cast<unsigned>(al));
    // The debug output gets the same text without the time stamp and with its own line end.
    uilink::DebugLine(body + ".\n");
    AddOwnLogLine(LogStamp(now) + body);
    prev = al;
  }
}

void CTaviBoxEcatDaemonDlg::ScrollAndTrimLog() {
  // The last line becomes the top line; the trim follows.
  if (m_pAutoScroll->isChecked()) m_pLogList->SetTopIndex(m_pLogList->count() - 1);
  CUiLogList::TrimList(m_pLogList);
}
